/*
 * Tests client secrets at two levels. The input check and the JSON reader and writer are called as
 * plain functions over tables of cases, while the commands run through a headless shell with a
 * test store behind it. The fixture starts a fresh app for each command test, which then compares
 * the replies with what reached the store and the log.
 */
#include "lib/client_secrets.h"

#include <gtest/gtest.h>

#include "lib/test_app.h"
#include "platform/files.h"

namespace korvana {
namespace {

using nlohmann::json;
using testing_support::TestApp;

// The three escaped bytes are the UTF-8 form of a dash; the expected text must match byte for
// byte.
const char* const host_message = "host must be a bare hostname \xE2\x80\x94 no scheme, no port, no path";

// No value in want means the input is accepted. Host, name and value are checked in that order:
// with all three empty the host message comes back, and with host "h" and the other two empty it
// is the name message.
TEST(client_secrets, checks_in_order_with_exact_texts) {
    struct Case { const char* name; std::string host, secret_name, value; std::optional<std::string> want; };
    // Some literals are split after a hex escape because the escape would otherwise swallow the
    // next letter: the c of "cher" is itself a hex digit. The NUL case passes a length of 3, since
    // a plain literal would end at "a" and be accepted. The bytes C2 A0 are a no-break space, so
    // trimming has to cover more than ASCII blanks.
    const Case cases[] = {
        {"plain", "api.example.com", "KEY", "v", std::nullopt},
        {"padded and upper case host", "  API.Example.com \t", " KEY ", "v", std::nullopt},
        {"one blank is a value", "h", "n", " ", std::nullopt},
        {"tabs are allowed", "h", "n", "a\tb", std::nullopt},
        {"punctuation in a name", "h", "my-key_1.$", "v", std::nullopt},
        {"scheme", "https://api.example.com", "n", "v", host_message},
        {"port", "api.example.com:443", "n", "v", host_message},
        {"path", "api.example.com/v1", "n", "v", host_message},
        {"user info", "me@api.example.com", "n", "v", host_message},
        {"brackets", "[::1]", "n", "v", host_message},
        {"inner blank", "api example.com", "n", "v", host_message},
        {"non-ASCII", "b\xC3\xBC" "cher.example", "n", "v", host_message},
        {"control character", "a\x01" "b", "n", "v", host_message},
        {"empty host", "", "n", "v", host_message},
        {"all-blank host", " \xC2\xA0 ", "n", "v", host_message},
        {"host check comes first", "", "", "", host_message},
        {"empty name", "h", "", "", "name must be non-empty and brace-free"},
        {"blank name", "h", "   ", "v", "name must be non-empty and brace-free"},
        {"opening brace", "h", "a{b", "v", "name must be non-empty and brace-free"},
        {"closing brace", "h", "}", "v", "name must be non-empty and brace-free"},
        {"empty value", "h", "n", "", "value must not be empty"},
        {"line feed", "h", "n", "a\nb", "value must not contain line breaks"},
        {"carriage return", "h", "n", "a\rb", "value must not contain line breaks"},
        {"NUL", "h", "n", std::string("a\0b", 3), "value must not contain line breaks"},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure, which would otherwise point at the same line for every
        // row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_client_secret(c.host, c.secret_name, c.value), c.want);
    }
}

// One bad entry makes the whole text unreadable rather than being skipped, and that result differs
// from an empty array. The repeated key needs its own row because a default nlohmann parse accepts
// it.
TEST(client_secrets, strict_reader_of_the_stored_text) {
    struct Case { const char* name; std::string text; std::optional<std::vector<StoredSecret>> want; };
    const Case cases[] = {
        {"empty array", "[]", std::vector<StoredSecret>{}},
        {"two entries, extra keys ignored", R"( [{"host":"a","name":"n","value":"v","x":1},{"value":"w","name":"m","host":"b"}] )",
         std::vector<StoredSecret>{{"a", "n", "v"}, {"b", "m", "w"}}},
        {"a key twice", R"([{"host":"a","host":"b","name":"n","value":"v"}])", std::nullopt},
        {"a key missing", R"([{"host":"a","name":"n"}])", std::nullopt},
        {"a wrong type", R"([{"host":"a","name":"n","value":1}])", std::nullopt},
        {"null value", R"([{"host":"a","name":"n","value":null}])", std::nullopt},
        {"not objects", R"(["a"])", std::nullopt},
        {"not an array", R"({"host":"a","name":"n","value":"v"})", std::nullopt},
        {"text after the array", R"([] [])", std::nullopt},
        {"not JSON", "secret", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_client_secrets(c.text), c.want);
    }
    // Fixes the exact written form: keys in the order host, name, value, no spaces, and quotes
    // escaped. The command tests below compare the stored entry with text in this form.
    EXPECT_EQ(client_secrets_text({{"a", "n", "v\"1"}, {"b", "m", "w"}}),
              R"([{"host":"a","name":"n","value":"v\"1"},{"host":"b","name":"m","value":"w"}])");
}

struct Secrets : testing::Test {
    TestApp app;
    // A fatal failure in SetUp keeps the test body from running, so the tests can use app.shell
    // and app.ctx without checking them.
    void SetUp() override { ASSERT_TRUE(app.start().has_value()); }
    // Looks into the store without going through a command; no value means the entry does not
    // exist, which is different from an entry holding "[]".
    std::optional<std::string> stored() const { return app.store.peek(testing_support::test_identifier, "client-secrets"); }
    shell::HeadlessShell::Answer call(const std::string& command, json args = json::object()) {
        auto c = app.shell->invoke(command, std::move(args));
        EXPECT_EQ(c->answers, 1);
        return c->answer.value_or(shell::HeadlessShell::Answer{false, "<none>", "\"<none>\""});
    }
};

// Host and name are trimmed and the host is lowercased before saving, while the value keeps its
// blanks. The log line shows the host and name as the caller sent them, hence the doubled spaces
// in the expected text.
TEST_F(Secrets, set_normalises_logs_as_sent_and_replacing_moves_to_the_end) {
    auto a = call("secret_set", json{{"host", "  API.Example.COM "}, {"name", " token "}, {"value", " s3cr3t-A "}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(app.log_messages().back(), "secrets: stored  token  for   API.Example.COM ");
    EXPECT_EQ(stored(), R"([{"host":"api.example.com","name":"token","value":" s3cr3t-A "}])");

    call("secret_set", json{{"host", "b.example"}, {"name", "k"}, {"value", "s3cr3t-B"}});
    // Same pair as the first call after normalising. The old entry is dropped and the new one
    // appended, so the list reads b.example, then api.example.com; an update in place would give
    // the reverse order.
    call("secret_set", json{{"host", "api.example.com"}, {"name", "token"}, {"value", "s3cr3t-C"}});
    EXPECT_EQ(call("secret_list").value,
              json::array({{{"host", "b.example"}, {"name", "k"}}, {{"host", "api.example.com"}, {"name", "token"}}}));
    // Reads through the class itself, because the secret_list reply carries only host and name and
    // could not show that the value is now s3cr3t-C.
    ClientSecrets secrets{*app.ctx};
    EXPECT_EQ(secrets.client_secrets_for_host(" API.EXAMPLE.com"),
              (std::vector<StoredSecret>{{"api.example.com", "token", "s3cr3t-C"}}));
    EXPECT_TRUE(secrets.has_client_secret("  Api.Example.Com ", "token"));
    EXPECT_FALSE(secrets.has_client_secret("api.example.com", "Token")) << "names are case-sensitive";
    EXPECT_FALSE(secrets.has_client_secret("api.example.com", " token")) << "and not trimmed here";

    // A rejection reads, writes and logs nothing.
    auto lines = app.log_messages().size();
    // Calls are counted because comparing content would miss a read, or a write of the same text.
    int sets = app.store.sets(), gets = app.store.gets();
    auto r = call("secret_set", json{{"host", "x.example"}, {"name", "k"}, {"value", "two\nlines"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "value must not contain line breaks");
    EXPECT_EQ(app.log_messages().size(), lines);
    EXPECT_EQ(app.store.sets(), sets);
    EXPECT_EQ(app.store.gets(), gets);
}

TEST_F(Secrets, a_secret_value_never_reaches_the_log_or_the_page) {
    // A distinctive text, so that a match can only come from the secret itself and not from
    // ordinary log wording.
    const std::string value = "VALUE-7f3a9c-do-not-log";
    // Capture has to begin before the first command and end after the last, so that output from
    // set, list and delete is all covered.
    testing::internal::CaptureStderr();
    call("secret_set", json{{"host", "h.example"}, {"name", "k"}, {"value", value}});
    auto listed = call("secret_list").value.dump();
    call("secret_delete", json{{"host", "h.example"}, {"name", "k"}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(listed.find(value), std::string::npos);
    EXPECT_EQ(err.find(value), std::string::npos);
    for (const auto& line : log_snapshot(app.ctx->log_ring)) EXPECT_EQ(line.find(value), std::string::npos) << line;
    auto file = platform::read_file(app.log_dir / "korvana.log").value();
    // Shows that the log file does receive these lines; without this, the search below would also
    // pass on an empty file.
    EXPECT_NE(file.find("secrets: stored k for h.example"), std::string::npos);
    EXPECT_EQ(file.find(value), std::string::npos);
}

TEST_F(Secrets, delete_removes_exact_pairs_and_an_empty_list_deletes_the_entry) {
    call("secret_set", json{{"host", "h.example"}, {"name", "k"}, {"value", "v"}});
    ASSERT_TRUE(stored().has_value());
    // The padded name matches no entry, yet the command still succeeds and logs a removal.
    auto a = call("secret_delete", json{{"host", "h.example"}, {"name", " k "}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(app.log_messages().back(), "secrets: removed  k  for h.example");
    EXPECT_EQ(call("secret_list").value.size(), 1u) << "the name is not trimmed on delete";

    // The host is normalised on delete, so this form finds h.example, and removing the last pair
    // removes the store entry too.
    call("secret_delete", json{{"host", " H.EXAMPLE "}, {"name", "k"}});
    EXPECT_EQ(stored(), std::nullopt) << "the entry is deleted, never written empty";
    EXPECT_EQ(call("secret_list").value, json::array());
    EXPECT_TRUE(call("secret_delete", json{{"host", "none"}, {"name", "none"}}).ok);
}

TEST_F(Secrets, store_failures_stay_silent) {
    // Put straight into the store, since secret_set would not produce text that the reader
    // refuses.
    app.store.put(testing_support::test_identifier, "client-secrets", "not json");
    EXPECT_EQ(call("secret_list").value, json::array()) << "an unreadable list counts as empty";
    call("secret_set", json{{"host", "h"}, {"name", "k"}, {"value", "v"}});
    EXPECT_EQ(stored(), R"([{"host":"h","name":"k","value":"v"}])") << "and is replaced by the next save";

    // A failed save is not reported: the reply is ok and the log line reads the same as for a
    // successful one.
    app.store.fail_set(true);
    auto a = call("secret_set", json{{"host", "h2"}, {"name", "k"}, {"value", "v"}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(app.log_messages().back(), "secrets: stored k for h2");
    // The entry for h was saved earlier, so the empty list below comes from the failing read and
    // not from an empty store.
    app.store.fail_get(true);
    EXPECT_EQ(call("secret_list").value, json::array());
}

}  // namespace
}  // namespace korvana
