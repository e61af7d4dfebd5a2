// Replay and estimate casts through the forwarder guest.
#include "ornavel/src/runtime/test_support.h"

namespace ornavel {
namespace {

using namespace testing;

// The grant lets the guest reach one host and one agent and holds a secret for that host. The
// default request carries the secret as a placeholder in its URL, so a test can tell the request
// the guest sent from the one a host would have seen.
class ReplayTest : public ::testing::Test {
protected:
    std::shared_ptr<Runtime> rt = runtime_or_die();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    Artifact forwarder = artifact_or_die(*rt, "forwarder");
    Grant grant = [] {
        Grant g = default_grant();
        g.allowed_hosts = {"a.test"};
        g.agents = {"claude"};
        g.secrets = {{"k", "a.test", "s3cret"}};
        return g;
    }();
    FetchRequest asked{"GET", "https://a.test/?k={{secret.k}}", {{"x", "1"}}, {}, std::nullopt};

    CastOutcome run(const Bytes& script, CastMode mode) {
        return cast(bind_or_die(rt, grant, host), forwarder, script, std::move(mode));
    }
};

TEST_F(ReplayTest, a_recorded_fetch_answers_the_guest_and_the_host_is_never_called) {
    FetchRequest substituted = asked;
    // The recording holds the real value while the guest sends the placeholder. The replay can
    // therefore only match if the secret has been put in before the comparison with the recorded
    // request.
    substituted.url = "https://a.test/?k=s3cret";  // what the host saw when it was recorded
    const FetchResponse resp{201, {{"h", "v"}}, to_bytes("recorded"), std::nullopt};
    auto recording = std::make_shared<Recording>(std::vector<RecordedEffect>{recorded::Fetch{substituted, resp}});
    // With emit_reply the script passes the answer on as its own output, which is why the cast's
    // result can be compared with the encoded response.
    const CastOutcome out =
        run(Script{}.call(Script::fetch, encode_envelope(asked), Script::emit_reply).bytes(), mode::Replay{recording});
    ASSERT_TRUE(out.result) << error_text(out);
    EXPECT_EQ(*out.result, encode_envelope(resp));
    EXPECT_TRUE(host->fetched.empty());
    ASSERT_EQ(out.estimated.size(), 1u);
    // The listed effect is the request as the guest sent it, placeholders and all.
    EXPECT_EQ(std::get<FetchRequest>(out.estimated[0].request), asked);
    EXPECT_GT(out.estimated[0].fuel_used, 0u);
    EXPECT_TRUE(out.receipt.egress.empty());  // nothing is charged or entered in replay
    // The sum has per_cast, the emitted bytes, effect time and fuel, but no per_fetch term: a live
    // fetch would add 1'000 here.
    EXPECT_EQ(out.receipt.glint_spent, 100 + out.receipt.glint_emitted + effect_time_glint(out.receipt) +
                                           fuel_glint(out.receipt.fuel_used, 1'000));
}

// Each recording fails to answer the first request in its own way: nothing left, a different URL,
// or an entry of another kind. The last one holds a matching fetch in second place and still
// diverges, so entries are taken in order and not searched. The request stays listed even though
// no answer was found.
TEST_F(ReplayTest, a_divergence_ends_the_cast_as_estimated) {
    FetchRequest other = asked;
    other.url = "https://a.test/other";
    struct Case {
        const char* name;
        std::vector<RecordedEffect> recorded;
    };
    const Case cases[] = {
        {"empty recording", {}},
        {"another request", {recorded::Fetch{other, FetchResponse{}}}},
        {"a seed entry in front", {recorded::Seed{Seed{}}, recorded::Fetch{asked, FetchResponse{}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_shared<Recording>(c.recorded);
        const CastOutcome out = run(Script{}.call(Script::fetch, encode_envelope(asked)).bytes(), mode::Replay{recording});
        EXPECT_EQ(error_text(out), "estimated: the guest asked for an effect and this cast answers none");
        EXPECT_EQ(out.estimated.size(), 1u);
        EXPECT_TRUE(host->fetched.empty());
    }
}

// The agent is spelled in capitals here and in lower case in the grant, and the recorded answer
// still arrives. The same script then runs in Estimate mode, where recording() is null, so the
// cast ends at the request it lists, in the guest's own spelling.
TEST_F(ReplayTest, replayed_delegation_and_estimate_mode) {
    const DelegateRequest req{"CLAUDE", "hi", std::nullopt};
    auto recording = std::make_shared<Recording>(
        std::vector<RecordedEffect>{recorded::Delegate{"CLAUDE", "hi", std::nullopt, Delegation{"recorded answer", 5, "m"}}});
    const Bytes script = Script{}.call(Script::delegate, encode_envelope(req), Script::emit_reply).bytes();
    const CastOutcome replayed = run(script, mode::Replay{recording});
    ASSERT_TRUE(replayed.result) << error_text(replayed);
    EXPECT_EQ(as_string(*replayed.result), "recorded answer");
    EXPECT_TRUE(replayed.receipt.delegations.empty());
    EXPECT_TRUE(host->delegated.empty());

    const CastOutcome estimated = run(script, mode::Estimate{});
    EXPECT_EQ(estimated.result.error().kind(), ErrorKind::Estimated);
    ASSERT_EQ(estimated.estimated.size(), 1u);
    EXPECT_EQ(std::get<DelegateRequest>(estimated.estimated[0].request), req);
}

}  // namespace
}  // namespace ornavel
