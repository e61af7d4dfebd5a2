#pragma once
// The HTTP request of one guest fetch made on this machine. The sandbox has already checked the
// request against the grant and spliced the secrets in; this makes sure it can reach only the
// addresses its host was pinned to when the step began: plain http and https with a simple authority,
// no name lookup, no redirect, 30 seconds at most, and a response body no larger than the limit.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <variant>

#include "ornavel/src/runtime/resolver.h"
#include "ornavel/src/shims/envelope.h"

namespace korvana {

namespace fetch_errors {
// Refused before any connection: the URL or the method.
struct BadRequest {
    std::string message;
    bool operator==(const BadRequest&) const = default;
};
// No pinned address, client set-up, sending, or reading the response. Never carries the URL.
struct Network {
    std::string message;
    bool operator==(const Network&) const = default;
};
// The response body was longer than the limit.
struct TooLarge {
    std::uint64_t limit = 0;
    bool operator==(const TooLarge&) const = default;
};
}  // namespace fetch_errors

using FetchError = std::variant<fetch_errors::BadRequest, fetch_errors::Network, fetch_errors::TooLarge>;

// Blocks the calling (cast) thread until the body is read, the 30-second time-out strikes or
// `cancelled` (polled every few milliseconds while the transfer waits; may be empty) says yes, which
// ends it as Network "fetch cancelled". Any status, 4xx and 5xx included, is a success. The answer's
// `glint` is always absent: nothing here prices a fetch.
std::expected<ornavel::FetchResponse, FetchError> blocking_fetch(const ornavel::FetchRequest& request,
                                                                  std::uint64_t limit,
                                                                  std::span<const ornavel::IpAddress> pinned,
                                                                  const std::function<bool()>& cancelled = {});

// The HTTP client's error description with the request URL taken out of it (the URL may carry
// spliced secrets).
fetch_errors::Network fetch_error_text(std::string_view client_error, std::string_view url);

}  // namespace korvana
