/*
 * Finds one key's value in the query of a raw request target and decodes it. query_value scans the
 * slice from query_of to its end and passes only the winning value to percent_decode_value, so an
 * escaped "%26" cannot split a pair. Until that last step everything is a view into the caller's
 * target.
 */
#include "net/query.h"

#include "net/utf8.h"

namespace korvana::net {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string_view query_of(std::string_view target) {
    const auto first = target.find('?');
    if (first == std::string_view::npos) return {};
    const auto rest = target.substr(first + 1);
    // Without a second "?" find gives npos, and substr then takes the whole rest.
    return rest.substr(0, rest.find('?'));
}

std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    std::optional<std::string_view> found;
    std::string_view query = query_of(target);
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (const auto eq = pair.find('='); eq != std::string_view::npos && pair.substr(0, eq) == key)
            found = pair.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    if (!found) return std::nullopt;
    return percent_decode_value(*found);
}

std::string percent_decode_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Both digits must exist: in "%4" 0 + 2 is not below 2, so the percent is kept.
        if (value[i] == '%' && i + 2 < value.size()) {
            const int hi = hex_digit(value[i + 1]);
            const int lo = hex_digit(value[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        bytes.push_back(value[i]);
    }
    // Repair waits for all bytes, since "%C3%A9" forms one character only once both escapes are
    // decoded.
    return to_valid_utf8(bytes);
}

}  // namespace korvana::net
