#include "hotkey/hide_paths.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "hotkey/trigger.h"

namespace korvana {

void spawn_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (...) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void hide_and_notify(shell::Shell& shell) {
    if (!shell.window_exists("popover")) return;
    // Not waited for: the hide holds nothing of the caller's, and the event queued after it
    // reaches the page in the same main-thread order.
    if (shell.is_main_thread())
        (void)shell.hide("popover");
    else
        shell.run_on_main([&shell] { (void)shell.hide("popover"); });
    shell.emit_to("popover", "korvana-hidden", nullptr);
}

void hide_popover(shell::Shell& shell, PopoverFlags f) {
    if (f.auth_in_progress.load()) return;
    f.popover_open.store(false);
    hide_and_notify(shell);
    if (f.after_hide) f.after_hide();
}

void hide_popover_on_escape(shell::Shell& shell, PopoverFlags f) {
    if (shell.window_exists("popover")) {
        // No answer in time counts as a focus that cannot be read.
        auto focused = hotkey::on_main_value<Result<bool>>(shell, [&shell] { return shell.is_focused("popover"); });
        if (focused && *focused && **focused) return;  // the page handles its own Escape
    }
    hide_popover(shell, f);
}

bool point_in_outer_rect(platform::ScreenPoint p, const shell::Rect& r) {
    // Wide arithmetic: a window near the coordinate limit must not wrap around.
    const std::int64_t x = r.position.x, y = r.position.y;
    return x <= p.x && p.x <= x + std::int64_t{r.size.width} && y <= p.y && p.y <= y + std::int64_t{r.size.height};
}

void hide_popover_on_click(shell::Shell& shell, PopoverFlags f, platform::Desktop& desktop) {
    if (!f.popover_open.load()) return;
    auto cursor = desktop.cursor();
    if (!cursor) return;
    if (!shell.window_exists("popover")) return;
    auto rect = hotkey::on_main_value<Result<shell::Rect>>(shell, [&shell] { return shell.outer_rect("popover"); });
    if (rect && *rect && point_in_outer_rect(*cursor, **rect)) return;
    hide_popover(shell, f);
}

void dismiss(shell::Shell& shell, std::atomic<bool>& popover_open, platform::WindowId target,
             std::optional<bool> restore_focus, platform::Desktop& desktop, const Spawner& spawn,
             bool focus_followed_pointer) {
    popover_open.store(false);
    hide_and_notify(shell);
    if (restore_focus.value_or(false))
        restore_focus_later(desktop, target, spawn, focus_followed_pointer);
    else
        return_focus_after_hide(desktop, target, focus_followed_pointer);
}

void return_focus_after_hide(platform::Desktop& desktop, platform::WindowId target, bool focus_followed_pointer) {
    if ((target == 0 && !focus_followed_pointer) || desktop.has_window_manager()) return;
    // The window that holds the focus itself; none while the focus follows the pointer.
    const auto now = desktop.focus_follows_pointer() ? 0 : desktop.foreground();
    if (now != 0 && now != target && desktop.window_pid(now) != static_cast<std::uint32_t>(getpid()))
        return;  // another application took the focus itself
    if (focus_followed_pointer)
        desktop.return_focus_to_pointer();
    else
        desktop.force_foreground(target);
}

void restore_focus_later(platform::Desktop& desktop, platform::WindowId target, const Spawner& spawn,
                         bool focus_followed_pointer) {
    if (focus_followed_pointer) {
        spawn([&desktop] { desktop.return_focus_to_pointer(); });
        return;
    }
    if (target == 0) return;
    spawn([&desktop, target] { desktop.force_foreground(target); });
}

}  // namespace korvana
