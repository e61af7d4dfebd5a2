#pragma once
// What the shell's integration tests share: an X display (Xvfb started when there is none), a
// private environment, a small dispatcher that records calls, and the test pages' context.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "shell/context.h"
#include "shell/invoke.h"

namespace korvana::shell::testing {

// Makes sure DISPLAY names a running X server; an Xvfb started here ends with the process.
void ensure_display();
// Points XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME at a fresh private directory.
std::string use_private_environment(const std::string& name);

// A child process running `exe` with `args`, its standard output and error appended to `log_path`.
pid_t spawn_logged(const std::string& exe, const std::vector<std::string>& args, const std::string& log_path);
// The child's exit code (128 + signal when a signal ended it), or none if it still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);
std::string read_all(const std::string& path);
// Runs the default GLib main context until `done` holds or `limit` passes; what `done` said last.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{30});

// Whether the feedback window `window` (an X window id) shows its name field focused. Keys typed into
// that window reach the field only from then on: its script focuses the field once it has run, and
// the web view must hold the window's focus, which on a busy machine can come seconds after the
// window shows. Tests wait for this instead of sleeping.
bool feedback_name_field_focused(unsigned long window);

// Korvana itself reaches the account service at the URL it was built with, so every test that runs
// the real program against a dev service on that port needs the port alone. Holding this lock (an
// flock on a file in /tmp, shared by every build tree on the machine) serialises them; declare such
// tests with the RESOURCE_LOCK "backend_port" as well so one ctest run does not even try in parallel.
class BackendPortLock {
public:
    BackendPortLock();
    ~BackendPortLock();
    BackendPortLock(const BackendPortLock&) = delete;
    BackendPortLock& operator=(const BackendPortLock&) = delete;

private:
    int m_fd = -1;
};

class TestDispatcher {
public:
    // "log" records its message, "get_settings" answers fixed settings, "fail_please" rejects,
    // "seq" records its number; anything else is unknown.
    InvokeHandler handler(std::function<void(const std::string&)> on_log = {});
    std::vector<std::string> logs() const;
    std::vector<int> sequence() const;
    bool has_log(const std::string& line) const;
    bool has_log_prefix(const std::string& prefix) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_logs;
    std::vector<int> m_sequence;
};

inline const char* settings_json = R"({"app_lang":"en","theme":"dark"})";

ShellContext test_context();

}  // namespace korvana::shell::testing
