// The hotkey subsystem's start-up step and page commands, over AppCtx.
#include <cstdio>
#include <cstdlib>

#include "account/fault_report/fault_report.h"
#include "core/commands/commands.h"
#include "core/entry_points.h"
#include "core/token/session_token.h"
#include "hotkey/hotkey_start.h"

namespace korvana {

namespace {

AppCtx& registered_ctx(shell::Shell& app) {
    auto ctx = app.try_state<AppCtx>();
    if (!ctx) {
        // Start-up registers AppCtx before it starts the hotkey threads; anything else is a broken invariant.
        std::fputs("AppCtx is not registered: the trigger ran before start-up finished\n", stderr);
        std::abort();
    }
    return *ctx;  // registered for the life of the process
}

}  // namespace

// The flags and the ring are those of AppCtx; the hotkey threads take their own references from it.
// The watchdog's fault reports go out through account and upkeep's fault-report module.
void start_hotkey_threads(shell::Shell& app, SharedFlag, SharedFlag, std::shared_ptr<LogRing>) {
    AppCtx& ctx = registered_ctx(app);
    WatchdogContext wctx{ctx.backend_url, ctx.log_ring, &app.tasks()};
    start_hotkey_threads(app, ctx, [] { return read_session_token(); },
                         [wctx](hotkey::FaultReason r) { queue_hotkey_fault_report(wctx, r); });
}

namespace commands {

CommandResult apply(shell::Shell& app, AppCtx& ctx, const std::string& text) {
    if (auto r = apply_command(app, ctx, text); !r) return std::unexpected(std::move(r).error());
    return nullptr;
}
CommandResult set_clipboard_result(shell::Shell& app, AppCtx& ctx, const std::string& text) {
    if (auto r = set_clipboard_result_command(app, ctx, text); !r) return std::unexpected(std::move(r).error());
    return nullptr;
}
CommandResult dismiss(shell::Shell& app, AppCtx& ctx, std::optional<bool> restore_focus) {
    dismiss_command(app, ctx, restore_focus);
    return nullptr;
}
CommandResult trigger_test(shell::Shell& app, AppCtx& ctx) {
    trigger_test_command(app, ctx);
    return nullptr;
}
CommandResult kill_hook_debug(AppCtx& ctx) {
    kill_hook_debug_command(ctx);
    return nullptr;
}

}  // namespace commands
}  // namespace korvana
