/*
 * Checks step parsing and the venue decision with tables of literal JSON. The flag cases go
 * through parse_steps first, so they also cover how absent and null keys reach step_server_flags.
 * The error cases compare whole messages, so a change of wording in step.cpp has to be made here
 * too.
 */
#include "runtime/step.h"

#include <gtest/gtest.h>

namespace korvana {
namespace {

using nlohmann::json;

TEST(StepServerFlags, DecidesVenuePerStep) {
    struct Case {
        const char* step;
        bool server;
    };
    // The venue must match to the letter, so "Client" and "client " go to the service. For a
    // client step, only an integer of at least 1 directly inside a capabilities object changes the
    // answer: 1.0 parses as a float, "2" is a string, and the same key under config or inside an
    // array is not looked at.
    const Case cases[] = {
        {R"({"venue":"client"})", false},
        {R"({"venue":"Client"})", true},
        {R"({"venue":"client "})", true},
        {"{}", true},
        {R"({"venue":null})", true},
        {R"({"venue":"server"})", true},
        {R"({"venue":"client","capabilities":{"max_llm_calls":2}})", true},
        {R"({"venue":"client","capabilities":{"max_llm_calls":1}})", true},
        {R"({"venue":"client","capabilities":{"max_llm_calls":0}})", false},
        {R"({"venue":"client","capabilities":{"max_llm_calls":-1}})", false},
        {R"({"venue":"client","capabilities":{"max_llm_calls":1.5}})", false},
        {R"({"venue":"client","capabilities":{"max_llm_calls":1.0}})", false},
        {R"({"venue":"client","capabilities":{"max_llm_calls":"2"}})", false},
        {R"({"venue":"client","capabilities":[{"max_llm_calls":2}]})", false},
        {R"({"venue":"client","config":{"max_llm_calls":2}})", false},
        {R"({"venue":"client","extra":[1,{"x":2}],"artifact":"ab"})", false},
    };
    for (const auto& c : cases) {
        const auto steps = parse_steps(json::array({json::parse(c.step)}));
        // Must be an ASSERT: the next line dereferences steps, which is valid only when parsing
        // succeeded.
        ASSERT_TRUE(steps) << c.step << ": " << steps.error();
        EXPECT_EQ(step_server_flags(*steps), std::vector<bool>{c.server}) << c.step;
    }
}

TEST(ParseSteps, ReadsTheFourKeysAndRejectsWrongTypes) {
    // The first element fills the four keys and adds an unknown one, which must not fail the
    // parse; the second has a null artifact and leaves the rest out.
    const auto steps = parse_steps(json::parse(
        R"([{"artifact":"abc","venue":"client","capabilities":{"fuel":1},"config":[1],"other":true},
            {"artifact":null}])"));
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_EQ(steps->size(), 2u);
    EXPECT_EQ((*steps)[0].artifact, "abc");
    EXPECT_EQ((*steps)[0].venue, "client");
    EXPECT_EQ((*steps)[0].capabilities, json::parse(R"({"fuel":1})"));
    EXPECT_EQ((*steps)[0].config, json::parse("[1]"));
    EXPECT_FALSE((*steps)[1].artifact.has_value());
    EXPECT_TRUE((*steps)[1].capabilities.is_null());

    struct Bad {
        const char* value;
        const char* error;
    };
    // Rows that begin with {} put a valid step first, so the expected index is 1 and a message
    // that always said 0 would be caught.
    const Bad bad[] = {
        {"{}", "expected an array of struct Step, found a map"},
        {R"("steps")", "expected an array of struct Step, found string \"steps\""},
        {R"([{"venue":5}])", "expected a string or null at steps[0].venue, found integer `5`"},
        {R"([{}, {"artifact":true}])", "expected a string or null at steps[1].artifact, found boolean `true`"},
        {R"([{}, "step"])", "expected struct Step at steps[1], found string \"step\""},
        {R"([[]])", "expected struct Step at steps[0], found an array"},
        {R"([null])", "expected struct Step at steps[0], found null"},
        {R"([1.5])", "expected struct Step at steps[0], found floating point `1.5`"},
    };
    for (const auto& b : bad) {
        const auto result = parse_steps(json::parse(b.value));
        // Reading error() from a result that holds a value is undefined, so the loop must not go
        // on past a success.
        ASSERT_FALSE(result) << b.value;
        EXPECT_EQ(result.error(), b.error);
    }
}

}  // namespace
}  // namespace korvana
