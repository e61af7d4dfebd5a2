/*
 * Elects one primary process per runtime directory with a non-blocking file lock and lets later
 * launches pass it a JSON message over a Unix socket. A launch gets its directory from
 * instance_dir, then calls acquire, which decides the role. A secondary calls hand_over; the
 * primary calls listen, whose thread accepts peers one at a time until the destructor wakes it
 * through a pipe. The lock, not the socket file, decides who is primary, so the socket is only
 * created, replaced or removed while the lock is held.
 */
#include "shell/gtk/single_instance.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/known_folders.h"

namespace korvana::shell {

namespace {

// Both ends apply this limit to the serialized JSON, so a message of exactly 65536 bytes still
// passes.
constexpr std::size_t max_message = 64 * 1024;

Error sys_error(std::string what) { return Error{ErrorCode::unavailable, what + ": " + std::strerror(errno)}; }

// An existing directory is accepted by mkdir's EEXIST, so the checks below run for old and new
// directories alike.
Result<void> private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("mkdir " + dir.string()));
    struct stat st{};
    // lstat describes a symbolic link itself, so a link to a directory fails the S_ISDIR test;
    // stat would follow it and pass.
    if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sys_error("stat " + dir.string()));
    // Another user's directory (or a link planted in a shared /tmp) must not carry our socket.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return make_error(ErrorCode::denied, dir.string() + " is not a directory owned by this user");
    // Any group or other permission bit triggers the tightening: 0755 & 077 is 055, so such a
    // directory becomes 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(sys_error("chmod"));
    return {};
}

// The struct starts zeroed and strncpy leaves the last byte alone, so sun_path stays terminated,
// but a longer path is cut silently. instance_dir rejects such paths beforehand.
sockaddr_un socket_address(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

}  // namespace

Result<std::filesystem::path> instance_dir(std::string_view identifier) {
    std::filesystem::path base;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        base = rt;
    } else {
        // Not a fixed /tmp name: one another user created first would leave us without single instance.
        base = platform::make_xdg_known_folders(platform::xdg_dirs_from_environment())->private_fallback_dir();
        // The fallback parent gets the same ownership check as the application directory inside
        // it, since whoever owns the parent could swap its children.
        TRY(private_dir(base));
    }
    std::filesystem::path dir = base / std::string(identifier);
    TRY(private_dir(dir));
    // The next-to-last byte is non-zero only when the path nearly fills the buffer. With Linux's
    // 108 bytes that is index 106, so 106 characters is the longest path accepted.
    if (socket_address(dir / "instance.sock").sun_path[sizeof(sockaddr_un::sun_path) - 2] != '\0')
        return make_error(ErrorCode::invalid_argument, "runtime directory path too long for a socket");
    return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir) {
    std::unique_ptr<SingleInstance> s(new SingleInstance);
    s->m_socket_path = dir / "instance.sock";
    s->m_lock_fd = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s->m_lock_fd < 0) return std::unexpected(sys_error("open lock"));
    // The kernel drops this lock when the descriptor closes, even after a crash, so a leftover
    // lock file blocks nobody. EWOULDBLOCK means another holder exists, which is a normal result
    // and not an error.
    if (::flock(s->m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(sys_error("flock"));
        s->m_role = Role::secondary;
        return s;
    }
    // We hold the lock, so any socket file left behind belongs to a dead instance.
    ::unlink(s->m_socket_path.c_str());
    s->m_listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->m_listen_fd < 0) return std::unexpected(sys_error("socket"));
    sockaddr_un a = socket_address(s->m_socket_path);
    if (::bind(s->m_listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::unexpected(sys_error("bind"));
    ::chmod(s->m_socket_path.c_str(), 0600);
    if (::listen(s->m_listen_fd, 8) != 0) return std::unexpected(sys_error("listen"));
    return s;
}

Result<void> SingleInstance::hand_over(const Handover& h) {
    const std::string msg = nlohmann::json{{"args", h.args}, {"cwd", h.cwd}}.dump();
    if (msg.size() > max_message) return make_error(ErrorCode::invalid_argument, "arguments too long");
    // The primary may hold the lock a moment before its socket listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Each attempt uses a new socket and failures are retried every 50 ms for about 3 seconds.
    // Success means that all bytes were sent, not that the primary has parsed them.
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(sys_error("socket"));
        sockaddr_un a = socket_address(m_socket_path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::size_t off = 0;
            while (off < msg.size()) {
                // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a
                // closed peer into an error return instead of a SIGPIPE that would kill the
                // process.
                ssize_t n = ::send(fd, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(fd);
            if (off == msg.size()) return {};
            return make_error(ErrorCode::unavailable, "running instance closed the connection");
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return std::unexpected(sys_error("connect"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstance::listen(std::function<void(Handover)> on_handover, std::function<void(std::string)> on_dropped) {
    if (m_role != Role::primary || m_thread.joinable()) return;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) return;
    // Both callbacks run on this thread. They must not destroy the SingleInstance, whose
    // destructor joins the thread.
    m_thread = std::thread([this, on_handover = std::move(on_handover), on_dropped = std::move(on_dropped)] {
        for (;;) {
            pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake pipe is checked before accepting, so shutdown wins over waiting
            // connections.
            if (fds[1].revents) return;
            int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred cred{};
            socklen_t len = sizeof cred;
            // Only a launch by the same user may hand over.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
                ::close(fd);
                continue;
            }
            // A peer that stays silent for 2 seconds ends the read, so it cannot hold up later
            // launches for good. The peer closing its end is what normally marks the end of the
            // message.
            timeval tv{2, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string msg;
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0 && msg.size() <= max_message) msg.append(buf, n);
            ::close(fd);
            if (msg.size() > max_message) {
                if (on_dropped) on_dropped("larger than 64 KiB");
                continue;
            }
            Handover h;
            try {
                const auto j = nlohmann::json::parse(msg);
                h.args = j.at("args").get<std::vector<std::string>>();
                h.cwd = j.at("cwd").get<std::string>();
            } catch (...) {
                if (on_dropped) on_dropped("malformed");
                continue;
            }
            if (on_handover) on_handover(std::move(h));
        }
    });
}

// The thread is joined before the descriptors it polls are closed. The lock goes last: released
// earlier, a new primary could bind its socket and then have it unlinked here.
SingleInstance::~SingleInstance() {
    if (m_thread.joinable()) {
        if (::write(m_wake[1], "x", 1) < 0) {}
        m_thread.join();
    }
    for (int fd : {m_wake[0], m_wake[1], m_listen_fd})
        if (fd >= 0) ::close(fd);
    if (m_role == Role::primary && m_listen_fd >= 0) ::unlink(m_socket_path.c_str());
    if (m_lock_fd >= 0) ::close(m_lock_fd);
}

}  // namespace korvana::shell
