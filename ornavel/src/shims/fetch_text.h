#pragma once
// The text routines a fetch relies on: where a URL points, whether a grant entry admits it, and splicing
// bound secrets into the outgoing request.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ornavel/src/runtime/grant.h"

namespace ornavel {

struct UrlAuthority {
    std::string scheme;  // as written; empty when the URL has no "://"
    std::string host;    // ASCII lower case, never empty
    std::optional<std::uint16_t> port;
};

std::optional<UrlAuthority> parse_url_authority(std::string_view url);

bool host_matches_grant_entry(std::string_view entry, std::string_view host, std::optional<std::uint16_t> port);

// ASCII case-insensitive equality of two strings of the same length (false when the lengths differ).
bool ascii_eq_ignore_case_wide(std::string_view a, std::string_view b);

// True when the text holds "{{secret.": the cheap test every URL and header value goes through.
bool contains_secret_marker(std::string_view text);

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode_secret(std::string_view value);

enum class SecretForm : std::uint8_t { percent_encoded, raw };

// Replaces "{{secret.NAME}}" by the value of each binding for `host`, in grant order; placeholders no
// binding for this host names stay as written.
std::string substitute_secrets(std::string_view text, std::string_view host, std::span<const SecretBinding> secrets,
                               SecretForm form);

// A bound secret may only leave over TLS or to this machine: https, or a host whose pinned addresses
// are all loopback (127.0.0.0/8, ::1). What the name says does not count: only the addresses the
// connection may reach. Nothing pinned (Estimate and Replay send nothing out) means https only.
// Anywhere else the placeholders go out as the guest wrote them.
bool secrets_may_travel(const UrlAuthority& authority, std::span<const IpAddress> pinned);
bool is_loopback_address(const IpAddress& address);

// Headers that decide where a request goes or how its body is framed: Host (HTTP/2's :authority is
// built from it), any pseudo-header, Transfer-Encoding, Connection and Content-Length. The grant check
// and the secret splice key on the URL's host, so a guest may not set them.
bool is_host_owned_header(std::string_view name);

}  // namespace ornavel
