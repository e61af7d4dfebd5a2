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
    // When not empty, the URL's host name stands for exactly these addresses (IPv4 or IPv6 text), tried
    // in this order on the URL's port: no name is looked up, no proxy is used, and a connection to any
    // other address is refused. TLS still verifies the certificate against the URL's host name.
    std::vector<std::string> pinned_addresses;
    // When not empty, a PEM file of the only authorities trusted for HTTPS, in place of the system's:
    // lets a test stand up a peer whose certificate verifies. Verification itself is never off.
    std::string trusted_authorities_file;
};

enum class Flow { go_on, stop };

struct ResponseHandler {
    // Once, just before on_status: the final response's header fields in the order received (no
    // interim 1xx response's, no trailers), names in lower case, values as sent without the
    // surrounding white space.
    std::function<void(std::vector<Header> headers)> on_headers;
    // Once, before the first body chunk (or at the end for an empty body).
    std::function<Flow(long status)> on_status;
    // Each chunk as it arrives.
    std::function<Flow(std::string_view chunk)> on_body;
    // Optional. When the final status line arrived but the rest of the answer could not be read (headers
    // or body cut short, the time-out) before on_status ran, called once with that status just before
    // perform fails: for a caller to whom the status of a broken answer still says something.
    std::function<void(long status)> on_status_of_broken_answer;
};

enum class Outcome {
    completed,  // the whole response was read
    stopped,    // a handler returned Flow::stop
    cancelled,  // Request::cancelled returned true
};

// Fails with ErrorCode::unavailable and the client's own error text when the request cannot be built,
// sent, or read to its end (connection, TLS, time-out, a cut body). A header whose name is not an HTTP
// token, or whose value holds a control character other than tab, fails the call before anything is
// sent: such a header could otherwise smuggle further header lines onto the wire.
Result<Outcome> perform(const Request& request, const ResponseHandler& handler);

struct Response {
    long status = 0;
    std::string body;
    std::vector<Header> headers;  // as ResponseHandler::on_headers gives them
};

// True for a non-empty HTTP token (the characters a method or a header name may use).
bool is_http_token(std::string_view text);

// The whole answer in memory, for short bodies. A body longer than max_body fails the call.
Result<Response> fetch(const Request& request, std::size_t max_body);

}  // namespace korvana::net
