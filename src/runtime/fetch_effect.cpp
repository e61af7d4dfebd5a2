/*
 * Performs one HTTP request over a given list of addresses and turns the result into a response or
 * a typed error. The URL, the pinned list and the method are checked first, so a refusal there
 * costs no connection. The transfer then runs through callbacks that fill a response local to the
 * call, dropping unprintable headers and stopping before the body exceeds its limit. Failure texts
 * from the client pass through a filter that cuts the URL out before they are returned.
 */
#include "runtime/fetch_effect.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/utf8.h"
#include "ornavel/src/runtime/grant.h"

namespace korvana {
namespace {

using fetch_errors::BadRequest;
using fetch_errors::Network;
using fetch_errors::TooLarge;

constexpr std::chrono::milliseconds fetch_timeout{30'000};

// Only values of plain printable ASCII (and tab) reach the guest as text.
bool is_plain_value(std::string_view value) {
    // Reading the bytes as unsigned makes those from 0x80 up compare as large values and fail the
    // test, whatever the signedness of char. An empty value passes.
    for (const unsigned char c : value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    return true;
}

}  // namespace

fetch_errors::Network fetch_error_text(std::string_view client_error, std::string_view url) {
    std::string text(client_error);
    // An empty search text is found at every position and erases nothing, so without this return
    // the loop below would never end.
    if (url.empty()) return {std::move(text)};
    for (std::size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
        // The search resumes at the same position because the rest of the text has moved left into
        // the gap.
        text.erase(at, url.size());
    }
    return {std::move(text)};
}

std::expected<ornavel::FetchResponse, FetchError> blocking_fetch(const ornavel::FetchRequest& request,
                                                                  std::uint64_t limit,
                                                                  std::span<const ornavel::IpAddress> pinned,
                                                                  const std::function<bool()>& cancelled) {
    const std::string_view url = request.url;
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        return std::unexpected(BadRequest{"only http(s) URLs"});
    }

    // The authority ends at the first slash, question mark or hash: "h:8080/a?b" gives "h:8080".
    // With none of them, the whole rest is the authority.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information and bracketed IPv6 literals are refused: both let a URL name one host to a
    // reader and another to the connection.
    if (authority.find_first_of("@[]") != std::string_view::npos) {
        return std::unexpected(BadRequest{"URL authority not allowed"});
    }
    std::string_view host = authority;
    std::optional<std::uint16_t> port;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = ornavel::parse_port(authority.substr(colon + 1));
        if (!port) return std::unexpected(BadRequest{"bad port"});
    }
    if (host.empty()) return std::unexpected(BadRequest{"no host in URL"});
    const std::string lower_host = net::ascii_lower(host);
    // The message names only the host, never the full URL.
    if (pinned.empty()) return std::unexpected(Network{fmt::format("{}: no pinned address", lower_host)});

    net::Request http;
    http.timeout = fetch_timeout;
    http.cancelled = cancelled;
    http.pinned_addresses.reserve(pinned.size());
    for (const auto& address : pinned) http.pinned_addresses.push_back(address.to_string());

    // A method with a space or line break in it could alter the request line, so only token
    // characters pass.
    if (!net::is_http_token(request.method)) {
        return std::unexpected(BadRequest{fmt::format("bad method {}", request.method)});
    }
    http.method = request.method;
    // The grant read "+8080" or "0080" as a port; libcurl would refuse the first, so it gets the
    // authority rebuilt with the port in plain decimal (path, query and fragment as written).
    const std::size_t scheme_length = url.size() - rest.size();
    http.url = port ? fmt::format("{}{}:{}{}", url.substr(0, scheme_length), host, *port,
                                  rest.substr(authority.size()))
                    : request.url;
    http.headers.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) http.headers.push_back({name, value});
    if (!request.body.empty()) http.body = std::string(request.body.begin(), request.body.end());

    ornavel::FetchResponse response;
    bool too_large = false;
    net::ResponseHandler handler;
    handler.on_headers = [&](std::vector<net::Header> headers) {
        for (auto& h : headers) {
            // A header with an unprintable value is dropped whole, and the fetch still succeeds.
            if (is_plain_value(h.value)) response.headers.emplace_back(std::move(h.name), std::move(h.value));
        }
    };
    handler.on_status = [&](long status) {
        response.status = static_cast<std::uint16_t>(status);
        return net::Flow::go_on;
    };
    handler.on_body = [&](std::string_view chunk) {
        // Never hold more than the limit: the chunk that would pass it ends the read.
        if (chunk.size() > limit - response.body.size()) {
            too_large = true;
            return net::Flow::stop;
        }
        response.body.insert(response.body.end(), chunk.begin(), chunk.end());
        return net::Flow::go_on;
    };
    const auto outcome = net::perform(http, handler);
    if (!outcome) {
        // The rebuilt URL and the guest's own spelling can differ in the port, so both are removed
        // from the text.
        auto error = fetch_error_text(outcome.error().message, http.url);
        return std::unexpected(fetch_error_text(error.message, request.url));
    }
    if (*outcome == net::Outcome::cancelled) return std::unexpected(Network{"fetch cancelled"});
    // The flag tells a body cut off at the limit from a complete one; without it the partial body
    // would be returned as a success.
    if (too_large) return std::unexpected(TooLarge{limit});
    return response;
}

}  // namespace korvana
