// Runs against the dev account service on a free loopback port.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "dev_service.h"
#include "tests/support/loopback.h"
#include "platform/tasks.h"
#include "runtime/pipeline.h"
#include "runtime/pipeline_test_support.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* client_key = "test-client-key";

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.insert(k);
    return keys;
}

class PipelineService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(service.start(0), 0);
        env.backend_url = service.base_url();
        env.api_key = client_key;
        env.device_id = "5c1e0f7a-0000-4000-8000-000000000001";
        env.run_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        env.read_session_token = [this] { return token; };
        env.read_prefer_local = [this] { return prefer_local; };
        env.agents_installed = [this] { return agents; };
        env.emit_event = [this](const json& payload) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
            cv.notify_all();
            if (on_event) on_event(payload);
        };
        env.write_log = [this](std::string_view m) {
            std::lock_guard lock(mutex);
            log.emplace_back(m);
        };
        env.record_receipt = [this](const json& receipt, const MeasuredInputs* measured) {
            std::lock_guard lock(mutex);
            receipts.push_back(receipt);
            measured_count += measured != nullptr ? 1 : 0;
        };
        env.segment_timeout = 10s;
    }
    void TearDown() override { service.stop(); }

    RunArgs args(std::string run_id, std::string action, json steps = json::parse("[{}]")) {
        RunArgs a;
        a.run_id = std::move(run_id);
        a.action_id = std::move(action);
        a.steps = std::move(steps);
        a.input = "in";
        return a;
    }
    void run(RunArgs a) {
        auto prepared = prepare_run(env, std::move(a));
        ASSERT_TRUE(prepared) << prepared.error();
        run_pipeline_blocking(env, *prepared);
    }
    std::vector<json> events_of(const std::string& run_id) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : events) {
            if (e["runId"] == run_id) out.push_back(e);
        }
        return out;
    }
    void wait_for_event(const std::function<bool(const json&)>& match) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
            return std::any_of(events.begin(), events.end(), match);
        }));
    }

    // Token events go to `events` too, each waiting in `untaken` until the test takes it, as the page
    // does once it has drawn one.
    void pace_tokens() {
        env.emit_paced = [this](const json& payload, std::function<void()> taken) {
            std::lock_guard lock(mutex);
            events.push_back(payload);
            untaken.push_back(std::move(taken));
            cv.notify_all();
        };
    }
    std::vector<std::string> tokens_of(const std::string& run_id) {
        std::vector<std::string> out;
        for (const auto& e : events_of(run_id))
            if (e["ev"] == "token") out.push_back(e["t"]);
        return out;
    }

    devservice::DevService service{client_key};
    PipelineEnv env;
    std::deque<std::function<void()>> untaken;
    std::optional<std::string> token;
    bool prefer_local = false;
    std::vector<std::string> agents;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<json> events;
    std::vector<std::string> log;
    std::vector<json> receipts;
    int measured_count = 0;
    std::function<void(const json&)> on_event;
};

TEST_F(PipelineService, SegmentRequestCarriesExactlyItsHeadersAndBody) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        bool prefer_local;
        std::vector<std::string> agents;
        std::optional<std::string> def_hash;
        std::optional<json> config;
        std::optional<std::string> want_auth;
        std::string want_local;
        std::optional<std::string> want_agents;
        std::string want_body;
    };
    const std::vector<Case> cases = {
        {"signed in, agents, config", "tok", true, {"claude", "codex"}, "d3f", json{{"b", 2}, {"a", "x"}},
         "Bearer tok", "1", "claude,codex",
         R"({"action_id":"echo","config":{"a":"x","b":2},"def_hash":"d3f","inputs":"in","segment":0})"},
        {"signed out, no agents, no config", std::nullopt, false, {}, std::nullopt, std::nullopt,
         std::nullopt, "0", std::nullopt, R"({"action_id":"echo","def_hash":"","inputs":"in","segment":0})"},
        {"empty token, empty config", "", false, {}, std::nullopt, json::object(), std::nullopt, "0",
         std::nullopt, R"({"action_id":"echo","def_hash":"","inputs":"in","segment":0})"},
        {"null config", std::nullopt, false, {"codex"}, std::nullopt, json(nullptr), std::nullopt, "0",
         "codex", R"({"action_id":"echo","def_hash":"","inputs":"in","segment":0})"},
    };
    service.set_script("echo", json{{"tokens", {"o", "k"}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        service.set_script("echo", json{{"tokens", {"o", "k"}}});
        token = c.token;
        prefer_local = c.prefer_local;
        agents = c.agents;
        RunArgs a = args("r", "echo");
        a.def_hash = c.def_hash;
        a.config = c.config;
        run(std::move(a));
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/v1/runs/segment");
        EXPECT_EQ(r.header("x-api-key"), client_key);
        EXPECT_EQ(r.header("x-device-id"), env.device_id);
        EXPECT_EQ(r.header("x-korvana-local"), c.want_local);
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("x-korvana-agents"), c.want_agents);
        EXPECT_EQ(r.header("authorization"), c.want_auth);
        EXPECT_EQ(r.header("expect"), std::nullopt);
        EXPECT_EQ(r.body, c.want_body);
    }
}

TEST_F(PipelineService, ServerRunStreamsTokensAndCompletesWithExactPayloads) {
    service.set_script("echo", json{{"tokens", {"He", "llo"}}, {"receipt", {{"credits", 2}}}});
    run(args("p1", "echo"));
    const auto ev = events_of("p1");
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"status","kind":"segment","venue":"server","runId":"p1"})"));
    EXPECT_EQ(ev[1], json::parse(R"({"ev":"token","t":"He","runId":"p1"})"));
    EXPECT_EQ(ev[2], json::parse(R"({"ev":"token","t":"llo","runId":"p1"})"));
    EXPECT_EQ(keys_of(ev[3]), (std::set<std::string>{"ev", "receiptId", "runId", "text"}));
    EXPECT_EQ(ev[3]["ev"], "done");
    EXPECT_EQ(ev[3]["text"], "Hello");
    // Keys come out in byte order.
    EXPECT_TRUE(ev[3].dump().starts_with(R"({"ev":"done","receiptId":")"));

    ASSERT_EQ(receipts.size(), 1u);
    const json& receipt = receipts[0];
    EXPECT_EQ(keys_of(receipt), (std::set<std::string>{"action_id", "label", "lines", "receipt_id",
                                                       "server_receipts", "settlement", "total_glint",
                                                       "ts", "venue"}));
    EXPECT_EQ(receipt["receipt_id"], ev[3]["receiptId"]);
    EXPECT_EQ(receipt["label"], "echo");
    EXPECT_EQ(receipt["venue"], "server");
    EXPECT_EQ(receipt["settlement"], "settled");
    EXPECT_EQ(receipt["server_receipts"], json::parse(R"([{"credits":2}])"));
    EXPECT_EQ(measured_count, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"pipeline: start echo (1 steps, input 2 chars)",
                                             "pipeline: echo done (server, 0 glint measured)"}));
}

TEST_F(PipelineService, TokensReachTheSinkWhileTheServiceIsStillStreaming) {
    // The service holds the stream after the first token until released; only a client that
    // forwards tokens as they arrive can release it.
    service.set_script("slow", json{{"tokens", {"first"}}, {"end", "hold"}, {"hold_ms", 8000},
                                    {"after_hold", "done"}});
    on_event = [this](const json& e) {
        if (e["ev"] == "token") service.release_holds();
    };
    const auto start = std::chrono::steady_clock::now();
    run(args("p", "slow"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    const auto ev = events_of("p");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1]["t"], "first");
    EXPECT_EQ(ev[2]["ev"], "done");
    EXPECT_EQ(ev[2]["text"], "first");
}

// 2,000 pieces while the page has not taken the first: the rest goes as one more event, ahead of the
// run's end, whichever way it ends.
TEST_F(PipelineService, APageThatHasNotTakenTheFirstTokenGetsTheRestInOneEvent) {
    pace_tokens();
    std::vector<std::string> pieces;
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        pieces.push_back("w" + std::to_string(i) + " ");
        text += pieces.back();
    }
    {
        SCOPED_TRACE("done: the answer is what streamed, so the done event carries no text");
        service.set_script("many", json{{"tokens", pieces}});
        run(args("done", "many"));
        EXPECT_EQ(tokens_of("done"), (std::vector<std::string>{"w0 ", text.substr(3)}));
        const auto ev = events_of("done");
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[3]["ev"], "done");
        EXPECT_FALSE(ev[3].contains("text")) << ev[3].dump().substr(0, 200);
    }
    {
        SCOPED_TRACE("a stream cut short: all of what came is ahead of the failure, joined");
        service.set_script("cut", json{{"tokens", pieces}, {"end", "eof"}});
        run(args("cut", "cut"));
        EXPECT_EQ(tokens_of("cut"), (std::vector<std::string>{"w0 ", text.substr(3)}));
        const auto ev = events_of("cut");
        ASSERT_EQ(ev.size(), 4u);
        EXPECT_EQ(ev[3]["ev"], "fail");
        EXPECT_EQ(ev[3]["kind"], "incomplete");
    }
}

TEST_F(PipelineService, NewerRunOrCancelStopsTheStreamingRunSilently) {
    for (const bool by_cancel : {false, true}) {
        SCOPED_TRACE(by_cancel ? "cancel" : "newer run");
        service.reset();
        {
            std::lock_guard lock(mutex);
            events.clear();
            receipts.clear();
        }
        service.set_script("old", json{{"tokens", {"a1"}}, {"end", "hold"}, {"hold_ms", 8000}});
        service.set_script("new", json{{"tokens", {"b1"}}});
        auto first = prepare_run(env, args("A", "old"));
        ASSERT_TRUE(first);
        const auto start = std::chrono::steady_clock::now();
        std::thread older([&] { run_pipeline_blocking(env, *first); });
        wait_for_event([](const json& e) { return e["runId"] == "A" && e["ev"] == "token"; });
        if (by_cancel) {
            pipeline_cancel(env);
        } else {
            run(args("B", "new"));
        }
        older.join();
        // The older run let go of its connection at once, not at the end of the 8 s hold.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const auto a = events_of("A");
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0]["ev"], "status");
        EXPECT_EQ(a[1]["t"], "a1");
        if (by_cancel) {
            EXPECT_TRUE(receipts.empty());
        } else {
            const auto b = events_of("B");
            ASSERT_EQ(b.size(), 3u);
            EXPECT_EQ(b[2]["text"], "b1");
            EXPECT_EQ(receipts.size(), 1u);  // only the newer run's
        }
    }
}

TEST_F(PipelineService, FailuresBecomeFailEventsOfTheirKindAndOneLogLine) {
    env.segment_timeout = 1000ms;
    struct Case {
        const char* name;
        json script;
        json want;         // the fail payload without "ev" and "runId"
        std::string log;   // the run's failure line
    };
    const std::vector<Case> cases = {
        {"401", json{{"status", 401}, {"body", "{}"}}, json{{"kind", "unauthorized"}},
         "pipeline: act failed: unauthorized (status 401)"},
        {"402 without code", json{{"status", 402}, {"body", R"({"message":"top up"})"}},
         json{{"kind", "out_of_glint"}, {"message", "top up"}, {"needed", nullptr}, {"available", nullptr}},
         "pipeline: act failed: out_of_glint (status 402)"},
        {"402 with null code", json{{"status", 402}, {"body", R"({"message":"top up","code":null})"}},
         json{{"kind", "error"}, {"message", "top up (402)"}, {"status", 402}},
         "pipeline: act failed: error (status 402)"},
        {"500 not JSON", json{{"status", 500}, {"body", "<html>"}},
         json{{"kind", "error"}, {"message", "request failed (500)"}, {"status", 500}},
         "pipeline: act failed: error (status 500)"},
        {"502", json{{"status", 502}, {"body", R"({"message":"bad gateway for in"})"}},
         json{{"kind", "error"}, {"message", "bad gateway for in (502)"}, {"status", 502}},
         "pipeline: act failed: error (status 502)"},
        {"302", json{{"status", 302}, {"body", ""}},
         json{{"kind", "error"}, {"message", "request failed (302)"}, {"status", 302}},
         "pipeline: act failed: error (status 302)"},
        {"error data before text", json{{"lines", {"event: error", R"(data: {"code":"vendor_suspended","message":"v"})"}}},
         json{{"kind", "vendor_suspended"}, {"message", "v"}}, "pipeline: act failed: vendor_suspended (status 200)"},
        {"error data after text", json{{"lines", {R"(data: {"t":"x"})", "event: error", R"(data: {"code":"out_of_glint"})"}}},
         json{{"kind", "incomplete"}, {"code", "out_of_glint"}},
         "pipeline: act failed: incomplete (status 200) — code out_of_glint"},
        {"end of body without done", json{{"tokens", {"x"}}, {"end", "eof"}},
         json{{"kind", "incomplete"}, {"code", nullptr}}, "pipeline: act failed: incomplete (status 200)"},
        // The service answered: a stall or a cut after the first tokens is a stream cut short, not
        // an unreachable network, and the tokens stand.
        {"stall after tokens", json{{"tokens", {"ONE ", "TWO "}}, {"end", "hold"}, {"hold_ms", 8000}},
         json{{"kind", "incomplete"}, {"code", nullptr}}, "pipeline: act failed: incomplete (status 200)"},
        {"stall before any token", json{{"tokens", json::array()}, {"end", "hold"}, {"hold_ms", 8000}},
         json{{"kind", "incomplete"}, {"code", nullptr}}, "pipeline: act failed: incomplete (status 200)"},
        {"cut after tokens", json{{"tokens", {"ONE "}}, {"end", "cut"}},
         json{{"kind", "incomplete"}, {"code", nullptr}}, "pipeline: act failed: incomplete (status 200)"},
        {"line not UTF-8", json{{"lines", {"data: {\"t\":\"\xC3(\"}"}}},
         json{{"kind", "unreadable"}, {"message", "stream line is not valid UTF-8"}},
         "pipeline: act failed: unreadable (status 200) — stream line is not valid UTF-8"},
        {"malformed lines, then the end", json{{"lines", {"data: {\"t\":", "<p>garbled</p>"}}, {"end", "eof"}},
         json{{"kind", "unreadable"}, {"message", "the stream ended without done after text that is no event"}},
         "pipeline: act failed: unreadable (status 200) — the stream ended without done after text that is no "
         "event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.set_script("act", c.script);
        const std::string id = c.name;
        const auto start = std::chrono::steady_clock::now();
        log.clear();
        run(args(id, "act"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const auto ev = events_of(id);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(testing_support::failure_of(ev.back()), c.want);
        std::vector<std::string> failed;
        for (const auto& line : log)
            if (line.find(" failed") != std::string::npos) failed.push_back(line);
        EXPECT_EQ(failed, std::vector<std::string>{c.log});
    }
    // The tokens that came before a stall or a cut reached the page, and nothing took them back.
    std::vector<std::string> stalled;
    for (const auto& e : events_of("stall after tokens"))
        if (e["ev"] == "token") stalled.push_back(e["t"]);
    EXPECT_EQ(stalled, (std::vector<std::string>{"ONE ", "TWO "}));
    EXPECT_TRUE(receipts.empty());

    // Nothing listening at all: the network (here, the service) was not reached.
    env.backend_url = "http://127.0.0.1:1";
    log.clear();
    run(args("nobody", "act"));
    const json nobody = events_of("nobody").back();
    EXPECT_EQ(nobody["kind"], "offline");
    EXPECT_EQ(keys_of(nobody), (std::set<std::string>{"ev", "kind", "message", "runId"}));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("pipeline: act failed: offline — ")) << log[1];
}

// Peers no service would be: an answer that turns to text without a line feed and then stalls or
// ends. The page is told the answer could not be read, never that the network is down.
TEST_F(PipelineService, AnAnswerThatCannotBeReadIsNotOffline) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* name;
        std::string body;
        bool hold;  // the peer keeps the connection open and silent after the body
        json want;
    };
    const std::vector<Case> cases = {
        {"junk without a line feed, then silence", "data: {\"t\":\"ONE \"}\n\x01\x02garbage garbage", true,
         json{{"kind", "unreadable"}, {"message", ""}}},
        {"junk without a line feed, then the end", "data: {\"t\":\"ONE \"}\ngarbage garbage", false,
         json{{"kind", "unreadable"}, {"message", "the stream ended without done after text that is no event"}}},
        {"a line cut in its data, then silence", "data: {\"t\":\"ONE \"}\ndata: {\"t\":\"TW", true,
         json{{"kind", "incomplete"}, {"code", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScriptedPeer peer(head + c.body, c.hold);
        ASSERT_TRUE(peer.ok());
        env.backend_url = peer.base_url();
        // A held peer stays silent until the test ends: only the time-out ends that run. A peer that
        // closes ends the run by itself, and a limit there could only be met by a busy machine.
        env.segment_timeout = c.hold ? 1000ms : 24h;
        run(args(c.name, "act"));
        const auto ev = events_of(c.name);
        ASSERT_GE(ev.size(), 3u);
        EXPECT_EQ(ev[1]["t"], "ONE ");
        json fail = ev.back();
        EXPECT_EQ(fail["ev"], "fail");
        if (fail.contains("message") && c.want["message"] == "") {
            EXPECT_FALSE(fail["message"].get<std::string>().empty());  // the client's own time-out text
            fail["message"] = "";
        }
        fail.erase("ev");
        fail.erase("runId");
        EXPECT_EQ(fail, c.want);
    }

    // An error answer too long to read is an answer all the same. The peer closes once it is sent, so
    // the run ends without a time-out however long the 9 MiB take.
    env.segment_timeout = 24h;
    const std::string body(std::size_t{9} << 20, 'x');
    testing::ScriptedPeer bloated("HTTP/1.1 500 Oops\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body,
                                  false);
    ASSERT_TRUE(bloated.ok());
    env.backend_url = bloated.base_url();
    run(args("bloated", "act"));
    const auto ev = events_of("bloated");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["kind"], "unreadable");
    EXPECT_EQ(ev.back()["message"], "error body of status 500 is longer than 8388608 bytes");
}

TEST_F(PipelineService, ASegmentWhoseTextPassesTheCapEndsUnread) {
    // Every line is within its own cap; together they would be 96 MiB of text.
    const std::string line = "data: {\"t\":\"" + std::string(1 << 20, 'x') + "\"}\n";
    testing::EndlessPeer peer("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
                              line, std::uint64_t{96} * line.size());
    ASSERT_TRUE(peer.ok());
    env.backend_url = peer.base_url();
    // The peer ends the stream by itself, so nothing here needs a time-out: a run that missed the cap
    // would end "incomplete" once the peer closes, however long 96 MiB take a busy, sanitized build.
    env.segment_timeout = 24h;
    run(args("big", "act"));
    const auto ev = events_of("big");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["ev"], "fail");
    EXPECT_EQ(ev.back()["kind"], "unreadable");
    EXPECT_EQ(ev.back()["message"], "segment text is longer than 67108864 bytes");
}

TEST_F(PipelineService, AudioAnswerCompletesWithAudioAndNoText) {
    service.set_script("speak", json{{"tokens", {"spoken"}}, {"audio", {{"b64", "SUQz"}}}});
    run(args("p", "speak"));
    const json done = events_of("p").back();
    EXPECT_EQ(keys_of(done), (std::set<std::string>{"audio", "ev", "receiptId", "runId"}));
    EXPECT_EQ(done["audio"], json::parse(R"({"b64":"SUQz","mime":"audio/mpeg"})"));
}

TEST_F(PipelineService, SegmentsAndClientStepsHandTextAlong) {
    struct LocalCall {
        bool first;
        bool streams;
        std::string current;
    };
    std::vector<LocalCall> calls;
    env.run_local_step = [&](const LocalStepCall& c) -> std::expected<std::string, PipelineError> {
        calls.push_back({c.first, c.run_id.has_value(), c.current_text});
        return c.current_text + "+local\xFF";  // not valid UTF-8 on purpose
    };
    const json client = {{"venue", "client"}};
    const json server = json::object();

    // client, client, server, client: three segments, the server one is segment 0 and streams nothing.
    service.set_script("mix", json{{"tokens", {"S"}}});
    run(args("m", "mix", json::array({client, client, server, client})));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_TRUE(calls[0].first);
    EXPECT_FALSE(calls[1].first);
    EXPECT_FALSE(calls[2].first);
    EXPECT_EQ(calls[1].current, "in+local\xEF\xBF\xBD");
    EXPECT_EQ(calls[2].current, "S");
    EXPECT_FALSE(calls[0].streams);
    EXPECT_TRUE(calls[2].streams);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(json::parse(requests[0].body)["inputs"], "in+local\xEF\xBF\xBD+local\xEF\xBF\xBD");
    std::vector<std::string> kinds;
    for (const auto& e : events_of("m")) kinds.push_back(e["ev"].get<std::string>() + (e.contains("t") ? ":t" : ""));
    EXPECT_EQ(kinds, (std::vector<std::string>{"status", "status", "status", "status", "done"}));
    EXPECT_EQ(keys_of(events_of("m")[0]), (std::set<std::string>{"ev", "runId", "venue"}));
    EXPECT_EQ(receipts.back()["venue"], "mixed");
    EXPECT_EQ(receipts.back()["settlement"], "settled");
    EXPECT_EQ(measured_count, 0);

    // server (audio), client, server: the client step gets the text from before the audio segment;
    // the second server segment is ordinal 1; the run ends with the audio.
    calls.clear();
    service.reset();
    service.set_script("tts#0", json{{"tokens", {"dropped"}}, {"audio", {{"b64", "QQ=="}, {"mime", "audio/wav"}}}});
    service.set_script("tts#1", json{{"tokens", {"T"}}});
    run(args("t", "tts", json::array({server, client, server})));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].current, "in");
    const auto seg = service.requests();
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(json::parse(seg[0].body)["segment"], 0);
    EXPECT_EQ(json::parse(seg[1].body)["segment"], 1);
    const auto t = events_of("t");
    // Only the last segment streams its pieces.
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const json& e) { return e["ev"] == "token"; }), 1);
    EXPECT_EQ(t.back()["audio"], json::parse(R"({"b64":"QQ==","mime":"audio/wav"})"));
    EXPECT_FALSE(t.back().contains("text"));

    // An all-client run is measured and records an upload record.
    run(args("c", "local", json::array({client})));
    EXPECT_EQ(receipts.back()["venue"], "client");
    EXPECT_EQ(receipts.back()["settlement"], "measured");
    EXPECT_EQ(measured_count, 1);
}

TEST_F(PipelineService, WithoutALocalRunnerAClientStepFailsNamingIt) {
    run(args("c", "local", json::parse(R"([{"venue":"client"}])")));
    const auto ev = events_of("c");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], json::parse(R"({"ev":"status","venue":"client","runId":"c"})"));
    EXPECT_EQ(ev[1]["kind"], "error");
    EXPECT_NE(ev[1]["message"].get<std::string>().find("WebAssembly step runner"), std::string::npos);
    EXPECT_TRUE(receipts.empty());
}

TEST_F(PipelineService, RejectedStepsLeaveTheGenerationAlone) {
    struct Case {
        json steps;
        std::string error_start;
    };
    const Case cases[] = {
        {json::array(), "empty pipeline"},
        {json::object(), "bad steps: "},
        {json::parse(R"([{"venue":5}])"), "bad steps: "},
        {json::parse(R"(["x"])"), "bad steps: "},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_run(env, args("x", "echo", c.steps));
        ASSERT_FALSE(prepared);
        EXPECT_TRUE(prepared.error().starts_with(c.error_start)) << prepared.error();
    }
    EXPECT_EQ(env.run_generation->load(), 0u);
    EXPECT_TRUE(log.empty());
    auto ok = prepare_run(env, args("x", "echo"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->generation, 1u);
    pipeline_cancel(env);
    pipeline_cancel(env);
    EXPECT_EQ(env.run_generation->load(), 3u);
    // The superseded prepared run ends at its first check without a word.
    run_pipeline_blocking(env, *ok);
    EXPECT_TRUE(events_of("x").empty());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PipelineService, DemoActionsAnswerAndUnknownActionsAreGone) {
    RunArgs upper = args("u", "uppercase");
    upper.input = "make it loud";
    run(std::move(upper));
    EXPECT_EQ(events_of("u").back()["text"], "MAKE IT LOUD");
    RunArgs count = args("w", "word_count");
    count.input = "one two  three";
    run(std::move(count));
    EXPECT_EQ(events_of("w").back()["text"], "3 words");
    RunArgs table = args("t", "table");
    table.input = "ab c";
    run(std::move(table));
    EXPECT_EQ(events_of("t").back()["text"],
              "| # | word | letters |\n|---|---|---|\n| 1 | ab | 2 |\n| 2 | c | 1 |\n");
    run(args("g", "no_such_action"));
    EXPECT_EQ(events_of("g").back(), json::parse(R"({"ev":"fail","kind":"action_gone","runId":"g"})"));
    env.api_key = "wrong";
    run(args("k", "uppercase"));
    EXPECT_EQ(events_of("k").back()["kind"], "unauthorized");
}

// Holds blocking tasks until the test runs them, in any order it likes.
class HeldTasks : public platform::TaskRuntime {
public:
    void spawn(Task task) override { held.push_back(std::move(task)); }
    void spawn_blocking(Task task) override { held.push_back(std::move(task)); }
    std::vector<Task> held;
};

TEST_F(PipelineService, GenerationsFollowCallOrderWhateverOrderThePoolRunsIn) {
    HeldTasks tasks;
    std::vector<std::string> answers;
    auto answer = [&](const char* who) {
        return [&answers, who](std::expected<void, std::string> r) {
            answers.push_back(std::string(who) + (r ? ":ok" : ":" + r.error()));
        };
    };
    start_run_pipeline(env, args("old", "uppercase"), tasks, answer("old"));
    start_run_pipeline(env, args("bad", "uppercase", json::array()), tasks, answer("bad"));
    start_run_pipeline(env, args("new", "uppercase"), tasks, answer("new"));
    EXPECT_EQ(env.run_generation->load(), 2u);  // taken at the call, not when the pool gets to it
    EXPECT_EQ(answers, std::vector<std::string>{"bad:empty pipeline"});
    ASSERT_EQ(tasks.held.size(), 2u);
    // The pool starts the newer run first; the older one must not win afterwards.
    tasks.held[1]();
    tasks.held[0]();
    EXPECT_EQ(answers, (std::vector<std::string>{"bad:empty pipeline", "new:ok", "old:ok"}));
    EXPECT_EQ(events_of("new").back()["text"], "IN");
    EXPECT_TRUE(events_of("old").empty());
    EXPECT_EQ(receipts.size(), 1u);
}

TEST_F(PipelineService, ARunWhoseTaskFailsAnswersWithTheRuntimesDescriptionAndSendsNoEvent) {
    // The step's runner runs out of memory on the real pool: the call rejects at once with the task
    // runtime's description, and the page hears nothing but the step's start.
    env.run_local_step = [](const LocalStepCall&) -> std::expected<std::string, PipelineError> {
        throw std::bad_alloc();
    };
    const json client_step = json::parse(R"([{"venue":"client"}])");
    auto pool = platform::make_thread_pool_runtime(1, 2);
    std::promise<std::expected<void, std::string>> answered;
    auto answer = answered.get_future();
    start_run_pipeline(env, args("boom", "act", client_step), *pool,
                       [&answered](std::expected<void, std::string> r) { answered.set_value(std::move(r)); });
    ASSERT_EQ(answer.wait_for(1s), std::future_status::ready) << "the run never answered";
    EXPECT_EQ(answer.get(), std::unexpected(std::string("task failed: std::bad_alloc")));
    pool.reset();
    EXPECT_EQ(events_of("boom"), std::vector<json>{json::parse(R"({"ev":"status","runId":"boom","venue":"client"})")});
    EXPECT_TRUE(receipts.empty());

    // A run task that the runtime lets go of unrun (cancelled, or the runtime shut down) answers too.
    HeldTasks held;
    std::optional<std::expected<void, std::string>> dropped;
    start_run_pipeline(env, args("dropped", "act", client_step), held,
                       [&dropped](std::expected<void, std::string> r) { dropped = std::move(r); });
    ASSERT_EQ(held.held.size(), 1u);
    EXPECT_FALSE(dropped.has_value());
    held.held.clear();
    EXPECT_EQ(dropped, std::unexpected(std::string("task ended without answering")));
    EXPECT_TRUE(events_of("dropped").empty());
}

// An error answer whose body is cut short (the peer promises more than it sends, then closes) is
// judged by its status with the body taken as null, even when the bytes that came would parse. A
// 2xx answer cut short is a stream cut short, or one that could not be read when what came is no
// stream.
TEST_F(PipelineService, AnErrorAnswerWhoseBodyIsCutIsJudgedByItsStatus) {
    struct Case {
        int status;
        json want;  // the fail payload without "ev" and "runId"
    };
    const Case cases[] = {
        {401, json{{"kind", "unauthorized"}}},
        {402, json{{"kind", "error"}, {"message", "request failed (402)"}, {"status", 402}}},
        {429, json{{"kind", "error"}, {"message", "request failed (429)"}, {"status", 429}}},
        {500, json{{"kind", "error"}, {"message", "request failed (500)"}, {"status", 500}}},
    };
    const std::string bodies[] = {"", R"({"code":"out_of_glint","message":"top up"})"};
    auto fail_of = [&](int status, const std::string& body) {
        const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                 " Refused\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size() + 100) + "\r\nConnection: close\r\n\r\n";
        testing::EndlessPeer peer(head, body, body.size());
        EXPECT_TRUE(peer.ok());
        env.backend_url = peer.base_url();
        const std::string id = std::to_string(status) + "/" + std::to_string(body.size());
        run(args(id, "act"));
        const auto ev = events_of(id);
        if (ev.empty()) return json("no event");
        json fail = ev.back();
        EXPECT_EQ(fail["ev"], "fail");
        fail.erase("ev");
        fail.erase("runId");
        return fail;
    };
    for (const auto& c : cases) {
        for (const auto& body : bodies) {
            SCOPED_TRACE(std::to_string(c.status) + " after " + std::to_string(body.size()) + " body bytes");
            EXPECT_EQ(fail_of(c.status, body), c.want);
        }
    }
    for (const auto& body : bodies) {
        SCOPED_TRACE("200 after " + std::to_string(body.size()) + " body bytes");
        const json fail = fail_of(200, body);
        EXPECT_EQ(fail.value("kind", ""), body.empty() ? "incomplete" : "unreadable") << fail.dump();
    }
}

}  // namespace
}  // namespace korvana
