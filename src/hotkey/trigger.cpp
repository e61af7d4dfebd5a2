#include "hotkey/trigger.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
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

// The payload's keys of the user's clipboard.
void set_clipboard_keys(OpenPayload& p, const ClipboardSnapshot& s) {
    p.clipboard_text = s.text.value_or("");
    p.clipboard_image = !s.text && s.image_width > 0 && s.image_height > 0;
    p.clipboard_image_pixels = p.clipboard_image ? std::uint64_t{s.image_width} * s.image_height : 0;
}

// The user's clipboard given back after an open: what our copy replaced, read to its end, goes
// back, unless the popover has left a result there meanwhile or the user has copied something new:
// those stay. The give-back can come seconds after the open (an image its owner encodes slowly), and
// a clipboard manager takes our copy over in that time as readily as the user copies again; the
// manager's holds the selection our copy read, and is given back. A paste waits for the give-back
// through the copy gate, held until the clipboard is back.
struct GiveBack {
    platform::Clipboard& clipboard;
    LogFn log;
    PendingSnapshot pending;
    std::unique_ptr<PasteGate::Scope> copying;
    bool copied = false;
    std::uint64_t copy_count = 0;  // the clipboard's change count once our copy had settled
    std::string copy_text;         // what our copy read
    std::uint64_t results_before = 0;

    bool copied_anew() {
        if (clipboard.change_count() == copy_count) return false;
        auto now = clipboard.read_text();
        return !now || *now != copy_text;
    }
    ClipboardSnapshot run() {
        ClipboardSnapshot snapshot = finish_snapshot(std::move(pending));
        if (copied && result_writes() == results_before) {
            if (copied_anew()) {
                log("trigger: the clipboard was copied to again meanwhile; that copy stays");
            } else {
                restore_clipboard(clipboard, snapshot);
                if (snapshot.unreadable)
                    log("trigger: the clipboard's owner did not hand over its content; the clipboard is left empty");
            }
        }
        copying.reset();
        return snapshot;
    }
};

// At most the read's own limits (30 s for a slow owner) and the restore after them.
constexpr auto give_back_limit = 35s;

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
    // A paste lends the clipboard out until its restore, and the last open gives the user's back
    // after its popover is shown: what the clipboard holds meanwhile is not the user's.
    (void)paste_gate().wait_idle(5s);
    if (!copy_gate().wait_idle(give_back_limit))
        app.log("trigger: the last open has not given the clipboard back yet");
    OpenPayload p;
    p.cursor = pf.desktop.cursor();
    // Asked first: once the popover takes the focus, that it followed the pointer is lost.
    const bool followed_pointer = pf.desktop.focus_follows_pointer();
    const platform::WindowId target = pf.desktop.foreground();
    const bool terminal = target != 0 && is_terminal_class(pf.desktop.window_class(target));

    // The owner has every request for the user's clipboard before the copy replaces it; its slow
    // answers (an image encoded on request) come in while the copy and the probes run.
    // The clipboard is ours from the copy to the restore; a paste meanwhile waits for the restore.
    auto copying = std::make_unique<PasteGate::Scope>(copy_gate());
    PendingSnapshot pending = begin_snapshot(pf.clipboard);
    std::string text;
    bool copied = false;
    std::uint64_t copy_count = 0;  // the clipboard's change count once our copy had settled
    const std::uint64_t results_before = result_writes();
    if (terminal) {
        // The highlighted text is already there; a Ctrl+C would interrupt the running program.
        if (auto t = pf.clipboard.read_primary_text(target)) text = std::move(*t);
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
            copy_count = last;
            if (auto t = pf.clipboard.read_text()) text = std::move(*t);
            copied = true;
        }
    }
    const std::string_view trimmed = net::trim_unicode_whitespace(text);
    p.has_selection = !trimmed.empty();

    ProbeDeps probe{pf.desktop, pf.a11y, app.own_pid};
    // An application that is not on the accessibility bus is answered at once: no question
    // again, no selection box.
    bool askable = true;
    if (!terminal && app.can_paste) {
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

    if (p.has_selection) p.selected_text = text;  // the give-back compares with it
    // What of the user's clipboard has come by now. An image its owner still encodes, or a large
    // text still coming in chunks, follows after the popover is shown, and the restore after it.
    set_clipboard_keys(p, arrived_so_far(pending));
    p.device_id = app.device_id;
    p.backend_url = app.backend_url;
    p.api_key = app.api_key;

    // Every way out from here gives the user's clipboard back.
    auto back = std::make_shared<GiveBack>(GiveBack{pf.clipboard, app.log, std::move(pending), std::move(copying),
                                                    copied, copy_count, std::move(text), results_before});
    if (!app.shell.window_exists("popover")) {
        app.log("trigger: popover window not found");
        (void)back->run();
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
        (void)back->run();
        return;
    }
    if (*handle != 0) pf.desktop.force_foreground(*handle);
    const auto show_ms = whole_ms(clock.now() - t0);
    app.shell.emit_ordered("korvana-open", open_payload_json(p));
    if (show_ms > 200)
        app.log(fmt::format("trigger: popover shown (show+focus={}ms)", show_ms));
    else
        app.log("trigger: popover shown");

    // Off this thread once the popover is shown: the Escape and the click that dismiss it come
    // through the same thread as the trigger, and must not wait for a slow owner. The page learns
    // what came after the open, when it differs from what the open said.
    OpenPayload said;
    said.clipboard_text = std::move(p.clipboard_text);
    said.clipboard_image = p.clipboard_image;
    said.clipboard_image_pixels = p.clipboard_image_pixels;
    auto finish = [back, &shell = app.shell, said = std::move(said)] {
        OpenPayload later;
        set_clipboard_keys(later, back->run());
        if (later.clipboard_text != said.clipboard_text || later.clipboard_image != said.clipboard_image ||
            later.clipboard_image_pixels != said.clipboard_image_pixels)
            shell.emit_ordered("korvana-clipboard", clipboard_keys_json(later));
    };
    if (app.spawn)
        app.spawn(std::move(finish));
    else
        finish();
}

}  // namespace korvana::hotkey
