// The account and upkeep page commands: sign-in and sign-out, feedback and the popover's update
// button, each handed to its body in src/account.
#include "account/feedback.h"
#include "account/sign_in.h"
#include "account/updater.h"
#include "core/commands/commands.h"

namespace korvana::commands {

void sign_in(shell::Shell& app, const std::string& provider, shell::Resolver answer) {
    start_sign_in(app, provider, std::move(answer));
}

CommandResult sign_out(AppCtx& ctx) {
    sign_out_command(ctx);
    return nullptr;
}

CommandResult send_feedback(AppCtx& ctx, const FeedbackArgs& args) { return send_feedback_with(ctx, args); }

CommandResult start_update_from_popover(shell::Shell& app, AppCtx& ctx) {
    start_update_from_popover_command(app, ctx);
    return nullptr;
}

}  // namespace korvana::commands
