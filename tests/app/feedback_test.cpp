// send_feedback against the dev account service: the body's bytes, who the request says it is from,
// and what each answer (or none) becomes for the page and the log.
#include "account/feedback.h"

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/diagnostics.h"
#include "core/test_app.h"
#include "dev_service.h"
#include "tests/support/loopback.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Lets tests compare log text without the time: "10:42:07 feedback sent (feedback)" becomes
// "feedback sent (feedback)". A line shorter than nine characters would make substr throw.
std::vector<std::string> messages(const std::shared_ptr<LogRing>& ring) {
    std::vector<std::string> out;
    for (const auto& line : log_snapshot(ring)) out.push_back(line.substr(9));  // after "HH:MM:SS "
    return out;
}

// Each test gets its own service and context, joined in SetUp by URL and key, so requests and log
// lines never carry over from one test to another. Within a test they do, which is why the table
// loops reset the service.
class Feedback : public ::testing::Test {
protected:
    devservice::DevService service{testing_support::test_key};
    AppCtx ctx;

    void SetUp() override {
        ASSERT_GT(service.start(0), 0);
        // Read only after start has succeeded; if the assertion above fails, gtest skips the test
        // body.
        ctx.backend_url = service.base_url();
        ctx.api_key = testing_support::test_key;
        ctx.log_ring = new_log_ring();
    }

    // A reader that yields no token stands for a signed-out user. The other options keep their
    // defaults, so a test that needs a short timeout sets it on the returned copy.
    static FeedbackOptions signed_out() {
        FeedbackOptions o;
        o.read_token = [] { return std::optional<std::string>{}; };
        return o;
    }
    // Keeps only requests to the feedback path, in the order the service lists them, so a size of
    // 1 means one send and no retry.
    std::vector<devservice::RecordedRequest> posts() const {
        std::vector<devservice::RecordedRequest> out;
        for (auto& r : service.requests())
            if (r.path == "/v1/feedback") out.push_back(r);
        return out;
    }
};

TEST_F(Feedback, the_body_is_compact_sorted_and_keeps_every_key) {
    // The args are positional: kind, name, email, body, then whether diagnostics are included. The
    // wanted text is the whole body, so a changed key order, an added space or a dropped null
    // fails the case.
    struct Case { const char* name; FeedbackArgs args; std::string want; };
    const Case cases[] = {
        {"only a message: nulls written, never left out", {"feedback", std::nullopt, std::nullopt, "hi", false},
         R"({"app_version":"0.6.4","body":"hi","diagnostics":null,"email":null,"kind":"feedback","name":null,"platform":"linux"})"},
        {"an empty name and body are sent as they are", {"feedback", "", "a@b.example", "", false},
         R"({"app_version":"0.6.4","body":"","diagnostics":null,"email":"a@b.example","kind":"feedback","name":"","platform":"linux"})"},
        {"quotes, line breaks and non-ASCII arrive byte-exact",
         {"any kind", "Zoë \"Z\"", std::nullopt, "it said \"no\"\r\nthen froze\t— ünïcödé ✓ 🙂\\", false},
         "{\"app_version\":\"0.6.4\",\"body\":\"it said \\\"no\\\"\\r\\nthen froze\\t— ünïcödé ✓ 🙂\\\\\","
         "\"diagnostics\":null,\"email\":null,\"kind\":\"any kind\",\"name\":\"Zoë \\\"Z\\\"\",\"platform\":\"linux\"}"},
        {"text that is not UTF-8 is repaired, not refused", {"feedback", std::nullopt, std::nullopt, "a\xff", false},
         R"({"app_version":"0.6.4","body":"a�","diagnostics":null,"email":null,"kind":"feedback","name":null,"platform":"linux"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous case's request; without it the count of one below would fail from the
        // second case on.
        service.reset();
        auto answer = send_feedback_with(ctx, c.args, signed_out());
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_TRUE(answer->is_null());
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].body, c.want);
        // The case with the byte 0xff is left out because its body changes on the way: "a\xff"
        // arrives as "a" plus the replacement character, so decoding cannot give back the input.
        // For the others this checks the escaping independently of the expected text.
        if (c.args.body.find('\xff') == std::string::npos) {
            EXPECT_EQ(json::parse(sent[0].body)["body"], c.args.body) << "decodes to what was typed";
        }
    }
}

TEST_F(Feedback, diagnostics_are_taken_when_the_send_runs) {
    // Must come before the send: finding this line in the diagnostics shows that the log was read
    // when the send ran.
    write_log(ctx.log_ring, "the line logged just before the send");
    FeedbackArgs args{"diagnostics", std::nullopt, std::nullopt, "(no note — diagnostics only)", true};
    ASSERT_TRUE(send_feedback_with(ctx, args, signed_out()).has_value());
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    // ordered_json keeps the keys as they stand in the text. Plain json would sort them while
    // parsing, and the order check below would then pass for any order sent.
    const auto body = nlohmann::ordered_json::parse(sent[0].body);
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "body", "diagnostics", "email", "kind", "name", "platform"}));
    const std::string diagnostics = body["diagnostics"];
    EXPECT_TRUE(diagnostics.starts_with("Korvana 0.6.4 (linux)")) << diagnostics;
    EXPECT_NE(diagnostics.find("the line logged just before the send\n"), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find("feedback sent"), std::string::npos) << "taken before the answer";
    // The success line names the kind passed in, here "diagnostics", and is last because it is
    // written once the answer is in.
    EXPECT_EQ(messages(ctx.log_ring).back(), "feedback sent (diagnostics)");
}

TEST_F(Feedback, the_client_key_always_and_the_bearer_only_for_a_token) {
    // An authorization of nullopt means the header must be absent, not empty. The empty token
    // shares that expectation with the missing one, so a bare "Bearer " is never accepted.
    struct Case { const char* name; std::optional<std::string> token; std::optional<std::string> authorization; };
    const Case cases[] = {
        {"signed out", std::nullopt, std::nullopt},
        {"an empty stored token", std::string{}, std::nullopt},
        {"signed in", std::string{"tok-1"}, std::string{"Bearer tok-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        FeedbackOptions o;
        o.read_token = [&] { return c.token; };
        ASSERT_TRUE(send_feedback_with(ctx, {"feedback", std::nullopt, std::nullopt, "hi", false}, o).has_value());
        const auto sent = posts();
        ASSERT_EQ(sent.size(), 1u);
        // Checked in every case: the client key goes out whether or not there is a token, so a
        // bearer adds to it and does not replace it.
        EXPECT_EQ(sent[0].header("x-api-key"), std::optional<std::string>{testing_support::test_key});
        EXPECT_EQ(sent[0].header("Content-Type"), std::optional<std::string>{"application/json"});
        EXPECT_EQ(sent[0].header("Authorization"), c.authorization);
        EXPECT_EQ(sent[0].header("x-device-id"), std::nullopt);
    }
}

TEST_F(Feedback, each_answer_becomes_its_text_and_line) {
    // No rejection means the send must succeed. 299 and 300 sit on either side of the success
    // range's upper edge, and 429 is the one status here whose error is a fixed text, while its
    // log line still gives the number.
    struct Case { int status; std::optional<std::string> rejection; std::string line; };
    const Case cases[] = {
        {204, std::nullopt, "feedback sent (feedback)"},
        {200, std::nullopt, "feedback sent (feedback)"},
        {299, std::nullopt, "feedback sent (feedback)"},
        {429, std::string{too_many_reports}, "feedback failed: HTTP 429"},
        {503, std::string{"HTTP 503"}, "feedback failed: HTTP 503"},
        {400, std::string{"HTTP 400"}, "feedback failed: HTTP 400"},
        {302, std::string{"HTTP 302"}, "feedback failed: HTTP 302"},  // never followed
        {300, std::string{"HTTP 300"}, "feedback failed: HTTP 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        service.reset();
        ASSERT_EQ(service.set_feedback_script(json{{"status", c.status}}), std::nullopt);
        auto answer = send_feedback_with(ctx, {"feedback", std::nullopt, std::nullopt, "hi", false}, signed_out());
        if (c.rejection) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), *c.rejection);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error();
            EXPECT_TRUE(answer->is_null());
        }
        // The log ring is not reset between cases, so only its newest line belongs to this one.
        EXPECT_EQ(messages(ctx.log_ring).back(), c.line);
        EXPECT_EQ(posts().size(), 1u) << "nothing is retried";
    }
    // A key the service does not know is its 401, like any other status.
    ctx.api_key = "not-the-key";
    service.reset();
    auto answer = send_feedback_with(ctx, {"feedback", std::nullopt, std::nullopt, "hi", false}, signed_out());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "HTTP 401");
}

TEST_F(Feedback, no_answer_rejects_with_the_clients_words_and_logs_nothing) {
    auto closed = testing::listen_on();
    ASSERT_TRUE(closed.ok);
    // The port was just bound and is then closed, so it is a real local port where a connection
    // should be refused at once.
    const int port = closed.port;
    ::close(closed.fd);  // nothing listens there any more
    struct Case { const char* name; std::string backend; int delay_ms; };
    const Case cases[] = {
        {"closed port", fmt::format("http://127.0.0.1:{}", port), 0},
        {"a service that stalls past the limit", service.base_url(), 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        // For the closed port the delay has no effect, since the request goes to another address.
        // For the stalling case 3000 ms is ten times the 300 ms client limit set below.
        ASSERT_EQ(service.set_feedback_script(json{{"delay_ms", c.delay_ms}}), std::nullopt);
        ctx.backend_url = c.backend;
        // Counted per case, just before the send, because the ring keeps what came earlier. Unlike
        // an HTTP error status, a send with no answer must leave this count unchanged.
        const auto lines_before = log_snapshot(ctx.log_ring).size();
        FeedbackOptions o = signed_out();
        o.timeout = 300ms;
        const auto start = std::chrono::steady_clock::now();
        auto answer = send_feedback_with(ctx, {"feedback", std::nullopt, std::nullopt, "hi", false}, o);
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(answer.has_value());
        EXPECT_FALSE(answer.error().message.empty());
        // No status was received, so the message must not look like the "HTTP 503" kind of error.
        EXPECT_EQ(answer.error().message.find("HTTP"), std::string::npos) << answer.error();
        // The bound lies between the two delays: a client that waited for the stalled answer would
        // need at least 3000 ms, while one that stops at 300 ms has 2200 ms to spare on a slow
        // machine.
        EXPECT_LT(took, 2500ms) << "the limit ends the wait, not the service";
        EXPECT_EQ(log_snapshot(ctx.log_ring).size(), lines_before);
    }
}

// The page's call through the dispatcher: absent name and email count as null, the answer comes from
// the task, and a signed-out process sends only the client key.
TEST(FeedbackCommand, the_page_call_answers_from_its_task) {
    testing_support::TestApp app;
    devservice::DevService service{testing_support::test_key};
    ASSERT_TRUE(app.start().has_value());
    // Runs what start-up queued before the service exists and the context points to it, so the
    // unfiltered request count below covers the page's call alone.
    app.tasks.run_all();
    ASSERT_GT(service.start(0), 0);
    app.ctx->backend_url = service.base_url();
    auto pending = app.shell->invoke("send_feedback", json{{"kind", "feedback"}, {"body", "hi"}, {"includeDiagnostics", false}});
    // invoke returns before the command has answered; the answer arrives only when the queued task
    // runs in the next step. A count of exactly one there also rules out a second answer.
    EXPECT_EQ(pending->answers, 0);
    app.tasks.run_all();
    ASSERT_EQ(pending->answers, 1);
    ASSERT_TRUE(pending->answer.has_value());
    EXPECT_TRUE(pending->answer->ok) << pending->answer->value;
    EXPECT_TRUE(pending->answer->value.is_null());
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"app_version":"0.6.4","body":"hi","diagnostics":null,"email":null,"kind":"feedback","name":null,"platform":"linux"})");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
}

}  // namespace
}  // namespace korvana
