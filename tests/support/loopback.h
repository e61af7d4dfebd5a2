#pragma once
// Loopback sockets for tests that play a network peer by hand: a listener on a chosen address, the
// reading of one HTTP request, and writing all of a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace korvana::testing {

struct Listener {
    int fd = -1;
    int port = 0;  // the port bound, chosen by the system when 0 was asked for
    bool ok = false;
};

// A listening TCP socket on an IPv4 `address` (any of 127.0.0.0/8). Several listeners may share a
// port on different addresses.
inline Listener listen_on(const char* address = "127.0.0.1", int port = 0, int backlog = 8) {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return l;
    const int on = 1;
    ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return l;
    l.ok = ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l.fd, backlog) == 0;
    socklen_t len = sizeof addr;
    if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) l.port = ntohs(addr.sin_port);
    return l;
}

// A connected socket to 127.0.0.1:`port`, -1 when nothing accepts there.
inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a socket asking for address and port reuse could bind 127.0.0.1:`port` now.
inline bool could_bind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
}

// One request as the client put it on the wire: the head, then as many body bytes as its
// Content-Length says (none without one). Stops early when the client closes.
inline std::string read_http_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || data.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
            std::size_t length = 0;
            const std::size_t cl = data.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) length = std::stoul(data.substr(cl + 16));
            want = end + 4 + length;
        }
    }
    return data;
}

// Writes all of `text` unless the peer goes away.
inline void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace korvana::testing
