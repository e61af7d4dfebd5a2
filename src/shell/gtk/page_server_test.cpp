#include "shell/gtk/page_server.h"

#include <gtest/gtest.h>

#include "net/query.h"
#include "shell/gtk/test_assets.h"

namespace korvana::shell {
namespace {

TEST(page_server, resolves_paths_with_fallbacks) {
    const AssetTable table = generated::test_assets();
    struct Case { const char* request; const char* served; };
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/nav", "/nav.html"},                 // ".html" appended
        {"/nav/", "/nav.html"},                // one trailing slash dropped first
        {"/sub", "/sub/index.html"},           // then "/index.html" appended
        {"/sub/", "/sub/index.html"},
        {"/check.css", "/check.css"},
        {"/space%20name.css", "/space name.css"},  // percent-decoded
        {"/missing", "/index.html"},           // nothing matches: the popover page
        {"/%2e%2e/etc/passwd", "/index.html"}, // decoded dots are only a key that is not there
        {"/%ff%fe", "/index.html"},            // invalid UTF-8 does not break the lookup
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(resolve_page_path(table, c.request).value_or("<none>"), c.served);
    }
}

TEST(page_server, percent_decoding_replaces_invalid_utf8) {
    EXPECT_EQ(net::percent_decode_value("/a%20b"), "/a b");
    EXPECT_EQ(net::percent_decode_value("/%C3%A9"), "/\xC3\xA9");
    EXPECT_EQ(net::percent_decode_value("/%ff"), "/\xEF\xBF\xBD");
    EXPECT_EQ(net::percent_decode_value("/%zz%4"), "/%zz%4");
}

TEST(page_server, corrupt_stream_reads_as_missing) {
    const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0xff};
    AssetTable t;
    t.entries.push_back({"/x.js", "text/javascript", {junk, sizeof junk}, {}, 10});
    EXPECT_FALSE(t.read("/x.js"));
    EXPECT_FALSE(t.read("/y.js"));
}

}  // namespace
}  // namespace korvana::shell
