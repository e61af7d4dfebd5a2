#pragma once
// Putting a result back: pasted over the selection it came from, or left on the clipboard.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey/clipboard_keeper.h"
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
    hotkey::ClipboardKeeper& keeper;  // holds the user's clipboard around the paste
};

// Brings target to the front, puts text on the clipboard, pastes it with Ctrl+V and gives the
// user's clipboard back (`paste`) unless something else wrote the clipboard meanwhile. A text that
// cannot be put on the clipboard is not pasted: no keys are sent, the clipboard stays as it was,
// and the error says why.
Result<void> paste_text(PasteDeps deps, platform::WindowId target, std::string_view text,
                        hotkey::ClipboardKeeper::Paste& paste);

struct ApplyApp {
    shell::Shell& shell;
    hotkey::LogFn log;
    std::atomic<bool>& popover_open;
    platform::WindowId paste_target = 0;  // read under its lock by the caller
    bool focus_followed_pointer = false;  // when the paste target was taken (no window manager)
};

// Body of the paste thread: 120 ms for the popover to go away; the user's clipboard from the keeper
// (read here, never on the main thread); the paste; the focus follows the pointer again afterwards
// when it did before the popover opened. A result that could not be put on the clipboard brings
// the popover back with it, and the page hears why (`korvana-paste-failed`).
void paste_thread_main(ApplyApp app, PasteDeps deps, std::string text);

// The page's apply command: answers at once; the paste runs on its own thread.
void apply(ApplyApp app, PasteDeps deps, std::string text, const Spawner& spawn = spawn_thread);

// The page's set_clipboard_result command: the text stays on the clipboard. Answers at once; the
// write and the focus's return run on a thread of their own, in that order.
void set_clipboard_result(ApplyApp app, PasteDeps deps, std::string text, const Spawner& spawn = spawn_thread);

}  // namespace korvana
