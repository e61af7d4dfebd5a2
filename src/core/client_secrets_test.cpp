#include "core/base/client_secrets.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/test_app.h"
#include "platform/files.h"
#include "platform/tasks.h"

namespace korvana {
namespace {

using nlohmann::json;
using testing_support::TestApp;

const char* const host_message = "host must be a bare hostname \xE2\x80\x94 no scheme, no port, no path";

TEST(client_secrets, checks_in_order_with_exact_texts) {
    struct Case { const char* name; std::string host, secret_name, value; std::optional<std::string> want; };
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
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_client_secret(c.host, c.secret_name, c.value), c.want);
    }
}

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
    EXPECT_EQ(client_secrets_text({{"a", "n", "v\"1"}, {"b", "m", "w"}}),
              R"([{"host":"a","name":"n","value":"v\"1"},{"host":"b","name":"m","value":"w"}])");
}

struct Secrets : ::testing::Test {
    TestApp app;
    void SetUp() override { ASSERT_TRUE(app.start().has_value()); }
    std::optional<std::string> stored() const { return app.store.peek(testing_support::test_identifier, "client-secrets"); }
    // The secret commands answer from the blocking pool, which the fake runtime runs here.
    shell::HeadlessShell::Answer call(const std::string& command, json args = json::object()) {
        auto c = app.shell->invoke(command, std::move(args));
        EXPECT_EQ(c->answers, 0) << command << " answered on the main thread";
        app.tasks.run_all();
        EXPECT_EQ(c->answers, 1);
        return c->answer.value_or(shell::HeadlessShell::Answer{false, "<none>", "\"<none>\""});
    }
};

TEST_F(Secrets, set_normalises_logs_as_sent_and_replacing_moves_to_the_end) {
    auto a = call("secret_set", json{{"host", "  API.Example.COM "}, {"name", " token "}, {"value", " s3cr3t-A "}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(app.log_messages().back(), "secrets: stored  token  for   API.Example.COM ");
    EXPECT_EQ(stored(), R"([{"host":"api.example.com","name":"token","value":" s3cr3t-A "}])");

    call("secret_set", json{{"host", "b.example"}, {"name", "k"}, {"value", "s3cr3t-B"}});
    call("secret_set", json{{"host", "api.example.com"}, {"name", "token"}, {"value", "s3cr3t-C"}});
    EXPECT_EQ(call("secret_list").value,
              json::array({{{"host", "b.example"}, {"name", "k"}}, {{"host", "api.example.com"}, {"name", "token"}}}));
    ClientSecrets secrets{*app.ctx};
    EXPECT_EQ(secrets.client_secrets_for_host(" API.EXAMPLE.com"),
              (std::vector<StoredSecret>{{"api.example.com", "token", "s3cr3t-C"}}));
    EXPECT_TRUE(secrets.has_client_secret("  Api.Example.Com ", "token"));
    EXPECT_FALSE(secrets.has_client_secret("api.example.com", "Token")) << "names are case-sensitive";
    EXPECT_FALSE(secrets.has_client_secret("api.example.com", " token")) << "and not trimmed here";

    // A rejection reads, writes and logs nothing.
    auto lines = app.log_messages().size();
    int sets = app.store.sets(), gets = app.store.gets();
    auto r = call("secret_set", json{{"host", "x.example"}, {"name", "k"}, {"value", "two\nlines"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "value must not contain line breaks");
    EXPECT_EQ(app.log_messages().size(), lines);
    EXPECT_EQ(app.store.sets(), sets);
    EXPECT_EQ(app.store.gets(), gets);
}

TEST_F(Secrets, a_secret_value_never_reaches_the_log_or_the_page) {
    const std::string value = "VALUE-7f3a9c-do-not-log";
    ::testing::internal::CaptureStderr();
    call("secret_set", json{{"host", "h.example"}, {"name", "k"}, {"value", value}});
    auto listed = call("secret_list").value.dump();
    call("secret_delete", json{{"host", "h.example"}, {"name", "k"}});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(listed.find(value), std::string::npos);
    EXPECT_EQ(err.find(value), std::string::npos);
    for (const auto& line : log_snapshot(app.ctx->log_ring)) EXPECT_EQ(line.find(value), std::string::npos) << line;
    auto file = platform::read_file(app.log_dir / "korvana.log").value();
    EXPECT_NE(file.find("secrets: stored k for h.example"), std::string::npos);
    EXPECT_EQ(file.find(value), std::string::npos);
}

TEST_F(Secrets, delete_removes_exact_pairs_and_an_empty_list_deletes_the_entry) {
    call("secret_set", json{{"host", "h.example"}, {"name", "k"}, {"value", "v"}});
    ASSERT_TRUE(stored().has_value());
    auto a = call("secret_delete", json{{"host", "h.example"}, {"name", " k "}});
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(app.log_messages().back(), "secrets: removed  k  for h.example");
    EXPECT_EQ(call("secret_list").value.size(), 1u) << "the name is not trimmed on delete";

    call("secret_delete", json{{"host", " H.EXAMPLE "}, {"name", "k"}});
    EXPECT_EQ(stored(), std::nullopt) << "the entry is deleted, never written empty";
    EXPECT_EQ(call("secret_list").value, json::array());
    EXPECT_TRUE(call("secret_delete", json{{"host", "none"}, {"name", "none"}}).ok);
}

TEST_F(Secrets, a_failed_read_rejects_set_and_delete_and_keeps_every_secret) {
    call("secret_set", json{{"host", "a.example"}, {"name", "k1"}, {"value", "v1"}});
    call("secret_set", json{{"host", "b.example"}, {"name", "k2"}, {"value", "v2"}});
    call("secret_set", json{{"host", "c.example"}, {"name", "k3"}, {"value", "v3"}});
    const std::string good = stored().value();
    const json listed = call("secret_list").value;
    ASSERT_EQ(listed.size(), 3u);

    const std::string read_error = "the stored secrets could not be read, nothing was changed: fake store: read refused";
    const std::string unreadable = "the stored secrets are unreadable, nothing was changed";
    struct Case { const char* name; std::optional<std::string> stored_text; bool fail_one_read; std::string want; };
    const Case cases[] = {
        {"the store fails one read", std::nullopt, true, read_error},
        {"the stored text is not JSON", "[{\"host\":\"a.example\",", false, unreadable},
        {"a key given twice", R"([{"host":"a","host":"b","name":"n","value":"v"}])", false, unreadable},
        {"a value of the wrong type", R"([{"host":"a","name":"n","value":7}])", false, unreadable},
    };
    const json commands[] = {
        json{{"command", "secret_set"}, {"args", {{"host", "d.example"}, {"name", "k4"}, {"value", "v4"}}}},
        json{{"command", "secret_set"}, {"args", {{"host", "a.example"}, {"name", "k1"}, {"value", "new"}}}},
        json{{"command", "secret_delete"}, {"args", {{"host", "b.example"}, {"name", "k2"}}}},
        json{{"command", "secret_delete"}, {"args", {{"host", "none.example"}, {"name", "none"}}}},
    };
    for (const auto& c : cases) {
        for (const auto& command : commands) {
            SCOPED_TRACE(std::string{c.name} + ": " + command.dump());
            const std::string before = c.stored_text.value_or(good);
            app.store.put(testing_support::test_identifier, "client-secrets", before);
            if (c.fail_one_read) app.store.fail_next_gets(1);
            const auto lines = app.log_messages().size();
            const int sets = app.store.sets(), removes = app.store.removes();

            auto a = call(command["command"], command["args"]);
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, c.want);
            EXPECT_EQ(stored(), before) << "nothing saved over the list it could not read";
            EXPECT_EQ(app.store.sets(), sets);
            EXPECT_EQ(app.store.removes(), removes);
            EXPECT_EQ(app.log_messages().size(), lines);
            // The failure was one read: the next one finds every earlier secret.
            if (c.fail_one_read) EXPECT_EQ(call("secret_list").value, listed);
            else EXPECT_EQ(call("secret_list").value, json::array()) << "a listing may still answer empty";
        }
    }
    app.store.put(testing_support::test_identifier, "client-secrets", good);
    ClientSecrets secrets{*app.ctx};
    EXPECT_EQ(secrets.client_secrets_for_host("c.example"), (std::vector<StoredSecret>{{"c.example", "k3", "v3"}}));
}

TEST_F(Secrets, a_refused_write_rejects_keeps_the_list_and_says_not_stored) {
    const std::string value = "VALUE-refused-9b1e";
    const std::string one = R"([{"host":"h","name":"k","value":"v"}])";
    const std::string two = R"([{"host":"h","name":"k","value":"v"},{"host":"h","name":"k2","value":"w"}])";
    const std::string not_stored = "the keyring did not take it, nothing was changed: fake store: write refused";
    struct Case {
        const char* name;
        std::string before;
        json command;
        bool fail_set, fail_remove;
        std::string want, line;
    };
    const Case cases[] = {
        {"a new key", one, json{{"command", "secret_set"}, {"args", {{"host", " H2 "}, {"name", "k"}, {"value", value}}}},
         true, false, not_stored, "secrets: not stored k for  H2  (fake store: write refused)"},
        {"a replaced key", one,
         json{{"command", "secret_set"}, {"args", {{"host", "h"}, {"name", "k"}, {"value", value}}}}, true, false,
         not_stored, "secrets: not stored k for h (fake store: write refused)"},
        {"the only key's delete", one, json{{"command", "secret_delete"}, {"args", {{"host", "h"}, {"name", "k"}}}},
         false, true, "the keyring did not remove it, nothing was changed: fake store: delete refused",
         "secrets: not removed k for h (fake store: delete refused)"},
        {"a delete that rewrites the rest", two,
         json{{"command", "secret_delete"}, {"args", {{"host", "h"}, {"name", "k2"}}}}, true, false,
         "the keyring did not remove it, nothing was changed: fake store: write refused",
         "secrets: not removed k2 for h (fake store: write refused)"},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app.store.put(testing_support::test_identifier, "client-secrets", c.before);
        const json listed = call("secret_list").value;
        app.store.fail_set(c.fail_set);
        app.store.fail_remove(c.fail_remove);
        auto a = call(c.command["command"], c.command["args"]);
        app.store.fail_set(false);
        app.store.fail_remove(false);
        EXPECT_FALSE(a.ok) << "a refused write passed for a kept key or a removed one";
        EXPECT_EQ(a.value, c.want);
        EXPECT_EQ(app.log_messages().back(), c.line);
        EXPECT_EQ(stored(), c.before);
        EXPECT_EQ(call("secret_list").value, listed);
        for (const auto& m : app.log_messages()) {
            EXPECT_FALSE(m.starts_with("secrets: stored") || m.starts_with("secrets: removed")) << m;
            EXPECT_EQ(m.find(value), std::string::npos) << m;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(value), std::string::npos);

    // The failure was one write: the next one keeps the key.
    auto again = call("secret_set", json{{"host", "h2"}, {"name", "k"}, {"value", "v2"}});
    EXPECT_TRUE(again.ok) << again.value;
    EXPECT_EQ(app.log_messages().back(), "secrets: stored k for h2");

    // A listing that cannot read the store still answers empty, silently.
    const auto lines = app.log_messages().size();
    app.store.fail_get(true);
    EXPECT_EQ(call("secret_list").value, json::array());
    EXPECT_EQ(app.log_messages().size(), lines);
}

// The real blocking pool, and a store whose reads hang the way a pending unlock prompt holds them.
struct SecretsOnThePool : ::testing::Test {
    TestApp app;
    std::unique_ptr<platform::TaskRuntime> pool = platform::make_thread_pool_runtime(2, 8);
    void SetUp() override { ASSERT_TRUE(app.start_on(*pool).has_value()); }
    void TearDown() override { app.store.release_gets(); }
    std::optional<std::string> stored() const { return app.store.peek(testing_support::test_identifier, "client-secrets"); }
    static bool wait_answered(const std::shared_ptr<shell::HeadlessShell::Call>& c) {
        for (int i = 0; i < 30000 && c->answers == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return c->answers == 1;
    }
};

TEST_F(SecretsOnThePool, a_pending_store_call_leaves_the_other_commands_answering) {
    app.store.hold_gets();
    auto listing = app.shell->invoke("secret_list");
    auto setting = app.shell->invoke("secret_set", json{{"host", "h.example"}, {"name", "k"}, {"value", "v"}});
    auto status = app.shell->invoke("auth_status");
    ASSERT_TRUE(app.store.wait_for_held_gets(1, std::chrono::seconds(30)));

    // The main thread is free: synchronous commands answer at once while the store hangs.
    auto settings = app.shell->invoke("get_settings");
    auto log = app.shell->invoke("log", json{{"message", "still here"}});
    auto qr = app.shell->invoke("qr_matrix", json{{"text", "hello"}});
    EXPECT_EQ(settings->answers, 1);
    EXPECT_EQ(log->answers, 1);
    EXPECT_EQ(qr->answers, 1);
    EXPECT_EQ(listing->answers, 0);
    EXPECT_EQ(setting->answers, 0);

    app.store.release_gets();
    ASSERT_TRUE(wait_answered(listing));
    ASSERT_TRUE(wait_answered(setting));
    ASSERT_TRUE(wait_answered(status));
    EXPECT_EQ(listing->answer->value, json::array());
    EXPECT_TRUE(setting->answer->ok) << setting->answer->value;
    EXPECT_EQ(stored(), R"([{"host":"h.example","name":"k","value":"v"}])");
}

TEST_F(SecretsOnThePool, overlapping_sets_and_deletes_are_all_kept_in_the_order_sent) {
    // Every read hangs until all calls are in flight, so unserialised cycles would read the same list.
    app.store.hold_gets();
    std::vector<std::shared_ptr<shell::HeadlessShell::Call>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(app.shell->invoke(
            "secret_set", json{{"host", fmt::format("h{}.example", i)}, {"name", "k"}, {"value", fmt::format("v{}", i)}}));
    calls.push_back(app.shell->invoke("secret_delete", json{{"host", "h2.example"}, {"name", "k"}}));
    calls.push_back(app.shell->invoke("secret_set", json{{"host", "h0.example"}, {"name", "k"}, {"value", "again"}}));
    ASSERT_TRUE(app.store.wait_for_held_gets(1, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a second reader, if any could start
    app.store.release_gets();
    for (auto& c : calls) {
        ASSERT_TRUE(wait_answered(c));
        EXPECT_TRUE(c->answer->ok) << c->answer->value;
    }
    EXPECT_EQ(stored(), R"([{"host":"h1.example","name":"k","value":"v1"},{"host":"h3.example","name":"k","value":"v3"},)"
                        R"({"host":"h4.example","name":"k","value":"v4"},{"host":"h5.example","name":"k","value":"v5"},)"
                        R"({"host":"h0.example","name":"k","value":"again"}])");
}

}  // namespace
}  // namespace korvana
