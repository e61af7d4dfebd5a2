#pragma once
// The page commands as the dispatcher calls them, once it has read and checked the arguments. Each
// is glue, defined in this folder's *_commands.cpp: it hands the call to its subsystem's body, which
// lives with that subsystem. A command answers a JSON value, or a text that rejects the page's call.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "account/feedback.h"
#include "account/sign_in.h"
#include "core/base/app_ctx.h"
#include "core/command_context.h"
#include "core/base/command_result.h"
#include "hotkey/hotkey_start.h"
#include "runtime/pipeline.h"
#include "runtime/runtime_context.h"
#include "shell/shell.h"

namespace korvana {

// run_pipeline's arguments as the dispatcher reads them are the run's own arguments.
using RunPipelineArgs = RunArgs;

namespace commands {

// Present in the core.
CommandResult log(AppCtx& ctx, const std::string& message);
CommandResult get_settings(AppCtx& ctx);
CommandResult set_settings(const CommandContext& c, Settings next);
CommandResult auth_status();
CommandResult action_fetch_info(AppCtx& ctx);
CommandResult secret_set(AppCtx& ctx, const std::string& host, const std::string& name, const std::string& value);
CommandResult secret_delete(AppCtx& ctx, const std::string& host, const std::string& name);
CommandResult secret_list(AppCtx& ctx);
CommandResult qr_matrix(const std::string& text);
CommandResult pipeline_cancel(const RuntimeContext& runtime);
CommandResult receipts_list(const RuntimeContext& runtime);

// Bodies of later modules (synchronous: main thread).
CommandResult apply(const HotkeyContext& hotkey, const std::string& text);
CommandResult set_clipboard_result(const HotkeyContext& hotkey, const std::string& text);
CommandResult dismiss(const HotkeyContext& hotkey, std::optional<bool> restore_focus);
CommandResult burst(shell::Shell& app, AppCtx& ctx, double cx, double cy, const std::string& c1, const std::string& c2);
CommandResult close_burst(shell::Shell& app);
CommandResult trigger_test(const HotkeyContext& hotkey);
CommandResult kill_hook_debug(const HotkeyContext& hotkey);
CommandResult get_diagnostics(AppCtx& ctx);
CommandResult copy_diagnostics(AppCtx& ctx, const HotkeyContext& hotkey);
CommandResult open_external(AppCtx& ctx, const std::string& url);
CommandResult open_dashboard(AppCtx& ctx, const std::optional<std::string>& section);
CommandResult set_tester_mode(shell::Shell& app, AppCtx& ctx, bool is_tester);
CommandResult start_update_from_popover(const AccountContext& account);
CommandResult receipt_ingest(const RuntimeContext& runtime, const std::string& action_id, const std::string& label,
                             const nlohmann::json& receipt);
CommandResult agents_installed();

// Asynchronous bodies: they run on a worker of the task runtime and may block until done.
// sign_out in two steps: the token is forgotten on the dispatching thread, in call order, so every
// call after it finds none; the keychain's delete runs on the blocking pool, which answers null.
PendingSignOut begin_sign_out();
CommandResult sign_out(AppCtx& ctx, const PendingSignOut& pending);
// Starts the browser sign-in; the wait runs on the blocking pool, and `answer` gets the token or the
// rejection text when it has ended.
void sign_in(const AccountContext& account, const std::string& provider, shell::Resolver answer);
CommandResult send_feedback(AppCtx& ctx, const FeedbackArgs& args);
// Checks the steps and takes the run's generation on the calling (dispatching) thread, so two quick
// runs take their generations in the order the page sent them; the run itself goes to the blocking
// pool and `answer` gets null when it has ended, the rejection text for unusable steps, or the task
// runtime's description when the run's task failed.
void run_pipeline(const RuntimeContext& runtime, shell::Shell& app, RunPipelineArgs args, shell::Resolver answer);
// Reads the pending receipts on the calling task; the upload runs on the blocking pool and `answer`
// gets the count uploaded and removed, or the task runtime's description of a failed upload task.
void receipts_flush(const RuntimeContext& runtime, platform::TaskRuntime& tasks, shell::Resolver answer);

}  // namespace commands
}  // namespace korvana
