#pragma once
// Serving a page file out of the embedded table: path resolution with fallbacks, per-request
// decompression, and the Content-Security-Policy header of every file (HTML pages with fresh nonces).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace korvana::shell {

inline constexpr std::string_view style_nonce_placeholder = "__SHELL_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__SHELL_SCRIPT_NONCE__";

struct PageResponse {
    std::string path;          // the table key that was served
    std::string content_type;
    std::vector<std::uint8_t> body;
    std::optional<std::string> csp;  // HTML pages: with their nonces and hashes; other files: as configured
};

// The table key a request path resolves to, or none when not even "/index.html" exists.
std::optional<std::string> resolve_page_path(const AssetTable& table, std::string_view request_path);

// Replaces each placeholder occurrence with a fresh random 64-bit decimal nonce, collecting the sources.
struct PolicyResult {
    std::string html;
    std::string header;
};
PolicyResult apply_policy(std::string_view policy, std::string html, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_hashes);

std::optional<PageResponse> serve_page(const AssetTable& table, std::string_view policy, std::string_view request_path);

}  // namespace korvana::shell
