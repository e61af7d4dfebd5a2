#include "hotkey/trigger.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "hotkey/clipboard_keeper.h"
#include "hotkey/clipboard_snapshot.h"
#include "hotkey/probes.h"
#include "net/utf8.h"

namespace korvana::hotkey {
namespace {

using namespace std::chrono_literals;
using platform::Chord;

using platform::whole_ms;

// The payload's keys of the user's clipboard. The page is handed no more of its text than an
// action takes as input: a clipboard of 20 MB would hold up the main thread and the page for
// seconds with every event that carries it, and the next open behind them.
void set_clipboard_keys(OpenPayload& p, const ClipboardSnapshot& s) {
    p.clipboard_text = s.text ? std::string(page_text(*s.text)) : std::string();
    p.clipboard_image = !s.text && s.image_width > 0 && s.image_height > 0;
    p.clipboard_image_pixels = p.clipboard_image ? std::uint64_t{s.image_width} * s.image_height : 0;
}

}  // namespace

std::string_view page_text(std::string_view text) {
    if (text.size() <= max_page_text_bytes) return text;
    std::size_t end = max_page_text_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a whole character
    return text.substr(0, end);
}

namespace {
bool any_class_of(std::span<const std::string_view> known, std::string_view c) {
    return std::any_of(known.begin(), known.end(), [&](std::string_view k) {
        return k.size() == c.size() && std::equal(k.begin(), k.end(), c.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    });
}
}  // namespace

bool is_terminal_class(std::string_view c) {
    static constexpr std::array<std::string_view, 18> known = {
        "XTerm", "UXTerm", "URxvt", "Gnome-terminal", "gnome-terminal-server", "konsole", "Xfce4-terminal",
        "Alacritty", "kitty", "Terminator", "Tilix", "st-256color", "Lxterminal", "Mate-terminal",
        "QTerminal", "terminology", "foot", "org.wezfurlong.wezterm"};
    return any_class_of(known, c);
}

bool is_command_key_editor_class(std::string_view c) {
    static constexpr std::array<std::string_view, 2> known = {"Emacs", "Gvim"};
    return any_class_of(known, c);
}

bool on_main_sync(shell::Shell& shell, std::function<void()> fn, std::chrono::milliseconds limit) {
    if (shell.is_main_thread()) {
        fn();
        return true;
    }
    // Shared with the queued closure, which may run after we gave up: it then finds `abandoned`
    // and does nothing, so a late main loop acts on nothing the caller has left behind.
    enum class State { queued, running, done, abandoned };
    struct Wait {
        std::mutex mutex;
        std::condition_variable cv;
        State state = State::queued;
    };
    auto wait = std::make_shared<Wait>();
    shell.run_on_main([wait, fn = std::move(fn)] {
        {
            std::lock_guard lock{wait->mutex};
            if (wait->state == State::abandoned) return;
            wait->state = State::running;
        }
        fn();
        std::lock_guard lock{wait->mutex};
        wait->state = State::done;
        wait->cv.notify_all();
    });
    std::unique_lock lock{wait->mutex};
    if (wait->cv.wait_for(lock, limit, [&] { return wait->state == State::done; })) return true;
    if (wait->state == State::queued) {
        wait->state = State::abandoned;
        return false;
    }
    // Already running on the main thread: it is short, and its effects are ours to report.
    wait->cv.wait(lock, [&] { return wait->state == State::done; });
    return true;
}

nlohmann::ordered_json clipboard_keys_json(const OpenPayload& p) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["clipboardText"] = net::to_valid_utf8(p.clipboard_text);
    j["clipboardImage"] = p.clipboard_image;
    j["clipboardImagePixels"] = p.clipboard_image_pixels;
    return j;
}

nlohmann::ordered_json selection_keys_json(std::string_view selection) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["selectedText"] = net::to_valid_utf8(selection);
    j["hasSelection"] = !net::trim_unicode_whitespace(selection).empty();
    return j;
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
    auto& keeper = pf.keeper;
    const auto one_at_a_time = keeper.one_trigger_at_a_time();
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
    // Asked first: once the popover takes the focus, that it followed the pointer is lost.
    const bool followed_pointer = pf.desktop.focus_follows_pointer();
    const platform::WindowId target = pf.desktop.foreground();
    const std::string window_class = target != 0 ? pf.desktop.window_class(target) : std::string();
    // Terminals, and editors that take Ctrl+C as a command of their own, show their selection as
    // the highlight: no key is sent to them.
    const bool highlight_only = is_terminal_class(window_class) || is_command_key_editor_class(window_class);

    // The user's clipboard is the keeper's from here to its give-back: a snapshot begun before the
    // copy replaces it (the owner has every request by then, and its slow answers come in while the
    // copy and the probes run), or the one the last open or paste still holds.
    auto open = keeper.begin_open(target);
    std::string text;
    bool copied = false;
    if (highlight_only) {
        if (auto t = pf.clipboard.read_primary_text(target)) text = std::move(*t);
    } else {
        auto c = open->copy([&] { return pf.input.send_chord(Chord::copy).has_value(); });
        copied = c.copied;
        text = std::move(c.text);
    }
    const std::string_view trimmed = net::trim_unicode_whitespace(text);
    p.has_selection = !trimmed.empty();

    ProbeDeps probe{pf.desktop, pf.a11y, app.own_pid};
    // An application that is not on the accessibility bus is answered at once: no question
    // again, no selection box.
    bool askable = true;
    if (!highlight_only && app.can_paste) {
        auto e = focused_is_editable(probe);
        for (int i = 0; i < 3 && !e.editable && e.askable; ++i) {
            clock.sleep_for(100ms);
            e = focused_is_editable(probe);
        }
        p.replaceable = e.editable;
        askable = e.askable;
    }
    auto t0 = clock.now();
    if (p.has_selection && askable) p.selection = selection_bounds(probe);
    const auto selection_ms = whole_ms(clock.now() - t0);

    app.log(fmt::format("trigger: has_selection={} selection_len={} copied={} replaceable={}", p.has_selection,
                        trimmed.size(), copied, p.replaceable));
    app.set_paste_target(target, followed_pointer);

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
    // What of the user's clipboard has come by now. An image its owner still encodes, or a large
    // text still coming in chunks, follows after the popover is shown, and the give-back after it.
    set_clipboard_keys(p, open->so_far());
    p.device_id = app.device_id;
    p.backend_url = app.backend_url;
    p.api_key = app.api_key;

    // Every way out from here gives the user's clipboard back, off this thread: the Escape and the
    // click that dismiss the popover come through the same thread as the trigger, and must not wait
    // for a slow owner or a late copy. The page learns what came after the open when it differs
    // from what the open said, and a selection copied late while it has not run anything yet.
    auto said = std::make_shared<OpenPayload>();
    said->clipboard_text = p.clipboard_text;
    said->clipboard_image = p.clipboard_image;
    said->clipboard_image_pixels = p.clipboard_image_pixels;
    auto give_back = [&app, open, said](bool shown) {
        ClipboardKeeper::Open::GiveBack g{
            app.popover_open,
            [&shell = app.shell, said, shown](const ClipboardSnapshot& s) {
                OpenPayload later;
                set_clipboard_keys(later, s);
                if (shown && (later.clipboard_text != said->clipboard_text ||
                              later.clipboard_image != said->clipboard_image ||
                              later.clipboard_image_pixels != said->clipboard_image_pixels))
                    shell.emit_ordered("korvana-clipboard", clipboard_keys_json(later));
            },
            [&shell = app.shell, shown](const std::string& selection) {
                if (shown) shell.emit_ordered("korvana-selection", selection_keys_json(selection));
            }};
        auto rest = [open, g] { open->read_rest(g); };
        auto back = [open, g] { open->give_back(g); };
        if (app.spawn) {
            app.spawn(std::move(rest));
            app.spawn(std::move(back));
        } else {
            rest();
            back();
        }
    };
    if (!app.shell.window_exists("popover")) {
        app.log("trigger: popover window not found");
        give_back(false);
        return;
    }
    t0 = clock.now();
    // The show runs on the main thread; the open state, the event and the log line follow only
    // once it has. A main loop that answers too late never gets to show it: a popover that opens
    // seconds after the gesture, maybe after the user dismissed it, is worse than none.
    auto handle = on_main_value<std::uint64_t>(app.shell, [&shell = app.shell, &open = app.popover_open] {
        (void)shell.show("popover");
        (void)shell.set_focus("popover");
        open.store(true);  // in main-thread order with the hides queued after it
        return shell.native_handle("popover");
    });
    if (!handle) {
        app.log("trigger: popover not shown — the interface did not answer");
        give_back(false);
        return;
    }
    if (*handle != 0) pf.desktop.force_foreground(*handle);
    const auto show_ms = whole_ms(clock.now() - t0);
    app.shell.emit_ordered("korvana-open", open_payload_json(p));
    if (show_ms > 200)
        app.log(fmt::format("trigger: popover shown (show+focus={}ms)", show_ms));
    else
        app.log("trigger: popover shown");
    give_back(true);
}

}  // namespace korvana::hotkey
