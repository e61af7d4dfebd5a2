#pragma once
// A one-shot HTTP server on the IPv4 loopback interface for a browser's redirect back to us. Every
// local user can reach the port, so only connections whose other end is a socket still held by a
// program of our own (effective) user are served, as the kernel's socket diagnostics tell; any other
// is answered 403 with an empty body at once, before its request is read, and the wait goes on. Of
// ours, the first request the caller's test accepts is answered with a fixed page and its target kept
// for the waiting caller; every other request gets 404 with an empty body. Every answer carries
// `Cache-Control: no-store` and `Referrer-Policy: no-referrer`: the target may hold a secret.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvana::net {

struct LoopbackPage {
    std::string content_type;
    std::string body;
};

// Whether a request is the awaited one, from its method and raw target (path and query exactly as
// sent). Called on the server's thread, for each request until one is accepted.
using LoopbackAccept = std::function<bool(std::string_view method, std::string_view target)>;

// Told who a refused connection came from: "uid {n}", "a socket its program had already closed" or
// "an owner that could not be read ({reason})". Called on the server's thread.
using LoopbackRefused = std::function<void(std::string_view who)>;

class LoopbackServer {
public:
    // Binds 127.0.0.1 on a port the system picks (never shared through SO_REUSEPORT) and serves on a
    // thread of its own. Each connection has `request_timeout` from its accept for its whole request
    // and answer, then it is closed; a slow or silent one holds up no other.
    static Result<std::unique_ptr<LoopbackServer>> start(LoopbackAccept accept, LoopbackPage page,
                                                         std::chrono::milliseconds request_timeout = std::chrono::seconds{5},
                                                         LoopbackRefused on_refused = {});
    ~LoopbackServer();  // stops listening, closes every connection and joins the server's thread, at once
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const;
    // The raw target (path and query exactly as sent) of the first accepted request; none when the
    // deadline passes first; an error when the server stopped serving.
    Result<std::optional<std::string>> wait_for_callback(std::chrono::steady_clock::time_point deadline);

    struct Impl;

private:
    explicit LoopbackServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace korvana::net
