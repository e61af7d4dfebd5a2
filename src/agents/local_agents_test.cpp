// Local agents against fake agent programs: small shell scripts written into a private directory that
// is the whole PATH of the test, so nothing else of the machine can answer.
#include "agents/local_agents.h"
#include "tests/support/files.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace korvana::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ornavel::Effort;
using ornavel::Intent;
using ornavel::Tier;

// As in the application, which ignores SIGPIPE: children must not inherit that.
const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Gone, or a zombie waiting for its new parent to reap it: either way nothing runs any more.
bool process_ended(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && (line[paren + 2] == 'Z' || line[paren + 2] == 'X');
}

// Every pid of the file (one a line) has ended, waited for with a generous deadline.
::testing::AssertionResult all_ended(const fs::path& pid_file) {
    std::ifstream in(pid_file);
    std::vector<int> pids;
    for (int pid; in >> pid;) pids.push_back(pid);
    if (pids.empty()) return ::testing::AssertionFailure() << "no pids recorded in " << pid_file;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (const int pid : pids) {
        while (!process_ended(pid)) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                return ::testing::AssertionFailure() << "process " << pid << " outlived the call";
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    return ::testing::AssertionSuccess();
}

using korvana::testing::read_whole_file;

// A temporary directory that is the whole PATH while the fixture lives.
class AgentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvana-agents-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        if (const char* old = std::getenv("PATH")) m_old_path = old;
        ::setenv("PATH", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_old_path) ::setenv("PATH", m_old_path->c_str(), 1);
        else ::unsetenv("PATH");
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    // A fake agent: records its arguments, one a line, and its input, then runs `body`.
    void fake(const std::string& name, const std::string& body, fs::perms perms = fs::perms::owner_all) {
        const fs::path p = m_dir / name;
        std::ofstream(p) << "#!/bin/sh\n"
                         << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (m_dir / (name + ".args")).string()
                         << "'\n"
                         << body << "\n";
        fs::permissions(p, perms);
    }
    std::string args_of(const std::string& name) const { return read_whole_file(m_dir / (name + ".args")); }

    fs::path m_dir;
    std::optional<std::string> m_old_path;
};

TEST_F(AgentsTest, RunsTheCommandLineOfTheIntentWithThePromptOnStandardInput) {
    fake("claude", "/bin/cat > \"$0.stdin\"; printf 'answer from claude\\n'");
    fake("codex", "/bin/cat > \"$0.stdin\"; printf 'codex says hi\\n\\n'");
    struct Case {
        const char* agent;
        std::optional<Intent> intent;
        const char* args;
        const char* served_by;
        const char* reply;
    };
    const Case cases[] = {
        {"claude", std::nullopt, "-p\n--output-format\ntext\n", "claude", "answer from claude\n"},
        {"claude", Intent{Tier::Fast, Effort::Low}, "-p\n--output-format\ntext\n--model\nhaiku\n", "claude/haiku",
         "answer from claude\n"},
        {"claude", Intent{Tier::Balanced, Effort::Medium}, "-p\n--output-format\ntext\n--model\nsonnet\n",
         "claude/sonnet", "answer from claude\n"},
        {"claude", Intent{Tier::Best, Effort::High},
         "-p\n--output-format\ntext\n--model\nopus\n--append-system-prompt\nThink carefully before answering.\n",
         "claude/opus+high", "answer from claude\n"},
        {"codex", std::nullopt, "exec\n-\n", "codex", "codex says hi\n\n"},
        {"codex", Intent{Tier::Best, Effort::High}, "exec\n-\n", "codex", "codex says hi\n\n"},
    };
    // Quotes, a semicolon and a line break: the prompt never passes through a shell or a command line.
    const std::string prompt = "summarise \"this\"; $(rm -rf /) `x`\nsecond line \xc3\xa9";
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.agent, c.served_by));
        const auto reply = run_agent_cli(c.agent, prompt, c.intent, 10s);
        ASSERT_TRUE(reply.has_value()) << agent_error_text(reply.error());
        EXPECT_EQ(*reply, (AgentReply{c.reply, c.served_by}));
        EXPECT_EQ(args_of(c.agent), c.args);
        EXPECT_EQ(read_whole_file(m_dir / (std::string(c.agent) + ".stdin")), prompt);
    }
}

TEST_F(AgentsTest, NamesOutsideTheAllowListAndMissingProgramsAreRefused) {
    fake("Claude", "printf never");
    fake("gemini", "printf never");
    for (const char* name : {"Claude", "CLAUDE", "codex ", "gemini", "", "/bin/sh"}) {
        SCOPED_TRACE(name);
        const auto reply = run_agent_cli(name, "p", std::nullopt, 10s);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), AgentError{agent_errors::NotAllowlisted{name}});
        EXPECT_EQ(agent_error_text(reply.error()), fmt::format("agent not allowlisted: {}", name));
    }
    EXPECT_FALSE(fs::exists(m_dir / "Claude.args"));

    // Nothing named claude on PATH; a codex that is not executable cannot be started either.
    fake("codex", "printf never", fs::perms::owner_read | fs::perms::owner_write);
    for (const char* name : {"claude", "codex"}) {
        const auto reply = run_agent_cli(name, "p", std::nullopt, 10s);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), AgentError{agent_errors::NotInstalled{name}});
        EXPECT_EQ(agent_error_text(reply.error()), fmt::format("agent not installed: {}", name));
    }
}

TEST_F(AgentsTest, AChildPastItsBudgetIsKilledWithWhatItStarted) {
    // The budget must leave the shell time to record both pids however busy the machine is, and still
    // end far from the child's 60 s.
    fake("claude", "/bin/sleep 60 & echo $! > \"$0.pid\"; echo $$ >> \"$0.pid\"; exec /bin/sleep 60");
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run_agent_cli("claude", "p", std::nullopt, 2500ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AgentError{agent_errors::BudgetElapsed{2500ms}});
    EXPECT_EQ(agent_error_text(reply.error()), "agent budget elapsed (2.5s)");
    EXPECT_GE(elapsed, 2500ms);
    EXPECT_LT(elapsed, 30s);
    // The child is killed and reaped, and the grandchild it left in the background is killed too.
    EXPECT_TRUE(all_ended(m_dir / "claude.pid"));
}

TEST_F(AgentsTest, BudgetTextIsWholeSecondsOrDecimals) {
    EXPECT_EQ(agent_error_text(agent_errors::BudgetElapsed{110s}), "agent budget elapsed (110s)");
    EXPECT_EQ(agent_error_text(agent_errors::BudgetElapsed{1500ms}), "agent budget elapsed (1.5s)");
    EXPECT_EQ(agent_error_text(agent_errors::BudgetElapsed{50ms}), "agent budget elapsed (0.05s)");
    EXPECT_EQ(agent_error_text(agent_errors::Failed{"x"}), "agent failed: x");
}

TEST_F(AgentsTest, AChildThatAnsweredAndExitedAnswersAtOnceThoughAHelperHeldItsOutput) {
    // The agent exits at once but leaves a process behind that keeps its standard output open; the
    // helper goes with the agent's process group, so the answer need not wait for the budget.
    // An answer that waited would take the budget's 60 s: half of that tells the two apart on any machine.
    fake("codex", "/bin/sleep 90 & echo $! > \"$0.pid\"; printf partial; exit 0");
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run_agent_cli("codex", "p", std::nullopt, 60s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply.has_value()) << agent_error_text(reply.error());
    EXPECT_EQ(reply->text, "partial");
    EXPECT_LT(elapsed, 30s);
    EXPECT_TRUE(all_ended(m_dir / "codex.pid"));
}

TEST_F(AgentsTest, AHelperThatLeftTheProcessGroupCannotHoldTheCallPastItsBudget) {
    // A new session escapes the group kill; its open output still ends with the budget.
    fake("codex", "/usr/bin/setsid /bin/sleep 20 & echo $! > \"$0.pid\"; /bin/sleep 1; printf partial; exit 0");
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run_agent_cli("codex", "p", std::nullopt, 3s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AgentError{agent_errors::BudgetElapsed{3s}});
    EXPECT_LT(elapsed, 8s);
    // Let the left-behind reader threads end.
    const std::string pid = read_whole_file(m_dir / "codex.pid");
    ASSERT_FALSE(pid.empty());
    ::kill(std::stoi(pid), SIGKILL);
    std::this_thread::sleep_for(100ms);
}

TEST_F(AgentsTest, AnEndlessWriterEndsAtTheCapThoughTheApplicationIgnoresSigpipe) {
    // The shell's printf fails on the closed pipe and the loop goes on, unless SIGPIPE ends the shell.
    fake("claude", "while :; do printf '%1024s' x; done");
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run_agent_cli("claude", "p", std::nullopt, 15s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), AgentError{agent_errors::ReplyTooLarge{max_reply_bytes}});
    EXPECT_LT(elapsed, 12s);
}

TEST_F(AgentsTest, TheChildStartsWithDefaultSignalsAnEmptyMaskAndOnlyItsThreeStreams) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec, like a socket another thread is opening
    // The reader replaces the shell and reads its own status: a status the shell's would not be, since
    // the shell blocks every signal around each fork it makes, and a reader it forked could catch it so.
    fake("claude", fmt::format("if [ -L /proc/$$/fd/{0} ] || [ -L /proc/$$/fd/{1} ]; then echo inherited; fi; "
                               "exec /bin/grep -E '^Sig(Blk|Ign)' /proc/self/status",
                               fds[0], fds[1]));
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    const auto reply = run_agent_cli("claude", "p", std::nullopt, 10s);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(reply.has_value()) << agent_error_text(reply.error());
    std::istringstream lines(reply->text);
    std::string blocked_line, ignored_line, rest;
    std::getline(lines, blocked_line);
    ASSERT_NE(blocked_line, "inherited") << "a descriptor of ours reached the child";
    std::getline(lines, ignored_line);
    std::getline(lines, rest);
    EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
    ASSERT_TRUE(ignored_line.starts_with("SigIgn:\t")) << ignored_line;
    // None of the standard signals (1-31) is ignored; the C library keeps its own real-time ones.
    EXPECT_EQ(std::stoull(ignored_line.substr(8), nullptr, 16) & 0x7fff'ffffULL, 0u) << ignored_line;
    EXPECT_EQ(rest, "");
}

TEST_F(AgentsTest, ReplyLimitIsExact) {
    fake("claude", fmt::format("exec /usr/bin/head -c {} /dev/zero", max_reply_bytes));
    const auto fits = run_agent_cli("claude", "p", std::nullopt, 20s);
    ASSERT_TRUE(fits.has_value()) << agent_error_text(fits.error());
    EXPECT_EQ(fits->text.size(), max_reply_bytes);

    // One byte more, and a child that goes on writing well past the cap (it then finds its pipe
    // closed and dies of it, which does not change the answer).
    for (const std::size_t n : {max_reply_bytes + 1, 3 * max_reply_bytes}) {
        SCOPED_TRACE(n);
        fake("claude", fmt::format("/usr/bin/head -c {} /dev/zero; exit 3", n));
        const auto reply = run_agent_cli("claude", "p", std::nullopt, 20s);
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), AgentError{agent_errors::ReplyTooLarge{max_reply_bytes}});
        EXPECT_EQ(agent_error_text(reply.error()), "agent reply exceeds 2097152 bytes");
    }
}

TEST_F(AgentsTest, FailuresCarryTheExitCodeAndTheTrimmedErrorOutput) {
    struct Case {
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {"printf 'out'; printf '  \\tquota exceeded  \\n\\n' >&2; exit 1",
         "agent failed: claude exited 1: quota exceeded"},
        {"exit 2", "agent failed: claude exited 2: "},
        {"printf 'bad \\377 byte\\n' >&2; exit 255", "agent failed: claude exited 255: bad \xef\xbf\xbd byte"},
        // A signal has no exit code; it reads the way a shell reports it.
        {"kill -9 $$", "agent failed: claude exited 137: "},
        // Standard error is kept to its first 4,096 bytes.
        {"/usr/bin/head -c 5000 /dev/zero | /usr/bin/tr '\\0' e >&2; exit 1",
         "agent failed: claude exited 1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake("claude", c.body);
        const auto reply = run_agent_cli("claude", "p", std::nullopt, 10s);
        ASSERT_FALSE(reply.has_value());
        const std::string text = agent_error_text(reply.error());
        if (std::string_view(c.body).find("5000") != std::string_view::npos) {
            EXPECT_EQ(text, std::string(c.text) + std::string(stderr_cap, 'e'));
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(AgentsTest, AChildThatNeverReadsItsInputStillAnswers) {
    // Far more than a pipe holds: a writer on the calling thread would block here for good.
    fake("codex", "printf 'done\\n'");
    const std::string prompt(8 << 20, 'p');
    const auto reply = run_agent_cli("codex", prompt, std::nullopt, 10s);
    ASSERT_TRUE(reply.has_value()) << agent_error_text(reply.error());
    EXPECT_EQ(reply->text, "done\n");
}

TEST_F(AgentsTest, ReplyKeepsItsBytesAndReplacesInvalidOnes) {
    fake("claude", "printf '  caf\\303\\251 \\377\\n'");
    const auto reply = run_agent_cli("claude", "", std::nullopt, 10s);
    ASSERT_TRUE(reply.has_value()) << agent_error_text(reply.error());
    EXPECT_EQ(reply->text, "  caf\xc3\xa9 \xef\xbf\xbd\n");
}

TEST_F(AgentsTest, InstalledAgentsAreTheExecutableFilesOnPath) {
    const fs::path other = m_dir / "other";
    fs::create_directory(other);
    fs::create_directory(m_dir / "claude");  // a directory of that name does not count
    std::ofstream(other / "codex") << "#!/bin/sh\n";
    fs::permissions(other / "codex", fs::perms::owner_all);
    const std::string path = fmt::format("{}:{}", m_dir.string(), other.string());

    EXPECT_TRUE(agent_on_path(path, "codex"));
    EXPECT_FALSE(agent_on_path(path, "claude"));
    EXPECT_FALSE(agent_on_path(m_dir.string(), "codex"));
    EXPECT_FALSE(agent_on_path(path, "codex.exe"));
    EXPECT_FALSE(agent_on_path("", "codex"));

    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(agents_installed(), std::vector<std::string>{"codex"});

    // Both, in allow-list order whatever the order on PATH; a plain file that cannot run is not an agent.
    std::ofstream(m_dir / "claude.sh") << "";
    fs::remove(m_dir / "claude");
    std::ofstream(m_dir / "claude") << "#!/bin/sh\n";
    fs::permissions(m_dir / "claude", fs::perms::owner_read);
    EXPECT_EQ(agents_installed(), std::vector<std::string>{"codex"});
    fs::permissions(m_dir / "claude", fs::perms::owner_all);
    const std::string reversed = fmt::format("{}:{}", other.string(), m_dir.string());
    ::setenv("PATH", reversed.c_str(), 1);
    EXPECT_EQ(agents_installed(), (std::vector<std::string>{"claude", "codex"}));

    ::unsetenv("PATH");
    EXPECT_TRUE(agents_installed().empty());
}

TEST_F(AgentsTest, TheWorkingDirectoryIsNoPathEntryAndAnUnsetPathFindsNothing) {
    // An empty PATH entry would mean the working directory; whatever lies there is not an agent.
    const fs::path cwd = m_dir / "cwd";
    fs::create_directory(cwd);
    std::ofstream(cwd / "codex") << "#!/bin/sh\nprintf 'from the working directory'\n";
    fs::permissions(cwd / "codex", fs::perms::owner_all);
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd);
    const std::string path = fmt::format(":{}::", (m_dir / "empty").string());
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_FALSE(agent_on_path(path, "codex"));
    EXPECT_TRUE(agents_installed().empty());
    const auto reply = run_agent_cli("codex", "p", std::nullopt, 10s);
    ::unsetenv("PATH");
    const auto unset = run_agent_cli("codex", "p", std::nullopt, 10s);
    fs::current_path(old_cwd);
    ASSERT_FALSE(reply.has_value()) << reply->text;
    EXPECT_EQ(reply.error(), AgentError{agent_errors::NotInstalled{"codex"}});
    ASSERT_FALSE(unset.has_value()) << unset->text;
    EXPECT_EQ(unset.error(), AgentError{agent_errors::NotInstalled{"codex"}});
}

}  // namespace
}  // namespace korvana::agents
