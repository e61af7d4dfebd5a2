#pragma once
// Connections made by a program of another local user, for tests of who a loopback server answers.
// The test runs as root (as in CI) and forks a child that drops to that user before it makes its socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvana::testing {

// The user a test plays another local user with: the traditional "nobody".
inline constexpr uid_t other_uid = 65534;

// Whether this process can make a program of another user (it must be root).
inline bool can_act_as_other_user() { return ::geteuid() == 0; }

struct OtherUserAnswer {
    bool ran = false;  // the child dropped to the user and connected
    int status = 0;    // the HTTP status it read, 0 when none (or it did not wait for one)
    std::string text;  // all it read
};

// A child running as `uid` connects to 127.0.0.1:`port` and sends `request`; then it reads the whole
// answer, or with `close_at_once` closes its socket at once, leaving the kernel an orphan to finish
// the connection. Returns when the child has ended.
inline OtherUserAnswer request_as(uid_t uid, int port, std::string_view request, bool close_at_once = false) {
    OtherUserAnswer answer;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return answer;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return answer;
    }
    if (pid == 0) {
        // Only system calls from here: the parent has other threads.
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) ::_exit(4);
            sent += static_cast<std::size_t>(n);
        }
        if (close_at_once) ::_exit(0);  // the socket closes with the process
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            if (::write(out[1], buf, static_cast<std::size_t>(n)) != n) ::_exit(5);
        ::_exit(0);
    }
    ::close(out[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    answer.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (answer.text.starts_with("HTTP/1.1 ") && answer.text.size() >= 12)
        answer.status = std::atoi(answer.text.substr(9, 3).c_str());
    return answer;
}

// A GET of `target` as the browser would send it.
inline std::string get_request(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

}  // namespace korvana::testing
