#include "agents/local_agents.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "net/utf8.h"

extern char** environ;

namespace korvana::agents {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Once the child has exited its process group is killed, but a descendant that left the group (a new
// session) could keep the output pipes open for as long as it likes; the readers are waited for until
// the budget's end, and at least this long so that a child that ends on the budget's edge still has
// its last bytes collected.
constexpr auto drain_grace = 250ms;

std::string_view tier_model(ornavel::Tier tier) {
    switch (tier) {
    case ornavel::Tier::Fast: return "haiku";
    case ornavel::Tier::Balanced: return "sonnet";
    case ornavel::Tier::Best: return "opus";
    }
    return "haiku";
}

// Seconds, with the fraction only when there is one: 110s, 1.5s, 0.3s.
std::string budget_text(Budget budget) {
    const auto count = budget.count();
    const long long whole = count / 1'000'000'000;
    long long fraction = count % 1'000'000'000;
    if (fraction == 0) return fmt::format("{}s", whole);
    std::string digits = fmt::format("{:09d}", fraction);
    while (digits.back() == '0') digits.pop_back();
    return fmt::format("{}.{}s", whole, digits);
}

std::string read_capped(int fd, std::size_t cap) {
    std::string bytes;
    char buffer[65'536];
    while (bytes.size() < cap) {
        const std::size_t want = std::min(sizeof buffer, cap - bytes.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or an error that ends the reading unreported
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Writes the whole prompt and closes the child's input. Runs on a thread of its own so that a child
// that does not read its input cannot hold the call past its budget.
void write_prompt(int fd, const std::string& prompt) {
    // A child that closed its input would otherwise end this whole process with SIGPIPE; blocked here,
    // the write fails with EPIPE instead, and the signal stays with this thread, which then ends.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::string_view rest = prompt;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child sees what was written
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// One helper thread whose result is handed over through a future. Joined once its result is in;
// left to end by itself (detached) when the call gives up on it.
class Worker {
public:
    template <typename Body> explicit Worker(Body body) {
        std::promise<std::string> promise;
        m_result = promise.get_future();
        m_thread = std::thread([body = std::move(body), promise = std::move(promise)]() mutable {
            std::string bytes;
            try {
                bytes = body();
            } catch (...) {
                // A reader that ended abnormally counts as having read nothing.
            }
            promise.set_value(std::move(bytes));
        });
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (m_thread.joinable()) m_thread.detach();
    }
    // The result when the thread finished by `deadline` (joined), nothing otherwise.
    std::optional<std::string> join_until(Clock::time_point deadline) {
        if (m_result.wait_until(deadline) != std::future_status::ready) return std::nullopt;
        m_thread.join();
        return m_result.get();
    }

private:
    std::future<std::string> m_result;
    std::thread m_thread;
};

struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { close_both(); }
    bool open() {
        int fds[2];
        // Close-on-exec, so no other child started meanwhile inherits an end and keeps a pipe open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    int take_read() { return std::exchange(read, -1); }
    int take_write() { return std::exchange(write, -1); }
    void close_both() {
        if (read >= 0) ::close(std::exchange(read, -1));
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    bool ready = false;
    SpawnAttributes() { ready = posix_spawnattr_init(&attributes) == 0; }
    ~SpawnAttributes() {
        if (ready) posix_spawnattr_destroy(&attributes);
    }
};

// Starts `program` (the path our own PATH lookup found) with its three standard streams on the pipes;
// the parent keeps the other ends. No shell is involved: the arguments reach the program as they are.
// The child leads a process group of its own, so the budget and the end of the call reach whatever it
// started; it gets default signal dispositions and an empty mask (we ignore SIGPIPE, and a thread may
// block signals), and no descriptor of ours beyond the three, whichever thread opened it.
std::optional<pid_t> spawn_child(const std::string& program, const std::vector<std::string>& arguments, Pipe& in,
                                 Pipe& out, Pipe& err) {
    if (!in.open() || !out.open() || !err.open()) return std::nullopt;
    SpawnActions fa;
    if (!fa.ready || posix_spawn_file_actions_adddup2(&fa.actions, in.read, STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&fa.actions, out.write, STDOUT_FILENO) != 0 ||
        posix_spawn_file_actions_adddup2(&fa.actions, err.write, STDERR_FILENO) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1) != 0) {
        return std::nullopt;
    }
    SpawnAttributes sa;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (!sa.ready || posix_spawnattr_setpgroup(&sa.attributes, 0) != 0 ||
        posix_spawnattr_setsigdefault(&sa.attributes, &all) != 0 ||
        posix_spawnattr_setsigmask(&sa.attributes, &none) != 0 ||
        posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSIGMASK) != 0) {
        return std::nullopt;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attributes, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    ::close(in.take_read());
    ::close(out.take_write());
    ::close(err.take_write());
    return pid;
}

// Kills the child's whole process group, then reaps the child. Called while the child is still
// unreaped (running, or a zombie seen through WNOWAIT), so its pid, and with it the group id, cannot
// have passed to another process.
int end_group_and_reap(pid_t pid) {
    ::killpg(pid, SIGKILL);  // fails only when nothing of the group is left
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// A signal has no exit code; it is written the way a shell reports it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::string agent_error_text(const AgentError& error) {
    struct Render {
        std::string operator()(const agent_errors::NotAllowlisted& e) const {
            return fmt::format("agent not allowlisted: {}", e.agent);
        }
        std::string operator()(const agent_errors::NotInstalled& e) const {
            return fmt::format("agent not installed: {}", e.agent);
        }
        std::string operator()(const agent_errors::BudgetElapsed& e) const {
            return fmt::format("agent budget elapsed ({})", budget_text(e.budget));
        }
        std::string operator()(const agent_errors::ReplyTooLarge& e) const {
            return fmt::format("agent reply exceeds {} bytes", e.limit);
        }
        std::string operator()(const agent_errors::Failed& e) const { return fmt::format("agent failed: {}", e.message); }
    };
    return std::visit(Render{}, error);
}

std::optional<CommandLine> agent_command_line(std::string_view agent, const std::optional<ornavel::Intent>& intent) {
    if (agent == "claude") {
        CommandLine line{{"-p", "--output-format", "text"}, "claude"};
        if (intent) {
            const std::string model(tier_model(intent->tier));
            line.arguments.insert(line.arguments.end(), {"--model", model});
            line.served_by = fmt::format("claude/{}", model);
            if (intent->effort == ornavel::Effort::High) {
                line.arguments.insert(line.arguments.end(),
                                      {"--append-system-prompt", "Think carefully before answering."});
                line.served_by += "+high";
            }
        }
        return line;
    }
    if (agent == "codex") return CommandLine{{"exec", "-"}, "codex"};
    return std::nullopt;
}

std::string agent_stdout_reader(int fd) { return read_capped(fd, stdout_cap); }
std::string agent_stderr_reader(int fd) { return read_capped(fd, stderr_cap); }

std::expected<AgentReply, AgentError> run_agent_cli(std::string_view agent, std::string_view prompt,
                                                    const std::optional<ornavel::Intent>& intent, Budget budget) {
    auto line = agent_command_line(agent, intent);
    if (!line) return std::unexpected(agent_errors::NotAllowlisted{std::string(agent)});

    // The budget runs from here: starting the child and writing the prompt count against it.
    const auto start = Clock::now();
    const auto deadline = start + budget;

    Pipe in, out, err;
    const char* path_list = std::getenv("PATH");
    const auto program = path_list != nullptr ? find_on_path(path_list, agent) : std::nullopt;
    if (!program) return std::unexpected(agent_errors::NotInstalled{std::string(agent)});
    const auto pid = spawn_child(*program, line->arguments, in, out, err);
    if (!pid) return std::unexpected(agent_errors::NotInstalled{std::string(agent)});

    Worker writer([fd = in.take_write(), text = std::string(prompt)] {
        write_prompt(fd, text);
        return std::string();
    });
    Worker stdout_reader([fd = out.take_read()] { return agent_stdout_reader(fd); });
    Worker stderr_reader([fd = err.take_read()] { return agent_stderr_reader(fd); });

    int status = 0;
    for (;;) {
        // WNOWAIT: the exited child stays a zombie until its group has been killed.
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            // The child and the helper threads are left to run out.
            return std::unexpected(agent_errors::Failed{std::system_category().message(errno)});
        }
        if (info.si_pid == *pid) {
            // What it left behind goes with it: a helper still holding the output must not hold the answer.
            status = end_group_and_reap(*pid);
            break;
        }
        if (Clock::now() - start >= budget) {
            end_group_and_reap(*pid);
            return std::unexpected(agent_errors::BudgetElapsed{budget});
        }
        std::this_thread::sleep_for(poll_interval);
    }

    const auto drain_until = std::max(deadline, Clock::now() + drain_grace);
    auto output = stdout_reader.join_until(drain_until);
    auto errors = stderr_reader.join_until(drain_until);
    if (!output || !errors) return std::unexpected(agent_errors::BudgetElapsed{budget});
    // Its outcome changes nothing: only a process still holding the input without reading it keeps
    // the writer, and the answer need not wait for that.
    (void)writer.join_until(Clock::now() + drain_grace);

    if (output->size() > max_reply_bytes) return std::unexpected(agent_errors::ReplyTooLarge{max_reply_bytes});
    const int code = exit_code_of(status);
    if (code != 0) {
        const std::string text = net::to_valid_utf8(*errors);
        return std::unexpected(agent_errors::Failed{
            fmt::format("{} exited {}: {}", agent, code, net::trim_unicode_whitespace(text))});
    }
    return AgentReply{net::to_valid_utf8(*output), std::move(line->served_by)};
}

std::optional<std::string> find_on_path(std::string_view path_list, std::string_view name) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = path_list.find(':', begin);
        std::string_view dir = path_list.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        // An empty entry means the working directory: whatever lies there is not an installed agent.
        if (!dir.empty()) {
            std::string candidate = fmt::format("{}/{}", dir, name);
            struct stat st{};
            // What exec would run: an executable file, links followed.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (end == std::string_view::npos) return std::nullopt;
        begin = end + 1;
    }
}

bool agent_on_path(std::string_view path_list, std::string_view name) { return find_on_path(path_list, name).has_value(); }

std::vector<std::string> agents_installed() {
    std::vector<std::string> found;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return found;
    for (const auto name : allow_list) {
        if (agent_on_path(path, name)) found.emplace_back(name);
    }
    return found;
}

}  // namespace korvana::agents
