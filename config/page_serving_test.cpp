/*
 * Runs the page server against the policy the application really uses and against tables packed
 * from real files. The first tests follow a request through serve_page and look at the path, body
 * and policy header that come back, while one calls apply_policy directly to pin how nonces and
 * hashes are merged. The last two compare the packed tables with their source files and check that
 * the service URL was written into the scripts.
 */
#include "shell/gtk/page_server.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "config/assets.h"
#include "shell/gtk/test_assets.h"

namespace korvana::shell {
namespace {

// The page server over the configured policy and the tables embedded from web/ and tests/pages; the
// server's own rules without them are tested beside it (src/shell/gtk/page_server_test.cpp).
const std::string policy = config::content_security_policy("https://api.example.test");

// The decimal digits right after `marker` in `text`; empty when the marker is absent.
std::string digits_after(const std::string& text, const std::string& marker) {
    // The result is also empty when the marker is there but no digit follows it, so callers assert
    // that it is not empty before comparing.
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + marker.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) out += text[i];
    return out;
}

std::string file_text(const std::filesystem::path& p) {
    // Binary mode keeps line endings as they are, which the byte-for-byte comparison below depends
    // on.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// An unknown path is answered with index.html rather than an error. Its header differs from the
// configured policy by a script hash placed after 'self', while connect-src stays as configured.
TEST(page_server, fallback_page_carries_the_policy_header) {
    const AssetTable table = generated::test_assets();
    const auto r = serve_page(table, policy, "/no/such/file.js");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "/index.html");
    EXPECT_EQ(r->content_type, "text/html");
    ASSERT_TRUE(r->csp);
    EXPECT_TRUE(r->csp->starts_with("default-src 'self'; script-src 'self' 'sha256-")) << *r->csp;
    EXPECT_NE(r->csp->find("connect-src 'self' https://api.example.test;"), std::string::npos);
}

TEST(page_server, every_other_file_carries_the_configured_policy_without_nonces_or_hashes) {
    // A script or style sheet opened as a document of its own (or an SVG) would otherwise run unconfined.
    const AssetTable table = generated::test_assets();
    // The last path is percent-encoded, so the server has to decode it to find the file.
    for (const char* path : {"/check.css", "/index.js", "/space%20name.css"}) {
        SCOPED_TRACE(path);
        const auto r = serve_page(table, policy, path);
        ASSERT_TRUE(r);
        // Rules out the index.html fallback, which would also give a result for a path that was
        // not found.
        EXPECT_FALSE(r->path.ends_with(".html"));
        ASSERT_TRUE(r->csp);
        EXPECT_EQ(*r->csp, policy);
        EXPECT_EQ(r->csp->find("'sha256-"), std::string::npos);
        EXPECT_EQ(r->csp->find("'nonce-"), std::string::npos);
        // Reads by the path the server resolved, not by the requested one, which may still be
        // encoded.
        const auto source = table.read(r->path);
        ASSERT_TRUE(source);
        EXPECT_EQ(r->body, *source) << "the file itself is served unchanged";
    }
    EXPECT_EQ(serve_page(table, policy, "/check.css")->content_type, "text/css");
}

// Without any entries there is no index.html to fall back on either, so the result is empty.
TEST(page_server, empty_table_serves_nothing) {
    EXPECT_FALSE(serve_page(AssetTable{}, policy, "/"));
}

// Loads the same page three times. Within a load the nonce in the body must equal the one in the
// header, and it must differ from the nonce of the load before.
TEST(page_server, each_load_gets_a_fresh_style_nonce) {
    const AssetTable table = generated::test_assets();
    std::string previous;
    for (int load = 0; load < 3; ++load) {
        const auto r = serve_page(table, policy, "/styled.html");
        ASSERT_TRUE(r && r->csp);
        const std::string body(r->body.begin(), r->body.end());
        const std::string in_body = digits_after(body, "nonce=\"");
        // The marker spells out the configured sources, so this also checks that the nonce is
        // appended after them.
        const std::string in_header = digits_after(*r->csp, "style-src 'self' 'unsafe-inline' 'nonce-");
        // Needed because two missing nonces would both read as empty and pass the equality check
        // below.
        ASSERT_FALSE(in_body.empty()) << body;
        EXPECT_EQ(in_body, in_header) << *r->csp;  // the page's style element carries the header's nonce
        EXPECT_NE(in_body, previous);
        EXPECT_EQ(body.find(std::string(style_nonce_placeholder)), std::string::npos);
        previous = in_body;
    }
    // A page without the placeholder keeps its style-src as configured.
    const auto plain = serve_page(table, policy, "/index.html");
    // The semicolon straight after 'unsafe-inline' shows that nothing was appended.
    EXPECT_NE(plain->csp->find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

TEST(page_server, policy_keeps_directive_order_and_appends_nonces_then_hashes) {
    // The page holds only the script placeholder and one hash is passed in, so script-src is the
    // only directive that should change.
    const PolicyResult r = apply_policy("default-src 'none'; script-src 'self'",
                                        "<script nonce=\"__SHELL_SCRIPT_NONCE__\"></script>", {"'sha256-x'"}, {});
    const std::string nonce = digits_after(r.header, "script-src 'self' 'nonce-");
    ASSERT_FALSE(nonce.empty()) << r.header;
    // Nonces first, then hashes; no style nonce, so no style-src is added.
    EXPECT_EQ(r.header, "default-src 'none'; script-src 'self' 'nonce-" + nonce + "' 'sha256-x'");
    EXPECT_EQ(r.html, "<script nonce=\"" + nonce + "\"></script>");
    // When script-src lacks 'self', it is put in front of the existing sources, and the hash still
    // goes last.
    const PolicyResult no_self = apply_policy("script-src https://x.test", "", {"'sha256-y'"}, {});
    EXPECT_EQ(no_self.header, "script-src 'self' https://x.test 'sha256-y'");
}

// Checks both directions: the entry count must equal the number of files on disk, so none is left
// out, and each entry must unpack to the bytes of its source.
TEST(page_server, every_entry_decompresses_to_its_source_bytes) {
    // added maps a table path to a source file, relative to root, that the directory walk does not
    // count.
    struct Table { AssetTable table; std::filesystem::path root; std::map<std::string, std::string> added; };
    const std::filesystem::path web = KORVANA_WEB_DIR;
    // The diagram library comes from its npm package, not from web/ itself.
    const Table tables[] = {{generated::test_assets(), KORVANA_TEST_PAGES_DIR, {}},
                            {generated::embedded_assets(), web,
                             {{"/vendor/mermaid.min.js", "node_modules/mermaid/dist/mermaid.min.js"},
                              {"/vendor/mermaid.LICENSE", "node_modules/mermaid/LICENSE"}}}};
    for (const Table& t : tables) {
        // Starts from the added files because they live under node_modules, which the walk skips.
        // For the web table the count begins at 2.
        std::size_t on_disk = t.added.size();
        if (std::filesystem::exists(t.root))
            for (auto it = std::filesystem::recursive_directory_iterator(t.root); it != std::filesystem::recursive_directory_iterator(); ++it) {
                const std::string rel = std::filesystem::relative(it->path(), t.root).generic_string();
                // rel is relative to the root, so only top-level folders with these names are
                // skipped. The recursion has to be switched off before the loop advances the
                // iterator.
                if (rel == "tests" || rel == "node_modules") { it.disable_recursion_pending(); continue; }
                if (rel == "package.json" || rel == "package-lock.json" || rel == "CMakeLists.txt" || rel == "README.md") continue;
                if (it->is_regular_file()) ++on_disk;
            }
        EXPECT_EQ(t.table.entries.size(), on_disk) << t.root;
        for (const AssetEntry& e : t.table.entries) {
            SCOPED_TRACE(std::string(e.path));
            const auto bytes = t.table.read(e.path);
            ASSERT_TRUE(bytes);
            const auto added = t.added.find(std::string(e.path));
            // Drops the leading slash, since joining an absolute path would discard the root.
            std::string expected = file_text(t.root / (added != t.added.end() ? added->second : std::string(e.path.substr(1))));
            // The packer writes the build's service URL into the scripts in place of its token.
            if (e.path.ends_with(".js")) {
                // Repeats the packer's replacement on the expected text. The search resumes after
                // the inserted URL, so that URL is not scanned again.
                const std::string token = "__KORVANA_BACKEND_URL__";
                const std::string url = config::built_in_settings().backend_url;
                for (std::size_t at = 0; (at = expected.find(token, at)) != std::string::npos; at += url.size())
                    expected.replace(at, token.size(), url);
            }
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
        }
        // One hash applies to the whole table and no page has hashes of its own.
        EXPECT_EQ(t.table.global_script_hashes.size(), 1u);
        for (const auto& [page, hashes] : t.table.page_script_hashes) EXPECT_TRUE(hashes.empty()) << page;
    }
}

TEST(page_server, the_popover_script_carries_the_built_in_service_url) {
    const AssetTable table = generated::embedded_assets();
    const auto bytes = table.read("/app.js");
    ASSERT_TRUE(bytes);
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("__KORVANA_BACKEND_URL__"), std::string::npos);
    // The quotes require the URL to stand as a complete string literal, not as part of a longer
    // one.
    EXPECT_NE(text.find("\"" + config::built_in_settings().backend_url + "\""), std::string::npos);
}

}  // namespace
}  // namespace korvana::shell
