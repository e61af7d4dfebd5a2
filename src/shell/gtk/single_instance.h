#pragma once
// One running instance per user: an exclusive lock plus a Unix socket in the runtime directory.
// A second launch sends its arguments and working directory over the socket and exits 0.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"

namespace korvana::shell {

struct Handover {
    std::vector<std::string> args;
    std::string cwd;
};

// The per-user runtime directory of this application (created 0700, owner checked).
Result<std::filesystem::path> instance_dir(std::string_view identifier);

class SingleInstance {
public:
    enum class Role { primary, secondary };
    ~SingleInstance();

    // Primary: holds the lock and listens; secondary: another process holds it.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir);
    Role role() const { return m_role; }

    // Secondary only: hand the values to the running instance.
    Result<void> hand_over(const Handover& h);
    // Primary only: calls on_handover on the listener thread for each peer of the same user, and
    // on_dropped with the reason for a message it drops (malformed, too large).
    void listen(std::function<void(Handover)> on_handover, std::function<void(std::string why)> on_dropped = {});

private:
    SingleInstance() = default;
    Role m_role = Role::primary;
    std::filesystem::path m_socket_path;
    int m_lock_fd = -1;
    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace korvana::shell
