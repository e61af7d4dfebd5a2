#include "hotkey/apply.h"

#include <fmt/format.h>

namespace korvana {

using namespace std::chrono_literals;

std::string paste_text(PasteDeps d, platform::WindowId target, std::string_view text,
                       const hotkey::ClipboardSnapshot& snapshot) {
    hotkey::PasteGate::Scope lent{hotkey::paste_gate()};
    d.desktop.force_foreground(target);
    const auto start = d.clock.now();
    while (d.desktop.foreground() != target) {
        if (d.clock.now() - start >= 600ms) break;
        d.desktop.force_foreground(target);
        d.clock.sleep_for(20ms);
    }
    d.clock.sleep_for(40ms);
    (void)hotkey::set_clipboard_text(d.clipboard, text);
    const auto seq = d.clipboard.change_count();  // counts our own write already
    d.clock.sleep_for(40ms);
    // Counted from here: a clipboard manager fetches right after our write, the target only
    // after its Ctrl+V.
    const auto served = d.clipboard.served_count();
    (void)d.input.send_chord(platform::Chord::paste);
    const auto sent = d.clock.now();
    d.clock.sleep_for(300ms);
    // A slow target reads the paste late; restoring before it did would paste the old clipboard.
    while (d.clipboard.served_count() == served && d.clock.now() - sent < 2s) d.clock.sleep_for(20ms);
    if (d.clipboard.change_count() == seq) hotkey::restore_clipboard(d.clipboard, snapshot);
    return "pasted";
}

namespace {

hotkey::ClipboardSnapshot snapshot_for_paste(platform::Clipboard& c, const hotkey::LogFn& log, std::string_view text,
                                             platform::WindowId target) {
    auto snapshot = hotkey::snapshot_clipboard(c);
    log(fmt::format("apply: paste {} chars, target={} ({}), restore_clip={}", hotkey::count_chars(text),
                    static_cast<std::int64_t>(target), "-", !snapshot.empty()));
    if (snapshot.unreadable)
        log("apply: the clipboard's owner did not hand over its content; the clipboard is left empty after the paste");
    return snapshot;
}

}  // namespace

void paste_thread_main(PasteDeps d, std::string text, platform::WindowId target,
                       std::optional<hotkey::ClipboardSnapshot> snapshot, const hotkey::LogFn& log,
                       bool focus_followed_pointer) {
    d.clock.sleep_for(120ms);
    if (!snapshot) {
        // The trigger that opened the popover was still giving the user's clipboard back.
        (void)hotkey::copy_gate().wait_idle(5s);
        snapshot = snapshot_for_paste(d.clipboard, log, text, target);
    }
    auto r = paste_text(d, target, text, *snapshot);
    // The Ctrl+V went out 300 ms ago at least: its keys reached the target before the focus moves.
    if (focus_followed_pointer) d.desktop.return_focus_to_pointer();
    log(fmt::format("apply: {}", r));
}

void apply(ApplyApp app, PasteDeps d, std::string text, const Spawner& spawn) {
    app.popover_open.store(false);
    // Until the trigger has given the user's clipboard back, the clipboard holds its copy: then
    // the paste thread reads it once the restore is done.
    std::optional<hotkey::ClipboardSnapshot> snapshot;
    if (hotkey::copy_gate().wait_idle(0ms)) snapshot = snapshot_for_paste(d.clipboard, app.log, text, app.paste_target);
    hide_and_notify(app.shell);
    spawn([d, text = std::move(text), target = app.paste_target, snapshot = std::move(snapshot), log = app.log,
           to_pointer = app.focus_followed_pointer] { paste_thread_main(d, text, target, snapshot, log, to_pointer); });
}

void set_clipboard_result(ApplyApp app, PasteDeps d, std::string_view text, const Spawner& spawn) {
    app.popover_open.store(false);
    app.log(fmt::format("clipboard mode: wrote {} chars", hotkey::count_chars(text)));
    (void)hotkey::set_clipboard_text(d.clipboard, text);
    hide_and_notify(app.shell);
    restore_focus_later(d.desktop, app.paste_target, spawn, app.focus_followed_pointer);
}

}  // namespace korvana
