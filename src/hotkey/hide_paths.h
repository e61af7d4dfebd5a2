#pragma once
// The ways the native side hides the popover, and giving the focus back afterwards.
#include <atomic>
#include <functional>
#include <optional>

#include "platform/desktop.h"
#include "shell/shell.h"

namespace korvana {

// Starts a detached thread; a thread that cannot start is a broken invariant.
using Spawner = std::function<void(std::function<void()>)>;
void spawn_thread(std::function<void()> body);

struct PopoverFlags {
    std::atomic<bool>& popover_open;
    const std::atomic<bool>& auth_in_progress;
    std::function<void()> after_hide = {};  // runs once the window is hidden (return_focus_after_hide)
};

// Hotkey consumer thread.
void hide_popover(shell::Shell& shell, PopoverFlags flags);
void hide_popover_on_escape(shell::Shell& shell, PopoverFlags flags);
void hide_popover_on_click(shell::Shell& shell, PopoverFlags flags, platform::Desktop& desktop);

// True when the point lies in the rectangle, edges included.
bool point_in_outer_rect(platform::ScreenPoint p, const shell::Rect& r);

// Hides the window and tells its page; errors ignored.
void hide_and_notify(shell::Shell& shell);

// The page's dismiss command. Main thread; does not look at a running sign-in.
void dismiss(shell::Shell& shell, std::atomic<bool>& popover_open, platform::WindowId target,
             std::optional<bool> restore_focus, platform::Desktop& desktop, const Spawner& spawn = spawn_thread,
             bool focus_followed_pointer = false);

// Without a window manager nobody moves the focus when the popover hides: it falls to the root
// and the user's application stops reporting a focused element. Gives it back when no manager
// runs and the focus is nowhere, on `target` or still on one of our windows; otherwise nothing.
// It goes back to the pointer when it followed the pointer before the popover opened
// (`focus_followed_pointer`), else to `target`.
void return_focus_after_hide(platform::Desktop& desktop, platform::WindowId target,
                             bool focus_followed_pointer = false);

// On a thread of its own: the focus to `target`, or back to the pointer when it followed it.
void restore_focus_later(platform::Desktop& desktop, platform::WindowId target, const Spawner& spawn = spawn_thread,
                         bool focus_followed_pointer = false);

}  // namespace korvana
