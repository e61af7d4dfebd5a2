#pragma once
// What account and upkeep take from the application: built once by start-up (setup_app); tests take
// start-up's or build their own.
#include <memory>

#include "account/sync/settings_sync.h"
#include "core/base/app_ctx.h"
#include "shell/shell.h"

namespace korvana {

struct UpdaterEnvironment;

struct AccountContext {
    // The tray's update entry and tooltip, the popover's hide and the task runtime; outlives every task.
    shell::Shell* shell = nullptr;
    // The shared state: the address and browser a sign-in uses, the log, the flags of a sign-in and an
    // install, the popover's open state, the update's version and tray entry, and the settings the
    // synchronisation keeps in step.
    std::shared_ptr<AppCtx> app;
    std::shared_ptr<UpdaterEnvironment> updater;  // none: no update check or install in this shell
};

// The synchronisation over the same state, on the shell's task runtime.
inline SyncContext sync_context(const AccountContext& account) { return {account.app, &account.shell->tasks()}; }

}  // namespace korvana
