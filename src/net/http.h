#pragma once
// The one HTTP client of the application. Every call builds its own handle with its own whole-request
// time-out, sends its headers in the order given, never follows a redirect and always verifies HTTPS
// peers. The body arrives in chunks as the socket delivers them.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvana::net {

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;      // sent in this order, after none of our own
    std::optional<std::string> body;  // sent as is; give the content type among the headers
    std::chrono::milliseconds timeout{30'000};  // the whole exchange, body included
    // Polled while the transfer waits on the socket (at least every few milliseconds); returning true
    // aborts the transfer at once.
    std::function<bool()> cancelled;
};

enum class Flow { go_on, stop };

struct ResponseHandler {
    // Once, before the first body chunk (or at the end for an empty body).
    std::function<Flow(long status)> on_status;
    // Each chunk as it arrives.
    std::function<Flow(std::string_view chunk)> on_body;
};

enum class Outcome {
    completed,  // the whole response was read
    stopped,    // a handler returned Flow::stop
    cancelled,  // Request::cancelled returned true
};

// Fails with ErrorCode::unavailable and the client's own error text when the request cannot be built,
// sent, or read to its end (connection, TLS, time-out, a cut body).
Result<Outcome> perform(const Request& request, const ResponseHandler& handler);

struct Response {
    long status = 0;
    std::string body;
};

// The whole answer in memory, for short bodies. A body longer than max_body fails the call.
Result<Response> fetch(const Request& request, std::size_t max_body);

}  // namespace korvana::net
