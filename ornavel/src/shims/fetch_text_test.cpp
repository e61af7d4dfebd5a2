/*
 * Checks the fetch text routines with tables of cases, each run through one loop that compares the
 * result with the expected value. The grant and secret-travel tests feed their URLs through
 * parse_url_authority first, so they cover parsing and decision together and fail when either
 * changes. The remaining tests call their function directly. Nothing is sent over a network;
 * pinned addresses are literals parsed in the test.
 */
#include "ornavel/src/shims/fetch_text.h"

#include <gtest/gtest.h>

namespace ornavel {
namespace {

// Covers how the result is put together: the host in lower case, credentials, path, query and
// fragment dropped, and a default port for http and https only. A URL that names no host has to
// give no result at all.
TEST(parse_url_authority, finds_host_and_port) {
    struct Case {
        const char* name;
        const char* url;
        std::optional<std::string> host;  // none: no result
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"https, mixed-case host, explicit port", "https://Api.Example.TEST:8443/v1?q", "api.example.test", 8443},
        {"capital scheme still gives 443", "HTTPS://example.test/x", "example.test", 443},
        {"user and password dropped, http gives 80", "http://user:pw@example.test/", "example.test", 80},
        {"no scheme: host, no port", "example.test/path", "example.test", std::nullopt},
        {"unknown scheme: no port", "ftp://example.test", "example.test", std::nullopt},
        {"query and fragment end the authority", "https://example.test?x=1", "example.test", 443},
        {"fragment", "https://example.test#top", "example.test", 443},
        {"empty authority", "https:///path", std::nullopt, std::nullopt},
        {"only a port", "https://:443/", std::nullopt, std::nullopt},
        {"only a user", "https://user@/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = parse_url_authority(c.url);
        // A fatal check, as a->host below may only be read when there is a result. It leaves the
        // whole test, so later rows do not run after a mismatch here.
        ASSERT_EQ(a.has_value(), c.host.has_value());
        // Reached without a result only when the row expects none, so nothing is left to compare.
        if (!a) continue;
        EXPECT_EQ(a->host, *c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

// The grant check must see the host and port the connection will reach, so the URL is read the way the
// connection's libcurl reads it; a URL libcurl refuses names nothing.
TEST(parse_url_authority, agrees_with_the_connection) {
    struct Case {
        const char* url;
        std::optional<std::string> host;  // none: no result
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://[::1]:8080/", "[::1]", 8080},
        {"https://[2001:DB8::1]/x", "[2001:db8::1]", 443},
        {"http://a.test:/x", "a.test", 80},
        {"https://example.test:/", "example.test", 443},
        {"http://user:pw@Example.TEST:81/", "example.test", 81},
        {"HTTP://example.test/", "example.test", 80},
        {"https://example.test", "example.test", 443},
        {"https://example.test:0080", "example.test", 80},
        {"example.test:8080/x", "example.test", 8080},
        // libcurl refuses these, so no fetch may go out on them.
        {"https://example.test:abc/", std::nullopt, std::nullopt},
        {"https://example.test:65536/", std::nullopt, std::nullopt},
        {"https://example.test:+81/", std::nullopt, std::nullopt},
        {"http://a@b@example.test", std::nullopt, std::nullopt},
        {"https://exa mple.test/", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto a = parse_url_authority(c.url);
        ASSERT_EQ(a.has_value(), c.host.has_value());
        if (!a) continue;
        EXPECT_EQ(a->host, *c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

TEST(host_matches_grant_entry, compares_host_and_port) {
    struct Case {
        const char* name;
        const char* entry;
        const char* url;
        bool matches;
    };
    // The URL's host has been lower-cased by parse_url_authority before the comparison, so the
    // upper-case rows test both steps together. The long host has 34 bytes: four 8-byte words and
    // a tail of two. In "tesu" only the last byte differs, so the difference is found by the byte
    // loop after the words have matched.
    const Case cases[] = {
        {"port entry admits https without port", "example.test:443", "https://example.test/", true},
        {"upper-case host with explicit 443", "example.test:443", "https://EXAMPLE.TEST:443/", true},
        {"but not http (port 80)", "example.test:443", "http://example.test/", false},
        {"entry without port admits any port", "example.test", "http://example.test:9999/", true},
        {"entry without port admits a URL without port", "example.test", "example.test", true},
        {"entry ending in a colon never matches", "example.test:", "https://example.test/", false},
        {"a longer host is not a match", "example.test", "https://example.test.evil/", false},
        {"a suffix is not a match", "example.test", "https://myexample.test/", false},
        {"entry with a plus port", "example.test:+443", "https://example.test/", true},
        {"long host compared case-insensitively", "a-very-long-subdomain.example.test",
         "https://A-VERY-LONG-SUBDOMAIN.EXAMPLE.TEST/", true},
        {"long host differing in one byte", "a-very-long-subdomain.example.test", "https://a-very-long-subdomain.example.tesu/",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = parse_url_authority(c.url);
        // Every URL in this table has to parse, even where no match is expected; otherwise a parse
        // failure could pass for a refusal.
        ASSERT_TRUE(a);
        EXPECT_EQ(host_matches_grant_entry(c.entry, a->host, a->port), c.matches);
    }
}

// The lengths follow the branches of the function: under 9 bytes it returns at once, at 9 it
// compares directly, and above that it scans.
TEST(contains_secret_marker, every_length_class) {
    struct Case {
        std::string text;
        bool found;
    };
    const std::string marker = "{{secret.";
    // With 23 bytes the marker begins at offset 14, the last start the scan tries. In the row of
    // 100 braces the scan stops at each brace and moves on by one until offset 98, where the byte
    // eight further on is the '.'; skipping more than one byte after a failed try would miss it.
    const Case cases[] = {
        {"", false},
        {"{{secret", false},
        {marker, true},                               // exactly 9 bytes
        {"{{secreT.", false},
        {"x" + marker, true},                         // 10 bytes
        {std::string(14, 'x') + marker, true},        // 23 bytes, marker at the end
        {std::string(14, '{') + "{secret", false},    // braces everywhere, no marker
        {std::string(100, 'a') + marker + "b}}", true},
        {std::string(100, '{') + "secret.", true},    // the marker overlaps a run of braces
        {std::string(200, '.'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(contains_secret_marker(c.text), c.found);
    }
}

TEST(substitute_secrets, splices_only_bindings_for_the_host) {
    // "key" and "tok" belong to the host used below, "tok" in another letter case, and "other"
    // does not. The value "a b/c" holds two bytes that percent-encoding changes, so the URL form
    // and the raw form give different results.
    const std::vector<SecretBinding> secrets = {
        {"key", "api.example.test", "a b/c"},
        {"other", "elsewhere.test", "nope"},
        {"tok", "API.example.test", "t0k~"},
    };
    struct Case {
        const char* name;
        const char* text;
        SecretForm form;
        const char* want;
    };
    // A placeholder is replaced only when name and closing braces match exactly, so
    // "{{secret.key}" passes the marker test and still comes back unchanged.
    const Case cases[] = {
        {"space and slash percent-encoded in the URL", "https://api.example.test/?k={{secret.key}}",
         SecretForm::percent_encoded, "https://api.example.test/?k=a%20b%2Fc"},
        {"raw in a header", "Bearer {{secret.key}}", SecretForm::raw, "Bearer a b/c"},
        {"a binding for another host is left alone", "{{secret.other}}", SecretForm::raw, "{{secret.other}}"},
        {"unknown name left alone", "{{secret.missing}}", SecretForm::raw, "{{secret.missing}}"},
        {"every occurrence, several bindings, case-insensitive host", "{{secret.key}}-{{secret.tok}}-{{secret.key}}",
         SecretForm::raw, "a b/c-t0k~-a b/c"},
        {"unreserved bytes stay", "{{secret.tok}}", SecretForm::percent_encoded, "t0k~"},
        {"no marker: unchanged", "plain text", SecretForm::raw, "plain text"},
        {"unterminated placeholder stays", "{{secret.key}", SecretForm::raw, "{{secret.key}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(substitute_secrets(c.text, "api.example.test", secrets, c.form), c.want);
    }
}

TEST(substitute_secrets, each_binding_works_on_the_text_the_earlier_ones_left) {
    const std::vector<SecretBinding> secrets = {{"a", "h.test", "{{secret.b}}"}, {"b", "h.test", "B"}};
    // Bindings apply in grant order to the text the earlier ones left, so the second one sees the first's value.
    EXPECT_EQ(substitute_secrets("{{secret.a}}", "h.test", secrets, SecretForm::raw), "B");
    // With the order reversed, "b" runs first and finds nothing to replace; "a" then inserts
    // "{{secret.b}}" and no binding is left to expand it.
    const std::vector<SecretBinding> reversed = {{"b", "h.test", "B"}, {"a", "h.test", "{{secret.b}}"}};
    EXPECT_EQ(substitute_secrets("{{secret.a}}", "h.test", reversed, SecretForm::raw), "{{secret.b}}");
}

TEST(percent_encode_secret, encodes_all_but_unreserved) {
    EXPECT_EQ(percent_encode_secret("AZaz09-._~"), "AZaz09-._~");
    // The length 4 is needed because the literal begins with a NUL byte, at which a plain C string
    // would end. The '%' is encoded as well, so a value that already looks encoded arrives as it
    // was written.
    EXPECT_EQ(percent_encode_secret(std::string{"\x00\xff%+", 4}), "%00%FF%25%2B");
}

TEST(secrets_may_travel, only_over_tls_or_to_addresses_pinned_to_loopback) {
    // The result of parse is dereferenced unchecked, so the literals passed in must be valid
    // addresses.
    const auto ip = [](const char* text) { return *IpAddress::parse(text); };
    using Pins = std::vector<IpAddress>;
    struct Case {
        const char* name;
        const char* url;
        Pins pinned;
        bool travels;
    };
    const Case cases[] = {
        {"https, nothing pinned", "https://example.test/", {}, true},
        {"https in capitals", "HTTPS://example.test/", {ip("192.0.2.1")}, true},
        {"http pinned elsewhere", "http://example.test/", {ip("192.0.2.1")}, false},
        {"http, nothing pinned (estimate, replay)", "http://127.0.0.1:8080/", {}, false},
        {"no scheme", "example.test/", {ip("127.0.0.1")}, true},
        {"ftp", "ftp://example.test/", {ip("192.0.2.1")}, false},
        {"http pinned to 127.0.0.1", "http://127.0.0.1:8080/", {ip("127.0.0.1")}, true},
        {"anywhere in 127/8", "http://box.test/", {ip("127.255.3.4")}, true},
        {"::1", "http://box.test/", {ip("::1")}, true},
        {"all addresses must be loopback", "http://box.test/", {ip("127.0.0.1"), ip("192.0.2.1")}, false},
        {"128/8 is not", "http://box.test/", {ip("128.0.0.1")}, false},
        // The name decides nothing: a "localhost" that resolved elsewhere gets no secret.
        {"localhost resolved elsewhere", "http://localhost:3000/", {ip("192.0.2.1")}, false},
        {"a 127.x name resolved elsewhere", "http://127.0.0.1.evil.test/", {ip("192.0.2.1")}, false},
        {"::2", "http://box.test/", {ip("::2")}, false},
        {"v4-mapped loopback is not ::1", "http://box.test/", {ip("::ffff:127.0.0.1")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = parse_url_authority(c.url);
        ASSERT_TRUE(a);
        EXPECT_EQ(secrets_may_travel(*a, c.pinned), c.travels);
    }
}

TEST(is_host_owned_header, names_that_route_or_frame_the_request) {
    // Covers both rules: a leading colon is enough whatever follows, while the other names must
    // match in full, in any letter case.
    for (const char* owned : {"Host", "host", "HOST", ":authority", ":path", "Transfer-Encoding", "connection",
                              "Content-Length"})
        EXPECT_TRUE(is_host_owned_header(owned)) << owned;
    // "Hosts" and "X-Host" show that neither a prefix nor a suffix match counts, and "authority"
    // is free without its colon. The empty name must be accepted as input too.
    for (const char* free : {"X-Host", "Hosts", "Authorization", "Content-Type", "Keep-Alive-X", "authority", ""})
        EXPECT_FALSE(is_host_owned_header(free)) << free;
}

}  // namespace
}  // namespace ornavel
