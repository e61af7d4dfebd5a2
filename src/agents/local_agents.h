#pragma once
// The installed command-line agents a guest may hand a prompt to. Each delegation runs one agent as a
// child process without a shell: the prompt goes to its standard input, its standard output is the
// reply. The call owns the child and the threads that feed and drain its pipes, and ends within its
// time budget.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ornavel/src/shims/envelope.h"

namespace korvana::agents {

// In this order; names compare exactly, letter case included.
inline constexpr std::array<std::string_view, 2> allow_list{"claude", "codex"};

inline constexpr std::size_t max_reply_bytes = 2'097'152;
inline constexpr std::size_t stdout_cap = max_reply_bytes + 1;  // one more, to tell "too large" apart
inline constexpr std::size_t stderr_cap = 4'096;
inline constexpr std::chrono::milliseconds poll_interval{50};

using Budget = std::chrono::nanoseconds;

struct AgentReply {
    std::string text;  // standard output as UTF-8, invalid sequences replaced, not trimmed
    std::string served_by;
    bool operator==(const AgentReply&) const = default;
};

namespace agent_errors {
struct NotAllowlisted {
    std::string agent;
    bool operator==(const NotAllowlisted&) const = default;
};
struct NotInstalled {
    std::string agent;
    bool operator==(const NotInstalled&) const = default;
};
struct BudgetElapsed {
    Budget budget{};
    bool operator==(const BudgetElapsed&) const = default;
};
struct ReplyTooLarge {
    std::size_t limit = max_reply_bytes;
    bool operator==(const ReplyTooLarge&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace agent_errors

using AgentError = std::variant<agent_errors::NotAllowlisted, agent_errors::NotInstalled,
                                agent_errors::BudgetElapsed, agent_errors::ReplyTooLarge, agent_errors::Failed>;

// "agent not allowlisted: claudE", "agent budget elapsed (110s)", "agent failed: ...".
std::string agent_error_text(const AgentError& error);

struct CommandLine {
    std::vector<std::string> arguments;  // after the program name, which is the agent's name itself
    std::string served_by;
};

// The arguments by agent and intent; nothing for a name outside the allow-list.
std::optional<CommandLine> agent_command_line(std::string_view agent, const std::optional<ornavel::Intent>& intent);

// Blocks for at most the budget (plus one poll interval and the time to reap a killed child). The program
// is the file find_on_path names (none when PATH is unset); environment and working directory are
// inherited. The child runs in a process group of its own, which is killed when the child exits or the
// budget runs out, so nothing it started outlives the call.
std::expected<AgentReply, AgentError> run_agent_cli(std::string_view agent, std::string_view prompt,
                                                    const std::optional<ornavel::Intent>& intent, Budget budget);

// The allow-listed agents found on PATH, in allow-list order; none when PATH is not set.
std::vector<std::string> agents_installed();

// The first "dir/name" along the colon-separated `path_list` that is an executable file (a directory of
// that name does not count). Empty entries, which would mean the working directory, are skipped.
std::optional<std::string> find_on_path(std::string_view path_list, std::string_view name);
bool agent_on_path(std::string_view path_list, std::string_view name);

// Bodies of the two pipe-reader threads: read `fd` to its end or to the cap, close it, return the bytes.
std::string agent_stdout_reader(int fd);
std::string agent_stderr_reader(int fd);

}  // namespace korvana::agents
