#pragma once
// Putting a result back: pasted over the selection it came from, or left on the clipboard.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey/clipboard_snapshot.h"
#include "hotkey/hide_paths.h"
#include "hotkey/log_fn.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "shell/shell.h"

namespace korvana {

struct PasteDeps {
    platform::Clock& clock;
    platform::Clipboard& clipboard;
    platform::InputInjector& input;
    platform::Desktop& desktop;
};

// Brings target to the front, pastes text with Ctrl+V and gives the user's clipboard back unless
// something else wrote the clipboard meanwhile. Answers "pasted".
std::string paste_text(PasteDeps deps, platform::WindowId target, std::string_view text,
                       const hotkey::ClipboardSnapshot& snapshot);

// Body of the paste thread: 120 ms for the popover to go away, then the paste; the focus follows
// the pointer again afterwards when it did before the popover opened. Without a snapshot it first
// waits (5 s at most) for the trigger's restore and reads the clipboard then.
void paste_thread_main(PasteDeps deps, std::string text, platform::WindowId target,
                       std::optional<hotkey::ClipboardSnapshot> snapshot, const hotkey::LogFn& log,
                       bool focus_followed_pointer = false);

struct ApplyApp {
    shell::Shell& shell;
    hotkey::LogFn log;
    std::atomic<bool>& popover_open;
    platform::WindowId paste_target = 0;  // read under its lock by the caller
    bool focus_followed_pointer = false;  // when the paste target was taken (no window manager)
};

// The page's apply command: answers at once; the paste runs on its own thread.
void apply(ApplyApp app, PasteDeps deps, std::string text, const Spawner& spawn = spawn_thread);

// The page's set_clipboard_result command: the text stays on the clipboard.
void set_clipboard_result(ApplyApp app, PasteDeps deps, std::string_view text, const Spawner& spawn = spawn_thread);

}  // namespace korvana
