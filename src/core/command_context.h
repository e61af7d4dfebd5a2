#pragma once
// What the page commands and the tray's entries work with, built once by start-up (setup_app) from what
// it opened: the shell, the shared state and each module's own context. The dispatcher holds it and
// hands it to each command, and the tray's handler holds it too: nothing looks it up.
#include <memory>

#include "account/account_context.h"
#include "core/base/app_ctx.h"
#include "hotkey/hotkey_start.h"
#include "runtime/runtime_context.h"
#include "shell/shell.h"

namespace korvana {

struct CommandContext {
    shell::Shell* shell = nullptr;  // windows, tray, events and the task runtime; outlives every command
    std::shared_ptr<AppCtx> app;    // the shared state
    RuntimeContext runtime;         // runs, local steps, the module cache and the receipts
    HotkeyContext hotkey;           // the hotkey threads, the trigger and the popover's commands
    AccountContext account;         // sign-in, the settings synchronisation and the updater
};

// The runtime's part of the shared state: what start-up settled (address, keys, device id, data
// directory, the loopback switch), the run generation and the log as AppCtx's own, the session token
// of the process's cache, prefer_local read under the settings lock, and the client secrets of the
// credential store (none without one).
RuntimeContext runtime_context(const std::shared_ptr<AppCtx>& app);

// The hotkey's part: what each open hands the page, AppCtx's flags (the popover, the hooks, a sign-in,
// an install), the paste target, settings and update version under their locks, the session token of
// the process's cache, and the watchdog's fault reports sent through account and upkeep from the
// shell's task runtime.
HotkeyContext hotkey_context(shell::Shell& shell, const std::shared_ptr<AppCtx>& app);

// Account and upkeep's part: the shell, the shared state and the updater's configuration (none: no
// update check or install).
AccountContext account_context(shell::Shell& shell, const std::shared_ptr<AppCtx>& app,
                               std::shared_ptr<UpdaterEnvironment> updater);

}  // namespace korvana
