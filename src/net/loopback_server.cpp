#include "net/loopback_server.h"

#include "net/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvana::net {

namespace {

using Clock = std::chrono::steady_clock;

// A request head larger than this is refused: the callback's is a few hundred bytes.
constexpr std::size_t max_head_bytes = 16 * 1024;
// Connections served at once. More wait in the listen queue in the order they came, so a flood of
// idle ones delays the browser's by at most their deadlines, never for good.
constexpr std::size_t max_connections = 64;
constexpr int listen_backlog = 128;

bool is_token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view{"!#$%&'*+-.^_`|~"}.find(static_cast<char>(c)) != std::string_view::npos;
}

struct RequestLine {
    std::string_view method, target;
};

// "METHOD SP target SP HTTP/1.x" in origin form. A target with a second "?" is refused too: its
// query would not end where the callback's reader ends it.
std::optional<RequestLine> parse_request_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    const auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    const RequestLine r{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
    const auto version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(),
                                         [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    if (!r.target.starts_with('/')) return std::nullopt;
    for (char c : r.target)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f) return std::nullopt;
    const auto q = r.target.find('?');
    if (q != std::string_view::npos && r.target.find('?', q + 1) != std::string_view::npos) return std::nullopt;
    return r;
}

std::string answer_text(int status, std::string_view reason, const LoopbackPage* page) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason} + "\r\n";
    if (page != nullptr) text += "Content-Type: " + page->content_type + "\r\n";
    text += "Content-Length: " + std::to_string(page != nullptr ? page->body.size() : 0) + "\r\n";
    text += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    if (page != nullptr) text += page->body;
    return text;
}

}  // namespace

struct LoopbackServer::Impl {
    // An owned descriptor, closed once.
    class Fd {
    public:
        explicit Fd(int fd = -1) : m_fd{fd} {}
        ~Fd() { reset(); }
        Fd(Fd&& other) noexcept : m_fd{std::exchange(other.m_fd, -1)} {}
        Fd& operator=(Fd&& other) noexcept {
            if (this != &other) {
                reset();
                m_fd = std::exchange(other.m_fd, -1);
            }
            return *this;
        }
        int get() const { return m_fd; }
        void reset() {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = -1;
        }

    private:
        int m_fd;
    };

    // One accepted connection: its request is read, answered and the connection closed before one
    // deadline set at its accept, whatever the peer sends or withholds.
    struct Connection {
        Fd fd;
        Clock::time_point deadline;
        std::string head;     // what came so far, while reading
        std::string answer;   // once the head is complete
        std::size_t sent = 0;
        bool answered = false;  // all of the answer is out; the peer's rest is read and dropped
    };

    LoopbackAccept accept;
    LoopbackPage page;
    uid_t owner = 0;  // the only user whose programs are served
    LoopbackRefused on_refused;
    std::chrono::milliseconds request_timeout{};
    Fd listener;
    Fd wake;  // an eventfd: written once to stop the loop
    std::thread thread;
    int port = -1;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> target;  // the first callback's, once it came
    bool serving_ended = false;

    // The one serving thread: every connection is read and written without blocking, so none can
    // hold another back, and the loop ends at the stop however many are open.
    void run() {
        std::list<Connection> connections;
        Clock::time_point accept_paused_until{};
        std::vector<pollfd> polled;
        std::vector<Connection*> polled_connections;
        for (;;) {
            const auto now = Clock::now();
            for (auto it = connections.begin(); it != connections.end();)
                it = now >= it->deadline ? connections.erase(it) : std::next(it);

            polled.clear();
            polled_connections.clear();
            polled.push_back({wake.get(), POLLIN, 0});
            const bool accepting = connections.size() < max_connections && now >= accept_paused_until;
            if (accepting) polled.push_back({listener.get(), POLLIN, 0});
            auto next = accepting ? Clock::time_point::max() : accept_paused_until;
            for (auto& c : connections) {
                const bool writing = !c.answer.empty() && !c.answered;
                polled.push_back({c.fd.get(), static_cast<short>(writing ? POLLOUT : POLLIN), 0});
                polled_connections.push_back(&c);
                next = std::min(next, c.deadline);
            }
            int timeout_ms = -1;
            if (next != Clock::time_point::max())
                timeout_ms = static_cast<int>(
                    std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
            if (::poll(polled.data(), polled.size(), timeout_ms) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (polled[0].revents != 0) break;  // stopped
            std::size_t first_connection = 1;
            if (accepting) {
                first_connection = 2;
                if (polled[1].revents != 0) accept_pending(connections, accept_paused_until);
            }
            for (std::size_t i = first_connection; i < polled.size(); ++i)
                if (polled[i].revents != 0) serve(*polled_connections[i - first_connection]);
            connections.remove_if([](const Connection& c) { return c.fd.get() < 0; });
        }
        {
            std::lock_guard lock{mutex};
            serving_ended = true;
        }
        changed.notify_all();
    }

    void accept_pending(std::list<Connection>& connections, Clock::time_point& paused_until) {
        while (connections.size() < max_connections) {
            const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection& c = connections.emplace_back(Connection{Fd{fd}, Clock::now() + request_timeout, {}, {}, 0, false});
                if (auto who = stranger(fd)) {
                    c.answer = answer_text(403, "Forbidden", nullptr);
                    if (on_refused) on_refused(*who);
                }
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: the queue stays readable, so wait a moment rather than spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK) paused_until = Clock::now() + std::chrono::milliseconds{100};
            return;
        }
    }

    // Who the peer is when it is not a program of our own user, or none. Asked at the accept, while a
    // browser still holds its end; a peer that already let go is no one we can vouch for.
    std::optional<std::string> stranger(int fd) const {
        auto peer = tcp_peer_owner(fd);
        if (!peer) return "an owner that could not be read (" + peer.error().message + ")";
        if (!peer->held) return std::string{"a socket its program had already closed"};
        if (peer->uid != owner) return "uid " + std::to_string(peer->uid);
        return std::nullopt;
    }

    // Moves one connection on by what its socket allows now; a finished or failed one is closed.
    void serve(Connection& c) {
        if (!c.answer.empty() && !c.answered) {
            while (c.sent < c.answer.size()) {
                const ssize_t n = ::send(c.fd.get(), c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
                c.fd.reset();
                return;
            }
            // Closing with unread bytes would reset the connection and could cost the peer our
            // answer: say we are done and drop what it still sends until it closes or time is up.
            ::shutdown(c.fd.get(), SHUT_WR);
            c.answered = true;
            return;
        }
        char buf[4096];
        // A bounded share per wake-up: a peer that never stops sending must not starve the others.
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
            if (n == 0) {
                c.fd.reset();
                return;
            }
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) c.fd.reset();
                return;
            }
            if (c.answered) continue;
            c.head.append(buf, static_cast<std::size_t>(n));
            if (take_head(c)) return serve(c);  // try the answer at once
        }
    }

    // Whether the head is complete (or refused), with the answer then set.
    bool take_head(Connection& c) {
        auto end = c.head.find("\r\n\r\n");
        if (end == std::string::npos) end = c.head.find("\n\n");
        if (std::min(end, c.head.size()) > max_head_bytes) {
            c.answer = answer_text(431, "Request Header Fields Too Large", nullptr);
            return true;
        }
        if (end == std::string::npos) return false;
        const std::string_view head{c.head};
        const auto line = parse_request_line(head.substr(0, head.find('\n')));
        if (!line) {
            c.answer = answer_text(400, "Bad Request", nullptr);
            return true;
        }
        bool is_callback = false;
        {
            std::lock_guard lock{mutex};
            // The target exactly as the request line sent it: nothing is decoded, "+" stays "+".
            if (!target && accept(line->method, line->target)) {
                target = std::string{line->target};
                is_callback = true;
            }
        }
        if (is_callback) changed.notify_all();
        // A later callback too gets 404: only the first is served.
        c.answer = is_callback ? answer_text(200, "OK", &page) : answer_text(404, "Not Found", nullptr);
        c.head.clear();
        return true;
    }

    void stop() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake.get(), &one, sizeof one);
            thread.join();
        }
        listener.reset();
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : m_impl{std::move(impl)} {}

LoopbackServer::~LoopbackServer() { m_impl->stop(); }

int LoopbackServer::port() const { return m_impl->port; }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(LoopbackAccept accept, LoopbackPage page,
                                                              std::chrono::milliseconds request_timeout,
                                                              LoopbackRefused on_refused) {
    auto impl = std::make_unique<Impl>();
    impl->accept = std::move(accept);
    impl->page = std::move(page);
    impl->request_timeout = request_timeout;
    impl->owner = ::geteuid();
    impl->on_refused = std::move(on_refused);

    // No SO_REUSEADDR or SO_REUSEPORT: another program of the user must not bind the same port and
    // receive the callback.
    impl->listener = Impl::Fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl->listener.get() < 0 || ::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listener.get(), listen_backlog) != 0 ||
        ::getsockname(impl->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return make_error(ErrorCode::unavailable, "could not bind a loopback port on 127.0.0.1");
    impl->port = ntohs(addr.sin_port);
    impl->wake = Impl::Fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (impl->wake.get() < 0) return make_error(ErrorCode::unavailable, "could not start the loopback server");

    // The socket listens already, so a stop right after this still finds the loop's wake-up.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

Result<std::optional<std::string>> LoopbackServer::wait_for_callback(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock{m_impl->mutex};
    m_impl->changed.wait_until(lock, deadline, [&] { return m_impl->target || m_impl->serving_ended; });
    if (m_impl->target) return m_impl->target;
    if (m_impl->serving_ended) return make_error(ErrorCode::unavailable, "the loopback server stopped serving");
    return std::optional<std::string>{};
}

}  // namespace korvana::net
