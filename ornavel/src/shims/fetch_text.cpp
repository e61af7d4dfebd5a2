/*
 * Works out where a URL points, decides whether a grant entry admits that place, and splices bound
 * secrets into text. parse_url_authority yields the scheme, host and port that
 * host_matches_grant_entry and secrets_may_travel judge, and substitute_secrets takes such a host
 * to pick its bindings. substitute_secrets itself looks only at the host, so whether the
 * connection may carry a secret has to be asked of secrets_may_travel separately. No function
 * keeps state between calls, and schemes, hosts and header names are compared ignoring ASCII case.
 */
#include "ornavel/src/shims/fetch_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <curl/curl.h>

namespace ornavel {
namespace {

// substitute_secrets builds its placeholders from this same text, so the quick test and the
// replacement agree. The '.' must stay last, because contains_secret_marker looks for it at p[n -
// 1].
constexpr std::string_view secret_marker = "{{secret.";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_eq_ignore_case_wide(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    std::size_t i = 0;
    // Host names are compared eight bytes at a time; only words that differ are folded byte by byte.
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x == y) continue;
        for (std::size_t k = 0; k < 8; ++k)
            if (lower(a[i + k]) != lower(b[i + k])) return false;
    }
    // Takes the 0 to 7 bytes left after the last full word: a 12-byte name is one word, then four
    // bytes here.
    for (; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<UrlAuthority> parse_url_authority(std::string_view url) {
    // Read the way the connection's libcurl reads it, so the grant check sees the host and port a
    // fetch would reach; a URL without a scheme is read as libcurl guesses it, but keeps no scheme.
    const bool has_scheme = url.find("://") != std::string_view::npos;
    // libcurl 7.88 takes the path's first segment as the host of "https:///path"; that URL names none.
    if (has_scheme && url.substr(url.find("://") + 3).starts_with('/')) return std::nullopt;
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle{curl_url(), curl_url_cleanup};
    if (!handle) return std::nullopt;
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    const std::string text{url};
    // Schemes this libcurl cannot fetch still parse, so their host can be judged too. Guessing is
    // allowed only without "://", and the guessed scheme is never copied to the result, so it
    // brings in neither a default port nor https treatment.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (has_scheme ? 0u : unsigned{CURLU_GUESS_SCHEME});
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string out{value};
        curl_free(value);
        return out;
    };
    UrlAuthority out;
    if (has_scheme) out.scheme = part(CURLUPART_SCHEME).value_or("");
    const auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return std::nullopt;
    out.host = ascii_lower(*host);
    // Queried without flags, libcurl reports a missing port as an error, not as the scheme's
    // default, so the defaults are filled in below. Other schemes leave the port unset.
    if (const auto port = part(CURLUPART_PORT)) {
        out.port = parse_port(*port);
    } else if (ascii_eq_ignore_case_wide(out.scheme, "http")) {
        out.port = 80;
    } else if (ascii_eq_ignore_case_wide(out.scheme, "https")) {
        out.port = 443;
    }
    return out;
}

bool host_matches_grant_entry(std::string_view entry, std::string_view host, std::optional<std::uint16_t> port) {
    const auto colon = entry.rfind(':');
    // An entry without a colon admits the host on every port, even when the URL's port is unknown.
    if (colon == std::string_view::npos) return ascii_eq_ignore_case_wide(entry, host);
    if (!ascii_eq_ignore_case_wide(entry.substr(0, colon), host)) return false;
    const auto entry_port = parse_port(entry.substr(colon + 1));
    // Both ports must be known: "example.test:443" does not admit a URL that has neither scheme
    // nor port.
    return entry_port && port && *entry_port == *port;
}

bool contains_secret_marker(std::string_view text) {
    const std::size_t n = secret_marker.size();
    if (text.size() < n) return false;
    if (text.size() == n) return text == secret_marker;
    // Filter on the first and ninth bytes ('{' and '.') before a full compare; memchr does the wide scan.
    const char* p = text.data();
    // One past the last place a marker can start, which keeps p[n - 1] inside the text: with 10
    // bytes and n = 9 only offsets 0 and 1 are tried.
    const char* end = text.data() + text.size() - n + 1;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, '{', static_cast<std::size_t>(end - p)));
        if (p == nullptr) return false;
        if (p[n - 1] == '.' && std::memcmp(p, secret_marker.data(), n) == 0) return true;
        ++p;
    }
    return false;
}

std::string percent_encode_secret(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // The bytes must be unsigned, or 0x80 and above could turn into negative indexes into hex. '/'
    // is 0x2F and gives hex[2] and hex[15], so "%2F".
    for (unsigned char c : value) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string substitute_secrets(std::string_view text, std::string_view host, std::span<const SecretBinding> secrets,
                               SecretForm form) {
    std::string out{text};
    if (!contains_secret_marker(text)) return out;
    for (const SecretBinding& b : secrets) {
        if (!ascii_eq_ignore_case_wide(b.host, host)) continue;
        const std::string placeholder = std::string{secret_marker} + b.name + "}}";
        const std::string replacement = form == SecretForm::percent_encoded ? percent_encode_secret(b.value) : b.value;
        std::string next;
        std::size_t from = 0;
        bool any = false;
        // The search runs over out while the result grows in next, so a value that contains its
        // own placeholder is not expanded again and the loop ends.
        for (std::size_t at; (at = out.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
            next.append(out, from, at - from);
            next += replacement;
            any = true;
        }
        if (!any) continue;
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

bool is_loopback_address(const IpAddress& address) {
    if (address.family == IpAddress::Family::V4) return address.bytes[0] == 127;
    static constexpr std::array<std::uint8_t, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == v6_loopback;
}

bool secrets_may_travel(const UrlAuthority& authority, std::span<const IpAddress> pinned) {
    if (ascii_eq_ignore_case_wide(authority.scheme, "https")) return true;
    // all_of is true for an empty range, so without the empty check plain http with nothing pinned
    // would pass.
    return !pinned.empty() && std::all_of(pinned.begin(), pinned.end(), is_loopback_address);
}

bool is_host_owned_header(std::string_view name) {
    if (name.starts_with(':')) return true;
    for (const std::string_view owned : {"host", "connection", "content-length", "transfer-encoding"})
        if (ascii_eq_ignore_case_wide(name, owned)) return true;
    return false;
}

}  // namespace ornavel
