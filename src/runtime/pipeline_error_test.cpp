/*
 * Checks, table by table, how failures are turned into a PipelineError and how that error is
 * written as JSON. Rows pair an input with the exact value wanted, and the mapper tests compare
 * whole variants, so the right kind with one wrong field still fails. The JSON test compares
 * dumped text instead. No state passes between tests, so a new rule needs only a new row.
 */
#include "runtime/pipeline_error.h"

#include <gtest/gtest.h>

namespace korvana {
namespace {

using nlohmann::json;
using namespace pipeline_errors;

// The rows also fix precedence: status 401 beats the code in the body, and at status 400 an
// "unknown action" message beats it too, as the host_denied row shows. That message match is
// case-sensitive and needs the status. Wanted Other values leave their status field unset, so the
// status may show up only in the text, as in "slow down (429)".
TEST(ParseApiError, MapsBodiesAndStatuses) {
    struct Case {
        const char* body;
        std::optional<long> status;
        PipelineError want;
    };
    // Amounts count only when they are non-negative JSON integers: 40 is kept, while 5.5, -1, 1e2
    // (parsed as a float) and "5" become empty. 18446744073709551615 is the largest 64-bit
    // unsigned value and must survive intact. A missing or non-string message becomes "request
    // failed", but an empty one is kept, giving " (500)".
    const Case cases[] = {
        {R"({"message":"unknown action"})", 400, ActionGone{}},
        {R"({"message":"unknown action: x","code":"host_denied"})", 400, ActionGone{}},
        {R"({"message":"Unknown action"})", 400, Other{"Unknown action (400)"}},
        {R"({"message":"unknown"})", 400, Other{"unknown (400)"}},
        {R"({"message":"unknown action"})", std::nullopt, Other{"unknown action"}},
        {"{}", 401, Unauthorized{}},
        {R"({"code":"host_denied"})", 401, Unauthorized{}},
        {"{}", std::nullopt, Other{"request failed"}},
        {R"({"code":"out_of_glint","needed":40,"available":5.5})", 402,
         OutOfGlint{40, std::nullopt, "request failed"}},
        {R"({"code":"out_of_glint","needed":-1,"available":1e2,"message":"m"})", std::nullopt,
         OutOfGlint{std::nullopt, std::nullopt, "m"}},
        {R"({"code":"out_of_glint","needed":18446744073709551615,"available":"5"})", 402,
         OutOfGlint{18446744073709551615ull, std::nullopt, "request failed"}},
        {R"({"code":"host_denied"})", 403, HostDenied{""}},
        {R"({"code":"host_denied","host":"api.example.test"})", std::nullopt,
         HostDenied{"api.example.test"}},
        {R"({"code":"secret_missing","host":"h","name":7})", 409, SecretMissing{"h", ""}},
        {R"({"code":"vendor_suspended","message":"paused"})", 403, VendorSuspended{"paused"}},
        {R"({"code":"vendor_suspended"})", std::nullopt, VendorSuspended{"request failed"}},
        {R"({"code":"rate_limited","message":"slow down"})", 429, Other{"slow down (429)"}},
        {R"({"code":"rate_limited","message":"slow down"})", std::nullopt, Other{"slow down"}},
        {R"({"code":5,"message":""})", 500, Other{" (500)"}},
        {"null", 502, Other{"request failed (502)"}},
        {R"(["message"])", 500, Other{"request failed (500)"}},
        {R"({"message":3})", 400, Other{"request failed (400)"}},
    };
    for (const auto& c : cases) {
        // In the failure text, -1 stands for a case without a status.
        EXPECT_EQ(parse_api_error(json::parse(c.body), c.status), c.want)
            << c.body << " status " << c.status.value_or(-1);
    }
}

// Prefixes are case-sensitive and stripped repeatedly. Offline text is also trimmed, including the
// no-break and ideographic spaces written here as UTF-8 bytes, whereas agent names keep their
// leading space. A secret's host ends at the first colon, so "h:a:b" gives host "h" and name
// "a:b".
TEST(ClassifyHostError, MapsPrefixesExactly) {
    struct Case {
        std::string text;
        PipelineError want;
    };
    const Case cases[] = {
        {"offline: connection refused ", Offline{"connection refused"}},
        {"offline:", Offline{""}},
        {"offline:offline: twice", Offline{"twice"}},
        {"offline:\xC2\xA0reason\xE3\x80\x80", Offline{"reason"}},
        {"Offline: x", Other{"host error: Offline: x"}},
        {"agent-missing:claude", AgentUnavailable{"claude", true}},
        {"agent-unsupported: codex", AgentUnavailable{" codex", false}},
        {"agent-missing:agent-missing:x", AgentUnavailable{"x", true}},
        {"secret-missing:api.example.test:token", SecretMissing{"api.example.test", "token"}},
        {"secret-missing:api.example.test", SecretMissing{"api.example.test", ""}},
        {"secret-missing:h:a:b", SecretMissing{"h", "a:b"}},
        {"something broke", Other{"host error: something broke"}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_host_error_text(c.text), c.want) << c.text;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(classify_out_of_glint(120, 100), (PipelineError{OutOfGlint{120, 100, "the run's budget ran out"}}));
}

TEST(PipelineErrorJson, EveryKindHasExactlyItsKeys) {
    struct Case {
        PipelineError error;
        const char* json_text;
    };
    // Keys are in alphabetical order because nlohmann::json sorts them. Unset needed, available
    // and code appear as null, but an unset status on Other adds no key.
    const Case cases[] = {
        {OutOfGlint{std::nullopt, std::nullopt, "request failed"},
         R"({"available":null,"kind":"out_of_glint","message":"request failed","needed":null})"},
        {OutOfGlint{120, 100, "m"}, R"({"available":100,"kind":"out_of_glint","message":"m","needed":120})"},
        {HostDenied{"h"}, R"({"host":"h","kind":"host_denied"})"},
        {SecretMissing{"h", "n"}, R"({"host":"h","kind":"secret_missing","name":"n"})"},
        {VendorSuspended{"m"}, R"({"kind":"vendor_suspended","message":"m"})"},
        {Unauthorized{}, R"({"kind":"unauthorized"})"},
        {ActionGone{}, R"({"kind":"action_gone"})"},
        {AgentUnavailable{"claude", true}, R"({"agent":"claude","kind":"agent_unavailable","supported":true})"},
        {Incomplete{std::nullopt}, R"({"code":null,"kind":"incomplete"})"},
        {Incomplete{"out_of_glint"}, R"({"code":"out_of_glint","kind":"incomplete"})"},
        {Offline{"down"}, R"({"kind":"offline","message":"down"})"},
        {Unreadable{"junk"}, R"({"kind":"unreadable","message":"junk"})"},
        {Other{"x"}, R"({"kind":"error","message":"x"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(pipeline_error_json(c.error).dump(), c.json_text);
}

}  // namespace
}  // namespace korvana

namespace korvana {
namespace {

TEST(ClassifyStepFailure, MapsRuntimeErrors) {
    using namespace pipeline_errors;
    namespace err = ornavel::err;
    struct Case {
        ornavel::OrnavelError error;
        PipelineError want;
    };
    // The err:: names are the sandbox runtime's types and the unqualified ones the page's, which
    // matters for OutOfGlint, present in both.
    const Case cases[] = {
        {err::HostNotGranted{"api.example.test"}, HostDenied{"api.example.test"}},
        {err::HostError{"offline: reset "}, Offline{"reset"}},
        {err::HostError{"agent-missing:codex"}, AgentUnavailable{"codex", true}},
        {err::HostError{"secret-missing:h:n"}, SecretMissing{"h", "n"}},
        {err::HostError{"boom"}, Other{"host error: boom"}},
        {err::OutOfGlint{120, 100}, OutOfGlint{120, 100, "the run's budget ran out"}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_step_failure(c.error), c.want);
    // Every other variant carries the runtime's own text.
    const ornavel::OrnavelError fuel = err::FuelExhausted{77};
    // Comparing with fuel.text() lets the runtime reword its message freely; the next check makes
    // sure that text still carries the 77.
    EXPECT_EQ(classify_step_failure(fuel), (PipelineError{Other{fuel.text()}}));
    EXPECT_NE(fuel.text().find("77"), std::string::npos);
}

}  // namespace
}  // namespace korvana
