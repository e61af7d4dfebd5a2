#pragma once
// Child processes for the integration tests: a program with its standard input and output on
// pipes, read line by line with a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace korvana::testing {

struct Child {
    pid_t pid = -1;
    int in = -1;   // its stdin
    int out = -1;  // its stdout
    std::string buffered;

    static Child spawn(std::vector<std::string> argv, bool pipe_out = true) {
        Child c;
        int in_pipe[2], out_pipe[2];
        if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return c;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        if (pipe_out) posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        posix_spawn_file_actions_addclose(&fa, in_pipe[1]);
        posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in_pipe[0]);
        close(out_pipe[1]);
        c.in = in_pipe[1];
        c.out = out_pipe[0];
        fcntl(c.in, F_SETFD, FD_CLOEXEC);
        fcntl(c.out, F_SETFD, FD_CLOEXEC);
        return c;
    }
    // The next line that starts with prefix, within the timeout.
    std::optional<std::string> line_with(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::milliseconds{5000}) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto nl = buffered.find('\n'); nl != std::string::npos; nl = buffered.find('\n')) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line.substr(prefix.size());
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            auto n = read(out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }
    void say(std::string_view s) { (void)!write(in, s.data(), s.size()); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds{20});
        if (waitpid(pid, &st, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
        pid = -1;
        close(in);
        close(out);
    }
};

// Stops the child when the scope ends, however the test leaves it.
struct StopAtScopeEnd {
    Child& child;
    ~StopAtScopeEnd() { child.stop(); }
};

inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

// What another application pastes: the clipboard in `target` (xclip's default, UTF8_STRING, when
// empty) through the shell `filter` that follows it, if any. Bounded: a reader waits for the owner's
// answer as long as the owner takes.
inline std::string outside_clipboard(const std::string& target = "", const std::string& filter = "") {
    return run_capture("timeout 5 xclip -o -selection clipboard" + (target.empty() ? "" : " -t '" + target + "'") +
                       " 2>/dev/null" + filter);
}

}  // namespace korvana::testing
