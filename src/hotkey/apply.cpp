#include "hotkey/apply.h"

#include <fmt/format.h>

#include "hotkey/trigger.h"

namespace korvana {

using namespace std::chrono_literals;

Result<void> paste_text(PasteDeps d, platform::WindowId target, std::string_view text,
                        hotkey::ClipboardKeeper::Paste& paste) {
    d.desktop.force_foreground(target);
    const auto start = d.clock.now();
    while (d.desktop.foreground() != target) {
        if (d.clock.now() - start >= 600ms) break;
        d.desktop.force_foreground(target);
        d.clock.sleep_for(20ms);
    }
    d.clock.sleep_for(40ms);
    if (auto written = paste.write(text); !written) return written;  // a Ctrl+V now would paste something else
    d.clock.sleep_for(40ms);
    // Counted from here: a clipboard manager fetches right after our write, the target only
    // after its Ctrl+V.
    const auto served = d.clipboard.served_count();
    (void)d.input.send_chord(platform::Chord::paste);
    const auto sent = d.clock.now();
    d.clock.sleep_for(300ms);
    // A slow target reads the paste late; restoring before it did would paste the old clipboard.
    while (d.clipboard.served_count() == served && d.clock.now() - sent < 2s) d.clock.sleep_for(20ms);
    return {};
}

namespace {

// The result could not be put on the clipboard: the popover comes back with it on screen, and the
// page says it was not pasted. A main thread that does not answer in time shows nothing.
void bring_back(const ApplyApp& app, platform::Desktop& desktop, const Error& why) {
    auto handle = hotkey::on_main_value<std::uint64_t>(app.shell, [&shell = app.shell, &open = app.popover_open] {
        if (!shell.window_exists("popover")) return std::uint64_t{0};
        (void)shell.show("popover");
        (void)shell.set_focus("popover");
        open.store(true);
        return shell.native_handle("popover");
    });
    if (!handle) return;
    if (*handle != 0) desktop.force_foreground(*handle);
    app.shell.emit_to("popover", "korvana-paste-failed",
                      nlohmann::json{{"reason", "clipboard_write"}, {"message", "the result could not be put on the clipboard: " + why.message}});
}

}  // namespace

void paste_thread_main(ApplyApp app, PasteDeps d, std::string text) {
    d.clock.sleep_for(120ms);
    auto paste = d.keeper.begin_paste();
    app.log(fmt::format("apply: paste {} chars, target={} ({}), restore_clip={}", hotkey::count_chars(text),
                        static_cast<std::int64_t>(app.paste_target), "-", paste->restores()));
    auto r = paste_text(d, app.paste_target, text, *paste);
    const bool unreadable = paste->end();
    if (!r) {
        app.log(fmt::format("apply: not pasted — the result could not be put on the clipboard ({}); the "
                            "clipboard is as it was",
                            r.error().message));
        bring_back(app, d.desktop, r.error());
        return;
    }
    if (unreadable)
        app.log("apply: the clipboard's owner did not hand over its content; the clipboard is left empty after the paste");
    // The Ctrl+V went out 300 ms ago at least: its keys reached the target before the focus moves.
    if (app.focus_followed_pointer) d.desktop.return_focus_to_pointer();
    app.log("apply: pasted");
}

void apply(ApplyApp app, PasteDeps d, std::string text, const Spawner& spawn) {
    app.popover_open.store(false);
    hide_and_notify(app.shell);
    spawn([app, d, text = std::move(text)]() mutable { paste_thread_main(app, d, std::move(text)); });
}

void set_clipboard_result(ApplyApp app, PasteDeps d, std::string text, const Spawner& spawn) {
    app.popover_open.store(false);
    hide_and_notify(app.shell);
    // The write first, then the focus: a Ctrl+V the user presses at once pastes the result.
    spawn([app, d, text = std::move(text)] {
        if (auto w = d.keeper.leave_result(text); w)
            app.log(fmt::format("clipboard mode: wrote {} chars", hotkey::count_chars(text)));
        else
            app.log(fmt::format("clipboard mode: the result could not be put on the clipboard ({})", w.error().message));
        if (app.focus_followed_pointer)
            d.desktop.return_focus_to_pointer();
        else if (app.paste_target != 0)
            d.desktop.force_foreground(app.paste_target);
    });
}

}  // namespace korvana
