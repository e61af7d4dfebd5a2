#include "hotkey/trigger.h"

#include <algorithm>
#include <array>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "hotkey/clipboard_snapshot.h"
#include "hotkey/probes.h"
#include "net/utf8.h"

namespace korvana::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::Chord;

std::mutex g_trigger_lock;

long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

bool is_terminal_class(std::string_view c) {
    static constexpr std::array<std::string_view, 18> known = {
        "XTerm", "UXTerm", "URxvt", "Gnome-terminal", "gnome-terminal-server", "konsole", "Xfce4-terminal",
        "Alacritty", "kitty", "Terminator", "Tilix", "st-256color", "Lxterminal", "Mate-terminal",
        "QTerminal", "terminology", "foot", "org.wezfurlong.wezterm"};
    return std::any_of(known.begin(), known.end(), [&](std::string_view k) {
        return k.size() == c.size() && std::equal(k.begin(), k.end(), c.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}

void on_main_sync(shell::Shell& shell, const std::function<void()>& fn) {
    if (shell.is_main_thread()) {
        fn();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    shell.run_on_main([fn, done] {
        fn();
        done->set_value();
    });
    (void)fut.wait_for(2s);
}

nlohmann::ordered_json open_payload_json(const OpenPayload& p) {
    using J = nlohmann::ordered_json;
    auto opt_int = [](bool has, std::int32_t v) { return has ? J(v) : J(nullptr); };
    J j = J::object();
    j["selectedText"] = net::to_valid_utf8(p.selected_text);  // foreign owners put any bytes there
    j["clipboardText"] = net::to_valid_utf8(p.clipboard_text);
    j["clipboardImage"] = p.clipboard_image;
    j["clipboardImagePixels"] = p.clipboard_image_pixels;
    j["hasSelection"] = p.has_selection;
    j["deviceId"] = p.device_id;
    j["backendUrl"] = p.backend_url;
    j["apiKey"] = p.api_key;
    j["apiToken"] = p.api_token;
    j["replaceable"] = p.replaceable;
    j["updateVersion"] = p.update_version ? J(*p.update_version) : J(nullptr);
    j["theme"] = p.theme;
    j["appLang"] = p.app_lang;
    j["actionConfig"] = J::parse(p.action_config.dump());  // keep the stored value as it is
    j["preferLocal"] = p.prefer_local;
    j["monX"] = p.monitor.x;
    j["monY"] = p.monitor.y;
    j["monW"] = p.monitor.width;
    j["monH"] = p.monitor.height;
    j["curX"] = opt_int(p.cursor.has_value(), p.cursor ? p.cursor->x : 0);
    j["curY"] = opt_int(p.cursor.has_value(), p.cursor ? p.cursor->y : 0);
    const bool s = p.selection.has_value();
    j["selX"] = opt_int(s, s ? p.selection->x : 0);
    j["selY"] = opt_int(s, s ? p.selection->y : 0);
    j["selW"] = opt_int(s, s ? p.selection->width : 0);
    j["selH"] = opt_int(s, s ? p.selection->height : 0);
    return j;
}

void run_trigger(TriggerApp& app, HotkeyPlatform& pf) {
    std::lock_guard trigger_lock{g_trigger_lock};
    auto& clock = pf.clock;
    if (app.install_in_flight.load()) {
        app.log("trigger: ignored — an update install is in flight");
        return;
    }
    if (app.popover_open.load()) {
        auto fg = pf.desktop.foreground();
        auto pid = fg != 0 ? pf.desktop.window_pid(fg) : 0;
        if (pid != 0 && pid == app.own_pid) {
            app.log("trigger: ignored — Korvana itself is focused");
            return;
        }
    }
    app.log("trigger: capturing selection");
    OpenPayload p;
    p.cursor = pf.desktop.cursor();
    const platform::WindowId target = pf.desktop.foreground();
    const bool terminal = target != 0 && is_terminal_class(pf.desktop.window_class(target));

    ClipboardSnapshot snapshot = snapshot_clipboard(pf.clipboard);
    std::string text;
    bool copied = false;
    if (terminal) {
        // The highlighted text is already there; a Ctrl+C would interrupt the running program.
        if (auto t = pf.clipboard.read_primary_text()) text = std::move(*t);
    } else {
        const std::uint64_t seq0 = pf.clipboard.change_count();
        (void)pf.input.send_chord(Chord::copy);
        const auto sent = clock.now();
        std::uint64_t seq = pf.clipboard.change_count();
        while (seq == seq0 && clock.now() - sent < 500ms) {
            clock.sleep_for(12ms);
            seq = pf.clipboard.change_count();
        }
        if (seq != seq0) {
            const auto first_change = clock.now();
            auto stable_since = first_change;
            std::uint64_t last = seq;
            while (clock.now() - first_change < 220ms) {
                clock.sleep_for(12ms);
                auto n = pf.clipboard.change_count();
                if (n != last) {
                    last = n;
                    stable_since = clock.now();
                } else if (clock.now() - stable_since >= 24ms) {
                    break;
                }
            }
            if (auto t = pf.clipboard.read_text()) text = std::move(*t);
            copied = true;
        }
    }
    const std::string_view trimmed = net::trim_unicode_whitespace(text);
    p.has_selection = !trimmed.empty();

    ProbeDeps probe{pf.desktop, pf.a11y, app.own_pid};
    if (!terminal) {
        p.replaceable = focused_is_editable(probe);
        for (int i = 0; i < 3 && !p.replaceable; ++i) {
            clock.sleep_for(100ms);
            p.replaceable = focused_is_editable(probe);
        }
    }
    auto t0 = clock.now();
    if (p.has_selection) p.selection = selection_bounds(probe);
    const auto selection_ms = whole_ms(clock.now() - t0);

    if (copied) restore_clipboard(pf.clipboard, snapshot);
    app.log(fmt::format("trigger: has_selection={} selection_len={} copied={} replaceable={}", p.has_selection,
                        trimmed.size(), copied, p.replaceable));
    app.set_paste_target(target);

    auto settings = app.read_settings();
    p.update_version = app.read_update_version();
    p.theme = std::move(settings.theme);
    p.app_lang = std::move(settings.app_lang);
    p.action_config = std::move(settings.action_config);
    p.prefer_local = settings.prefer_local;

    t0 = clock.now();
    p.monitor = target != 0 ? pf.desktop.monitor_of(target).value_or(platform::ScreenRect{}) : platform::ScreenRect{};
    const auto monitor_ms = whole_ms(clock.now() - t0);
    t0 = clock.now();
    p.api_token = app.read_session_token().value_or("");
    const auto keychain_ms = whole_ms(clock.now() - t0);
    if (monitor_ms + keychain_ms + selection_ms > 200)
        app.log(fmt::format("trigger: slow prep — monitor_rect={}ms keychain={}ms selection_rect={}ms", monitor_ms,
                            keychain_ms, selection_ms));

    if (p.has_selection) p.selected_text = std::move(text);
    if (auto* t = std::get_if<std::string>(&snapshot)) p.clipboard_text = *t;
    if (auto* i = std::get_if<platform::ClipboardImage>(&snapshot)) {
        p.clipboard_image = true;
        p.clipboard_image_pixels = std::uint64_t{i->width} * i->height;
    }
    p.device_id = app.device_id;
    p.backend_url = app.backend_url;
    p.api_key = app.api_key;

    if (!app.shell.window_exists("popover")) {
        app.log("trigger: popover window not found");
        return;
    }
    t0 = clock.now();
    std::uint64_t handle = 0;
    on_main_sync(app.shell, [&] {
        (void)app.shell.show("popover");
        (void)app.shell.set_focus("popover");
        handle = app.shell.native_handle("popover");
    });
    if (handle != 0) pf.desktop.force_foreground(handle);
    const auto show_ms = whole_ms(clock.now() - t0);
    app.popover_open.store(true);
    app.shell.emit_ordered("korvana-open", open_payload_json(p));
    if (show_ms > 200)
        app.log(fmt::format("trigger: popover shown (show+focus={}ms)", show_ms));
    else
        app.log("trigger: popover shown");
}

}  // namespace korvana::hotkey
