#pragma once
// Loopback sockets for tests that play a network peer by hand: a listener on a chosen address, the
// reading of one HTTP request, and writing all of a reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvana::testing {

struct Listener {
    int fd = -1;
    int port = 0;  // the port bound, chosen by the system when 0 was asked for
    bool ok = false;
};

// A TCP socket bound on an IPv4 `address` (any of 127.0.0.0/8), not listened on; with `reuse`, sockets
// on other addresses may share its port. `ok` once bound.
inline Listener bind_on(const char* address, int port, bool reuse) {
    Listener l;
    l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return l;
    if (reuse) {
        const int on = 1;
        ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return l;
    l.ok = ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) l.port = ntohs(addr.sin_port);
    return l;
}

// A listening TCP socket on an IPv4 `address` (any of 127.0.0.0/8). Several listeners may share a
// port on different addresses.
inline Listener listen_on(const char* address = "127.0.0.1", int port = 0, int backlog = 8) {
    Listener l = bind_on(address, port, true);
    l.ok = l.ok && ::listen(l.fd, backlog) == 0;
    return l;
}

// A port of 127.0.0.1 that refuses every connection for as long as this lives: bound, so that no
// other program can take it meanwhile (a port closed again may be anyone's by the time it is
// used), and never listened on. Bound without address reuse, which would let another socket bind
// the same port.
class RefusingPort {
public:
    RefusingPort() {
        const Listener l = bind_on("127.0.0.1", 0, false);
        m_fd = l.fd;
        m_port = l.ok ? l.port : 0;
    }
    ~RefusingPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return m_port; }  // 0 when none could be bound

private:
    int m_fd = -1;
    int m_port = 0;
};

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

// Writes all of `text` unless the peer goes away; false when it did.
inline bool send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Silent until the client closes its end (readable with nothing to read), or `stop` turns true.
inline void wait_for_close(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 20) <= 0) continue;
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) break;
    }
}

// One request sent exactly as given (method and target untouched by any client library) and the
// whole answer read: its status (0 when nothing answered) and body.
struct RawAnswer {
    int status = 0;
    std::string body;
    std::string text;  // all of it, head included
};
inline RawAnswer raw_request(int port, std::string_view method, std::string_view target) {
    RawAnswer a;
    const int fd = connect_to(port);
    if (fd < 0) return a;
    std::string request{method};
    request += ' ';
    request += target;
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (send_all(fd, request)) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) a.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (a.text.starts_with("HTTP/1.1 ") && a.text.size() >= 12) a.status = std::atoi(a.text.substr(9, 3).c_str());
    if (const auto end = a.text.find("\r\n\r\n"); end != std::string::npos) a.body = a.text.substr(end + 4);
    return a;
}

// A hand-played peer on a loopback port of its own (or on `address`, "0.0.0.0" for every address of
// the machine): each connection, one after another, goes to `serve(fd, stop)` on the peer's thread
// and is closed after it; `stop` turns true as the peer is destroyed.
class LoopbackPeer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit LoopbackPeer(Serve serve, const char* address = "127.0.0.1") : m_serve(std::move(serve)) {
        m_listener = listen_on(address);
        if (m_listener.ok) m_thread = std::thread([this] { accept_loop(); });
    }
    ~LoopbackPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener.fd >= 0) ::close(m_listener.fd);
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    bool ok() const { return m_listener.ok; }
    int port() const { return m_listener.port; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_listener.port); }

private:
    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_listener.fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            m_serve(fd, m_stop);
            ::close(fd);
        }
    }
    Serve m_serve;
    Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A peer that goes on and on: each connection gets `head` after its request, then `chunk` again and
// again until the client lets go, `limit` bytes of chunks are out (then it closes) or the peer is
// destroyed. Counts the bytes of chunks it got out.
class EndlessPeer {
public:
    EndlessPeer(std::string head, std::string chunk, std::uint64_t limit)
        : m_head(std::move(head)), m_chunk(std::move(chunk)), m_limit(limit),
          m_peer([this](int fd, const std::atomic<bool>& stop) {
              (void)read_http_request(fd);
              if (!send_all(fd, m_head)) return;
              for (std::uint64_t out = 0; !stop && out < m_limit && send_all(fd, m_chunk); out += m_chunk.size())
                  m_sent += m_chunk.size();
          }) {}
    bool ok() const { return m_peer.ok(); }
    std::string base_url() const { return m_peer.base_url(); }
    std::uint64_t sent() const { return m_sent.load(); }

private:
    std::string m_head;
    std::string m_chunk;
    std::uint64_t m_limit;
    std::atomic<std::uint64_t> m_sent{0};
    LoopbackPeer m_peer;  // last: its thread stops before the members it reads go
};

// A peer that answers each connection with `reply` after its request, then closes, or with `hold`
// keeps the connection open and silent until the client lets go or the peer is destroyed.
class ScriptedPeer {
public:
    ScriptedPeer(std::string reply, bool hold)
        : m_reply(std::move(reply)), m_hold(hold), m_peer([this](int fd, const std::atomic<bool>& stop) {
              (void)read_http_request(fd);
              if (!send_all(fd, m_reply) || !m_hold) return;
              wait_for_close(fd, stop);
          }) {}
    bool ok() const { return m_peer.ok(); }
    std::string base_url() const { return m_peer.base_url(); }

private:
    std::string m_reply;
    bool m_hold;
    LoopbackPeer m_peer;  // last: its thread stops before the members it reads go
};

// Local programs that trickle a request a byte at a time, each byte well inside any per-read limit,
// for as long as the server lets them: a slow-loris attack on the port.
class SlowClients {
public:
    SlowClients(int port, int count, std::chrono::milliseconds every,
                std::chrono::milliseconds for_at_most = std::chrono::seconds{30}) {
        for (int i = 0; i < count; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) continue;
            m_fds.push_back(fd);
            m_cut_after.push_back(std::nullopt);
        }
        m_thread = std::thread([this, every, for_at_most] { trickle(every, for_at_most); });
    }
    ~SlowClients() { stop(); }
    // Stops sending and closes every connection.
    void stop() {
        {
            std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;
    std::size_t connected() const { return m_cut_after.size(); }
    // Waits until the server has cut every one of them, or `limit` passes; how long each lasted.
    std::vector<std::optional<std::chrono::milliseconds>> wait_cut(std::chrono::milliseconds limit) {
        std::unique_lock lock{m_mutex};
        m_changed.wait_for(lock, limit, [&] {
            return std::all_of(m_cut_after.begin(), m_cut_after.end(), [](auto& c) { return c.has_value(); });
        });
        return m_cut_after;
    }

private:
    void trickle(std::chrono::milliseconds every, std::chrono::milliseconds for_at_most) {
        static constexpr std::string_view request = "GET /cb?state=s HTTP/1.1\r\nX-Padding: "
                                                    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
        const auto start = std::chrono::steady_clock::now();
        std::unique_lock lock{m_mutex};
        // After `for_at_most` they give up and close, so a server that waits for them ends in the end.
        for (std::size_t sent = 0; !m_stop && std::chrono::steady_clock::now() - start < for_at_most; ++sent) {
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_cut_after[i]) continue;
                const char byte = request[std::min(sent, request.size() - 1)];
                // A failed send or a readable socket (an answer or the server's close) ends this one.
                pollfd p{m_fds[i], POLLIN, 0};
                if (::send(m_fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1 || ::poll(&p, 1, 0) > 0)
                    m_cut_after[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
            }
            m_changed.notify_all();
            m_changed.wait_for(lock, every, [&] { return m_stop; });
        }
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }
    std::vector<int> m_fds;
    std::vector<std::optional<std::chrono::milliseconds>> m_cut_after;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace korvana::testing
