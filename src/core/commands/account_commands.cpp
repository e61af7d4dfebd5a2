// The account and upkeep page commands: sign-in and sign-out, feedback and the popover's update
// button, each handed to its body in src/account.
#include "account/feedback.h"
#include "account/sign_in.h"
#include "account/updater.h"
#include "core/commands/commands.h"

namespace korvana::commands {

void sign_in(const AccountContext& account, const std::string& provider, shell::Resolver answer) {
    start_sign_in(account, provider, std::move(answer));
}

PendingSignOut begin_sign_out() { return korvana::begin_sign_out(); }

CommandResult sign_out(AppCtx& ctx, const PendingSignOut& pending) {
    sign_out_command(ctx, pending);
    return nullptr;
}

CommandResult send_feedback(AppCtx& ctx, const FeedbackArgs& args) { return send_feedback_with(ctx, args); }

CommandResult start_update_from_popover(const AccountContext& account) {
    start_update_from_popover_command(account);
    return nullptr;
}

}  // namespace korvana::commands
