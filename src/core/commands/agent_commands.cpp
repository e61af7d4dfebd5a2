// agents_installed: which of the allow-listed command-line agents this machine can run.
#include "agents/local_agents.h"
#include "core/commands/commands.h"

namespace korvana::commands {

CommandResult agents_installed() {
    nlohmann::ordered_json names = nlohmann::ordered_json::array();
    for (auto& name : agents::agents_installed()) names.push_back(std::move(name));
    return names;
}

}  // namespace korvana::commands
