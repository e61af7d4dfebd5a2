#pragma once
// A session bus of the test's own: a dbus-daemon started in a fresh directory, named by
// DBUS_SESSION_BUS_ADDRESS for the rest of the process, stopped at the end.
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fake/temp_dir.h"

extern char** environ;

namespace korvana::platform {

class PrivateSessionBus {
public:
    // Also points XDG_RUNTIME_DIR, XDG_DATA_HOME and HOME into the directory and drops DISPLAY, so
    // nothing of the desktop the test runs in (a keyring, a prompter, an X11 bus launch) takes part.
    PrivateSessionBus() {
        auto run = m_dir.path() / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        ::setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("HOME", m_dir.path().c_str(), 1);
        ::unsetenv("DISPLAY");

        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
        if (::posix_spawnp(&m_pid, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        char c;
        while (m_pid > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') m_address += c;
        ::close(out[0]);
        if (!m_address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateSessionBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // Empty when the daemon did not start.
    const std::string& address() const { return m_address; }

    // Starts gnome-keyring on this bus with a "login" keyring unlocked by `password`; the daemon
    // leaves with the bus. Returns once the daemon owns the Secret Service name: a call made before
    // would make the bus activate a second daemon, which waits for a prompt that never comes.
    bool start_keyring(const std::string& password) {
        if (m_address.empty()) return false;
        const std::string start = "printf '%s' '" + password +
                                  "' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1";
        if (std::system(start.c_str()) != 0) return false;
        for (int i = 0; i < 400; ++i) {
            if (std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus"
                            " /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner"
                            " string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0)
                return true;
            ::usleep(50'000);
        }
        return false;
    }
    const TempDir& dir() const { return m_dir; }

private:
    TempDir m_dir;
    pid_t m_pid = -1;
    std::string m_address;
};

}  // namespace korvana::platform
