/*
 * Checks that replay answers a request only when it equals the recorded one, and that the
 * divergence text says what went wrong. The tests load a Recording with hand-made effects, ask
 * through one of the replay functions and inspect both layers of the result: whether the replay
 * matched, and what the host had answered. Several also check what is left in the recording,
 * because an entry is used up by a mismatch as well as by a match.
 */
#include "ornavel/src/recording/recording.h"

#include <gtest/gtest.h>

namespace ornavel {
namespace {

// A GET with an empty body and no price limit, so a test spells out only the fields it cares
// about.
FetchRequest get(std::string url, HeaderList headers = {}) {
    return FetchRequest{"GET", std::move(url), std::move(headers), {}, std::nullopt};
}

TEST(recording, empty_recording_is_a_divergence) {
    Recording r;
    auto a = replay_fetch(r, get("https://a.test/"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text, "replay divergence: cast performed more effects than recorded");
}

TEST(recording, fetch_matches_every_field) {
    const FetchRequest recorded_req = get("https://a.test/", {{"a", "1"}, {"b", "2"}});
    const FetchResponse resp{200, {}, {'o', 'k'}, 5};
    struct Case {
        const char* name;
        FetchRequest asked;
        bool matches;
    };
    // Each variant copies the recorded request and changes a single field, so a case that wrongly
    // matches points to the field that was not compared.
    FetchRequest other_body = recorded_req;
    other_body.body = {'x'};
    FetchRequest with_price = recorded_req;
    with_price.price_max = 10;
    FetchRequest other_method = recorded_req;
    other_method.method = "get";
    const Case cases[] = {
        {"identical", recorded_req, true},
        {"same headers in another order", get("https://a.test/", {{"b", "2"}, {"a", "1"}}), false},
        {"other url", get("https://a.test/x", {{"a", "1"}, {"b", "2"}}), false},
        {"other body", other_body, false},
        {"price_max present on one side only", with_price, false},
        {"method compared byte for byte", other_method, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recording for each case, since the call below uses up its only entry.
        Recording r{{recorded::Fetch{recorded_req, resp}}};
        auto a = replay_fetch(r, c.asked);
        ASSERT_EQ(a.has_value(), c.matches);
        if (c.matches) {
            // The first check covered the replay; this one covers the recorded host answer inside
            // it, which has to hold a value before the double dereference.
            ASSERT_TRUE(*a);
            EXPECT_EQ(**a, resp);
        } else {
            EXPECT_TRUE(a.error().text.starts_with("replay divergence: recorded fetch FetchRequest {")) << a.error().text;
        }
        EXPECT_EQ(r.size(), 0u);  // consumed either way
    }
}

TEST(recording, wrong_kind_is_consumed_and_named) {
    // Seed, emit and log entries are answered by no replay operation: at the front they derail the next one.
    Recording r{{recorded::Seed{Seed{1, 2}}, recorded::Fetch{get("u"), FetchResponse{}}}};
    auto a = replay_fetch(r, get("u"));
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().text.starts_with("replay divergence: recorded Seed {")) << a.error().text;
    EXPECT_NE(a.error().text.find(", cast asked fetch FetchRequest {"), std::string::npos);
    // Only the seed entry was used up; the fetch is still waiting.
    EXPECT_EQ(r.size(), 1u);
    EXPECT_TRUE(replay_fetch(r, get("u")));  // the fetch behind it now answers

    Recording r2{{recorded::Emit{{1}}}};
    auto d = replay_delegate(r2, DelegateRequest{"claude", "hi", std::nullopt});
    ASSERT_FALSE(d);
    // For a delegation the asked side names just the agent, so the whole text can be compared
    // here.
    EXPECT_EQ(d.error().text, "replay divergence: recorded Emit { bytes: [1] }, cast asked delegate to claude");
}

TEST(recording, delegate_compares_agent_prompt_and_intent) {
    const Intent best_high{Tier::Best, Effort::High};
    struct Case {
        const char* name;
        std::optional<Intent> recorded_intent, asked_intent;
        std::string asked_agent;
        bool matches;
    };
    // The prompt is the same throughout, so each outcome depends on the agent and the intent. An
    // absent intent equals only another absent one and does not act as a wildcard.
    const Case cases[] = {
        {"both without intent", std::nullopt, std::nullopt, "claude", true},
        {"same intent", best_high, best_high, "claude", true},
        {"asked without, recorded with", best_high, std::nullopt, "claude", false},
        {"asked with, recorded without", std::nullopt, best_high, "claude", false},
        {"other effort", best_high, Intent{Tier::Best, Effort::Low}, "claude", false},
        {"agent compared byte for byte", std::nullopt, std::nullopt, "Claude", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r{{recorded::Delegate{"claude", "hi", c.recorded_intent, Delegation{"yes", std::nullopt, "m"}}}};
        auto a = replay_delegate(r, DelegateRequest{c.asked_agent, "hi", c.asked_intent});
        ASSERT_EQ(a.has_value(), c.matches);
        if (c.matches) {
            EXPECT_EQ((*a)->text, "yes");
        }
    }
    // Agent and prompt agree here, so the intents shown in the text are the sole cause of the
    // mismatch.
    Recording r{{recorded::Delegate{"claude", "hi", best_high, Delegation{}}}};
    EXPECT_EQ(replay_delegate(r, DelegateRequest{"claude", "hi", std::nullopt}).error().text,
              "replay divergence: recorded delegate to claude (intent Some(Intent { tier: Best, effort: High })), "
              "cast asked claude (intent None)");
}

TEST(recording, invoke_matches_and_hands_back_the_recorded_answer) {
    const InvokeRequest req{"act", {1, 2}, 500};
    // The same request is recorded twice with different answers, so the results show that entries
    // are used in order and not looked up by request.
    Recording r{{recorded::Invoke{req, InvokeResponse{{9}, 120}}, recorded::Invoke{req, std::unexpected("down")}}};
    auto a = replay_invoke(r, req);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->output, Bytes{9});
    auto b = replay_invoke(r, req);
    // The replay succeeds although the recorded call failed: "down" is the host's own text, not a
    // divergence.
    ASSERT_TRUE(b);
    ASSERT_FALSE(*b);
    EXPECT_EQ(b->error(), "down");
    InvokeRequest other = req;
    other.glint_max = 501;
    Recording r2{{recorded::Invoke{req, InvokeResponse{}}}};
    EXPECT_TRUE(replay_invoke(r2, other).error().text.starts_with("replay divergence: recorded invoke InvokeRequest {"));
}

TEST(recording, llm_stream_yields_recorded_chunks_then_the_end) {
    const LlmRequest req{"p", "sys", 100, std::nullopt};
    Recording r{{recorded::Llm{req, "model-x", {{"a", std::nullopt}, {"b", 3}, {"c", std::nullopt}}}}};
    auto s = replay_llm(r, req);
    ASSERT_TRUE(s);
    // The serving model can be read before any chunk has been taken.
    EXPECT_EQ((*s)->served_by(), "model-x");
    std::string got;
    for (int i = 0; i < 3; ++i) {
        auto n = (*s)->next();
        ASSERT_TRUE(std::holds_alternative<LlmChunk>(n));
        got += std::get<LlmChunk>(n).text;
    }
    EXPECT_EQ(got, "abc");
    EXPECT_TRUE(std::holds_alternative<LlmStream::End>((*s)->next()));
    // Asking again after the end gives the end again, so a caller that reads once too often gets
    // no error.
    EXPECT_TRUE(std::holds_alternative<LlmStream::End>((*s)->next()));

    // A missing system prompt is not equal to "sys", so this request diverges even though its
    // other fields agree.
    LlmRequest no_system = req;
    no_system.system.reset();
    Recording r2{{recorded::Llm{req, std::nullopt, {}}}};
    EXPECT_FALSE(replay_llm(r2, no_system));
}

}  // namespace
}  // namespace ornavel
