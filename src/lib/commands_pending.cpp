// Command bodies whose modules are not in this build yet. Each rejects the call with a text that
// names the command, so a page sees why nothing happened.
#include <fmt/format.h>

#include "lib/commands.h"

namespace korvana {

std::string command_not_available(std::string_view command) {
    return fmt::format("command {} is not available in this build yet", command);
}

namespace commands {

CommandResult send_feedback(AppCtx&, const FeedbackArgs&) {
    return std::unexpected(command_not_available("send_feedback"));
}

}  // namespace commands
}  // namespace korvana
