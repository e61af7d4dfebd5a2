/*
 * Answers a page request from a table of Brotli-compressed assets, with the body, its content type
 * and the Content-Security-Policy to send along. A request path is first resolved to a key of the
 * table, then the entry is decompressed. HTML also has its nonce placeholders filled in, and the
 * same nonces go into the policy, so body and policy of one response belong together and can't be
 * mixed with those of another. Nothing is cached or changed in the table: each request decodes
 * afresh.
 */
#include "shell/gtk/page_server.h"

#include <algorithm>
#include <random>

#include <brotli/decode.h>
#include <openssl/rand.h>

#include "net/query.h"

namespace korvana::shell {

// Binary search, so entries must be sorted by path in plain byte order; otherwise existing paths
// are missed. The pointer refers into entries and holds only while that container is unchanged.
const AssetEntry* AssetTable::find(std::string_view path) const {
    auto it = std::lower_bound(entries.begin(), entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == entries.end() || it->path != path) return nullptr;
    return &*it;
}

// An unknown path and a stream that fails to decode both give nullopt, so the caller can't tell
// them apart.
std::optional<std::vector<std::uint8_t>> AssetTable::read(std::string_view path) const {
    const AssetEntry* e = find(path);
    if (!e) return std::nullopt;
    std::vector<std::uint8_t> out(e->raw_size);
    std::size_t len = out.size();
    // The raw size is known from the build, so one-shot decoding into an exact buffer suffices;
    // a stream that does not fill it exactly is corrupt.
    if (BrotliDecoderDecompress(e->brotli.size(), e->brotli.data(), &len, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        len != e->raw_size)
        return std::nullopt;
    return out;
}

namespace {

// The result is decimal digits only, so it fits into an HTML attribute and a quoted policy source
// without escaping.
std::string fresh_nonce() {
    std::uint64_t n = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) {
        std::random_device rd;
        n = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }
    return std::to_string(n);
}

// Trims spaces, but no other whitespace, and drops parts left empty: "a;; b;" split at ';' gives
// "a" and "b".
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(sep, start);
        if (end == std::string_view::npos) end = s.size();
        std::string part(s.substr(start, end - start));
        const auto b = part.find_first_not_of(' ');
        const auto e = part.find_last_not_of(' ');
        if (b != std::string::npos) out.push_back(part.substr(b, e - b + 1));
        start = end + 1;
    }
    return out;
}

// Edits html in place and gives every occurrence its own nonce. The answer lists the matching
// policy sources in document order, and is empty if the placeholder doesn't occur.
std::vector<std::string> replace_placeholder(std::string& html, std::string_view placeholder) {
    std::vector<std::string> sources;
    std::size_t pos = 0;
    while ((pos = html.find(placeholder, pos)) != std::string::npos) {
        const std::string n = fresh_nonce();
        html.replace(pos, placeholder.size(), n);
        pos += n.size();
        sources.push_back("'nonce-" + n + "'");
    }
    return sources;
}

}  // namespace

// "/settings/" tries "/settings", "/settings.html", "/settings/index.html" and finally
// "/index.html". Unknown paths therefore get the start page, and nullopt means the table lacks
// even that. "/" becomes empty and goes straight to "/index.html".
std::optional<std::string> resolve_page_path(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string path = net::percent_decode_value(p);
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    if (path.empty()) path = "/index.html";
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")})
        if (table.find(candidate)) return candidate;
    return std::nullopt;
}

// With one script placeholder that becomes 42 and no hashes, "script-src 'self'" turns into
// "script-src 'self' 'nonce-42'".
PolicyResult apply_policy(std::string_view policy, std::string html, const std::vector<std::string>& script_hashes,
                          const std::vector<std::string>& style_hashes) {
    std::vector<std::vector<std::string>> directives;
    for (const std::string& d : split(policy, ';')) directives.push_back(split(d, ' '));

    auto extend = [&](std::string_view name, std::vector<std::string> extra) {
        // With nothing to add, the policy stays as configured; a new directive here would
        // needlessly override default-src.
        if (extra.empty()) return;
        for (auto& d : directives) {
            if (d.empty() || d.front() != name) continue;
            if (std::find(d.begin(), d.end(), "'self'") == d.end()) d.insert(d.begin() + 1, "'self'");
            d.insert(d.end(), extra.begin(), extra.end());
            return;
        }
        // Once this directive exists, browsers no longer fall back to default-src for it, so it
        // needs 'self' for the page's own files to load.
        std::vector<std::string> d{std::string(name), "'self'"};
        d.insert(d.end(), extra.begin(), extra.end());
        directives.push_back(std::move(d));
    };

    std::vector<std::string> script = replace_placeholder(html, script_nonce_placeholder);
    script.insert(script.end(), script_hashes.begin(), script_hashes.end());
    extend("script-src", std::move(script));
    std::vector<std::string> style = replace_placeholder(html, style_nonce_placeholder);
    style.insert(style.end(), style_hashes.begin(), style_hashes.end());
    extend("style-src", std::move(style));

    std::string header;
    for (const auto& d : directives) {
        if (!header.empty()) header += "; ";
        for (std::size_t i = 0; i < d.size(); ++i) header += (i ? " " : "") + d[i];
    }
    return {std::move(html), std::move(header)};
}

std::optional<PageResponse> serve_page(const AssetTable& table, std::string_view policy, std::string_view request_path) {
    const std::optional<std::string> key = resolve_page_path(table, request_path);
    if (!key) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> bytes = table.read(*key);
    if (!bytes) return std::nullopt;
    PageResponse r;
    r.path = *key;
    // find can't answer null here, since read has just succeeded with the same key.
    r.content_type = std::string(table.find(*key)->content_type);
    // Tests the resolved key, not the request, so "/settings" served from "/settings.html" is
    // treated as HTML too.
    if (key->ends_with(".html")) {
        std::vector<std::string> hashes = table.global_script_hashes;
        if (auto it = table.page_script_hashes.find(*key); it != table.page_script_hashes.end())
            hashes.insert(hashes.end(), it->second.begin(), it->second.end());
        PolicyResult applied = apply_policy(policy, std::string(bytes->begin(), bytes->end()), hashes, {});
        r.body.assign(applied.html.begin(), applied.html.end());
        r.csp = std::move(applied.header);
    } else {
        // Any file can be opened as a document of its own (an SVG runs its script): none goes unconfined.
        r.body = std::move(*bytes);
        r.csp = std::string(policy);
    }
    return r;
}

}  // namespace korvana::shell
