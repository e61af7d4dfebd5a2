#pragma once
// The hotkey subsystem as the application starts and commands it, on AppCtx.
#include <functional>
#include <optional>
#include <string>

#include "core/base/app_ctx.h"
#include "hotkey/watchdog.h"
#include "shell/shell.h"

namespace korvana {

using ReadSessionToken = std::function<std::optional<std::string>()>;
// The watchdog's automatic fault report: returns at once (the application sends it from account and
// upkeep, which sits above this module).
using ReportHotkeyFault = std::function<void(hotkey::FaultReason)>;

// Opens the X11 and accessibility backends and starts the hook thread, the watchdog and the
// consumer, in that order. Without a display it logs why and leaves the hotkey off.
void start_hotkey_threads(shell::Shell& shell, AppCtx& ctx, ReadSessionToken read_token,
                          ReportHotkeyFault report_fault);

// Page command bodies (main thread). Each answers null.
void apply_command(shell::Shell& shell, AppCtx& ctx, std::string text);
void set_clipboard_result_command(shell::Shell& shell, AppCtx& ctx, std::string_view text);
void dismiss_command(shell::Shell& shell, AppCtx& ctx, std::optional<bool> restore_focus);
void trigger_test_command(shell::Shell& shell, AppCtx& ctx);
void kill_hook_debug_command(AppCtx& ctx);

// Puts text on the clipboard the hotkey uses; fails when the hotkey has no display.
Result<void> write_hotkey_clipboard(std::string_view text);

// One trigger on the calling thread (tray and settings items use it from a thread of their own).
void run_trigger_for_app(shell::Shell& shell, AppCtx& ctx);

}  // namespace korvana
