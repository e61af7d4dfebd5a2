#include "net/loopback_server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace korvana::net {

struct LoopbackServer::Impl {
    LoopbackAccept accept;
    LoopbackPage page;
    httplib::Server server;
    std::thread thread;
    int port = -1;

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> target;  // the first callback's, once it came
    bool serving_ended = false;

    httplib::Server::HandlerResponse answer(const httplib::Request& req, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("Referrer-Policy", "no-referrer");
        bool is_callback = false;
        {
            std::lock_guard lock{mutex};
            // req.target is the request line's own text: req.path and req.params decode it and
            // turn "+" into a blank, which would change a token.
            if (!target && accept(req.method, req.target)) {
                target = req.target;
                is_callback = true;
            }
        }
        if (is_callback) {
            res.status = 200;
            res.set_content(page.body, page.content_type);
            changed.notify_all();
        } else {
            res.status = 404;  // a later callback too: only the first is served
        }
        return httplib::Server::HandlerResponse::Handled;
    }

    void stop() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : m_impl{std::move(impl)} {}

LoopbackServer::~LoopbackServer() { m_impl->stop(); }

int LoopbackServer::port() const { return m_impl->port; }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(LoopbackAccept accept, LoopbackPage page,
                                                              std::chrono::milliseconds io_timeout) {
    auto impl = std::make_unique<Impl>();
    impl->accept = std::move(accept);
    impl->page = std::move(page);
    auto& server = impl->server;
    // The library's default sets SO_REUSEPORT, which would let another program of the user bind the
    // same port and receive the callback.
    server.set_socket_options([](socket_t) {});
    server.set_keep_alive_max_count(1);
    server.set_read_timeout(io_timeout);
    server.set_write_timeout(io_timeout);
    Impl* raw = impl.get();
    server.set_pre_routing_handler(
        [raw](const httplib::Request& req, httplib::Response& res) { return raw->answer(req, res); });

    impl->port = server.bind_to_any_port("127.0.0.1");
    if (impl->port < 0) return make_error(ErrorCode::unavailable, "could not bind a loopback port on 127.0.0.1");
    impl->thread = std::thread([raw] {
        raw->server.listen_after_bind();
        {
            std::lock_guard lock{raw->mutex};
            raw->serving_ended = true;
        }
        raw->changed.notify_all();
    });
    // stop() reaches only a server already in its accept loop; a stop before it would leave the loop
    // running forever.
    for (;;) {
        {
            std::lock_guard lock{raw->mutex};
            if (raw->serving_ended) break;
        }
        if (server.is_running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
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
