/*
 * Gives the shell's integration tests what they run on: an X display, a private XDG environment,
 * child processes with logged output, timed waits, a recording command handler and a machine-wide
 * lock. Display and environment are set with setenv on the test process itself, so they must be in
 * place before anything that reads them starts, and children inherit them. The waits poll against
 * a steady clock and report a timeout through their result instead of throwing. The dispatcher's
 * records sit behind one mutex, so a test may read them while calls still arrive.
 */
#include "tests/shell/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "config/app_config.h"
#include "shell/gtk/test_assets.h"
#include "tests/support/files.h"

namespace korvana::shell::testing {

namespace {

// Ends and reaps the server at static destruction. The pid stays -1 when a display already
// existed, and the check matters: kill with -1 would signal every process the user may signal.
struct Xvfb {
    pid_t pid = -1;
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};
Xvfb g_xvfb;

}  // namespace

// Builds argv before the fork, so the child allocates nothing. The pointers borrow from `exe` and
// `args`, which outlive the exec. A program that cannot be run shows up as exit code 127 from
// wait_exit.
pid_t spawn_logged(const std::string& exe, const std::vector<std::string>& args, const std::string& log_path) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Append mode keeps what an earlier run wrote: PageHostStage restarts its host on the same
        // log and searches only past the old length.
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// A returned code means the child has been reaped, so its pid must not be waited for or signalled
// again. After a timeout the child is still the caller's to end.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // A child ended by SIGTERM (15) gives 143.
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

std::string read_all(const std::string& path) { return korvana::testing::read_whole_file(path); }

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Dispatches whatever is ready without blocking, so `done` sees the effects of all pending
        // events and the limit is still checked when none come.
        while (g_main_context_iteration(nullptr, FALSE)) {}
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

void ensure_display() {
    // An empty DISPLAY counts as unset.
    if (const char* d = std::getenv("DISPLAY"); d && *d) return;
    // Xvfb picks a free display itself and writes its number and a newline to this pipe, which
    // also tells that it accepts connections. The parent closes its write end, so a failed exec
    // reads as end of file instead of blocking.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        ::close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    // With "99" read, DISPLAY becomes ":99".
    g_xvfb.pid = pid;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

// The name field's top border, at (16, 94) in the page's layout, drawn in the accent colour of either
// theme: only a focused field in an active page draws it so.
bool feedback_name_field_focused(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    // Xlib's default handler would end the process on a vanished window; with this one XGetImage
    // returns null and the answer is false.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the window may go while we look
    int accent = 0;
    if (XImage* img = XGetImage(d, window, 30, 92, 170, 5, AllPlanes, ZPixmap)) {
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x) {
                const unsigned long c = XGetPixel(img, x, y);
                // Splits a 0xRRGGBB pixel; each strongly blue one adds 1 to the count. The strip
                // is 170 pixels wide, so 150 leaves some slack within a row.
                const unsigned long r = c >> 16 & 0xff, g = c >> 8 & 0xff, b = c & 0xff;
                accent += b > 230 && r < 140 && g < 110;
            }
        XDestroyImage(img);
    }
    XCloseDisplay(d);
    return accent >= 150;  // one whole row of the border
}

std::string use_private_environment(const std::string& name) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("korvana-it-" + name + "-" + std::to_string(::getpid()));
    // A second call with the same name in one process also lands here and wipes the first call's
    // files.
    std::filesystem::remove_all(dir);
    for (const char* sub : {"run", "data", "cache", "config", "state"}) std::filesystem::create_directories(dir / sub);
    ::chmod((dir / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    return dir.string();
}

// The handler keeps `this`, so the dispatcher must outlive it. Returning false leaves the call
// unanswered and marks the command as unknown.
InvokeHandler TestDispatcher::handler(std::function<void(const std::string&)> on_log) {
    return [this, on_log](Invoke& call) {
        const nlohmann::json* args = std::get_if<nlohmann::json>(&call.args);
        if (call.command == "log") {
            const std::string msg = args && args->contains("message") ? (*args)["message"].get<std::string>() : "";
            {
                std::lock_guard l{m_mutex};
                m_logs.push_back(msg);
            }
            // Called after the lock is released, so the callback may itself use logs() or
            // has_log().
            if (on_log) on_log(msg);
            call.resolver.resolve(nullptr);
            return true;
        }
        if (call.command == "get_settings") {
            call.resolver.resolve(nlohmann::json::parse(settings_json));
            return true;
        }
        if (call.command == "fail_please") {
            call.resolver.reject("nope: bad input");
            return true;
        }
        // A refusal with its reason's code, and a text that merely reads like a record.
        if (call.command == "refuse_please") {
            call.resolver.reject_with(nlohmann::ordered_json{{"reason", "no_keys"}, {"message", "cannot paste: x"}});
            return true;
        }
        if (call.command == "fail_json_text") {
            call.resolver.reject(R"({"reason":"no_keys"})");
            return true;
        }
        if (call.command == "seq") {
            {
                std::lock_guard l{m_mutex};
                // A call without a number is recorded as -1, so it still shows in the order.
                m_sequence.push_back(args ? args->value("n", -1) : -1);
            }
            call.resolver.resolve(nullptr);
            return true;
        }
        return false;
    };
}

std::vector<std::string> TestDispatcher::logs() const {
    std::lock_guard l{m_mutex};
    return m_logs;
}
std::vector<int> TestDispatcher::sequence() const {
    std::lock_guard l{m_mutex};
    return m_sequence;
}
bool TestDispatcher::has_log(const std::string& line) const {
    std::lock_guard l{m_mutex};
    for (const auto& s : m_logs)
        if (s == line) return true;
    return false;
}
bool TestDispatcher::has_log_prefix(const std::string& prefix) const {
    std::lock_guard l{m_mutex};
    for (const auto& s : m_logs)
        if (s.starts_with(prefix)) return true;
    return false;
}

ShellContext test_context() {
    return config::build_context(generated::test_assets(),
                                 {"app.korvana.shelltest", "https://api.korvana.test", "https://korvana.test", ""});
}

BackendPortLock::BackendPortLock() {
    // Close-on-exec keeps a spawned program from inheriting the descriptor and holding the lock
    // after this object is gone.
    m_fd = ::open("/tmp/korvana-backend-port.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0) throw std::runtime_error("cannot open /tmp/korvana-backend-port.lock");
    // Blocks until the current holder lets go; a signal only restarts the wait. A second
    // BackendPortLock in the same process opens the file anew and would wait for the first.
    while (::flock(m_fd, LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock /tmp/korvana-backend-port.lock");
    }
}

BackendPortLock::~BackendPortLock() {
    // Closing the descriptor releases the lock. The file stays, so later holders lock the same
    // inode.
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace korvana::shell::testing
