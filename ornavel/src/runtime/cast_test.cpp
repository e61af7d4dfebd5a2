/*
 * Runs real guests against a scripted host and checks both halves of each outcome: the error text
 * or output, and the receipt's exact charges. Most casts use the forwarder guest, which carries
 * out the script it gets as input, so a test writes down what the guest should do and hooks the
 * host to observe it. Limits are tested at the edge and one step past it. Where time matters, a
 * manual clock makes effect time exact, while the compute deadline runs on the engine's epochs.
 */
#include "ornavel/src/runtime/cast.h"

#include <cstdio>
#include <future>
#include <thread>

#include "ornavel/src/runtime/test_support.h"

namespace ornavel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Each run binds its grant afresh, so one test can try several grants against the same runtime,
// host and compiled guests.
class CastTest : public ::testing::Test {
protected:
    std::shared_ptr<Runtime> rt = runtime_or_die();
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    Artifact trivial = artifact_or_die(*rt, "trivial");
    Artifact forwarder = artifact_or_die(*rt, "forwarder");

    CastOutcome run(const Grant& g, const Artifact& a, const Bytes& input) {
        return cast(bind_or_die(rt, g, host), a, input, mode::Live{});
    }
};

// Covers the refusals cast makes before it builds any state. The receipt still names the artifact,
// the granted glint and the required evidence, but shows no fuel and no glint spent, not even
// per_cast.
TEST_F(CastTest, early_ends_charge_nothing_and_touch_nothing) {
    auto other = runtime_or_die();
    const Artifact foreign = artifact_or_die(*other, "trivial");
    Grant with_host = default_grant();
    with_host.allowed_hosts = {"a.test"};
    struct Case {
        const char* name;
        Grant grant;
        std::size_t input;
        const Artifact* artifact;
        const char* error;
    };
    auto grant_with = [](std::vector<Evidence> ev, Grant g = default_grant()) {
        g.required_evidence = std::move(ev);
        return g;
    };
    // 2'097'153 is 2 MiB plus one byte. The second case breaks two rules at once and so pins down
    // that evidence is checked before size. In the third, Deterministic is met by the default
    // grant and the loop goes on to find Attested missing.
    const Case cases[] = {
        {"one byte over the payload limit", default_grant(), 2'097'153, &trivial, "payload exceeds 2097152 bytes"},
        {"Signed cannot be carried, checked before size", grant_with({Evidence::Signed}), 2'097'153, &trivial,
         "this ornavel cannot carry the required evidence: Signed"},
        {"Attested cannot be carried", grant_with({Evidence::Deterministic, Evidence::Attested}), 1, &trivial,
         "this ornavel cannot carry the required evidence: Attested"},
        {"Deterministic not carried once a host is allowed", grant_with({Evidence::Deterministic}, with_host), 1,
         &trivial, "this ornavel cannot carry the required evidence: Deterministic"},
        {"artifact of another runtime", default_grant(), 1, &foreign, "this artifact was sealed by a different runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t epoch = rt->engine->current_epoch();
        const CastOutcome out = run(c.grant, *c.artifact, Bytes(c.input, 'x'));
        EXPECT_EQ(error_text(out), c.error);
        EXPECT_EQ(out.receipt.glint_spent, 0u);
        EXPECT_EQ(out.receipt.fuel_used, 0u);
        EXPECT_EQ(out.receipt.glint_granted, c.grant.glint);
        EXPECT_EQ(out.receipt.artifact, c.artifact->hash);
        EXPECT_EQ(out.receipt.required_evidence, c.grant.required_evidence);
        EXPECT_EQ(rt->ticker->active_casts.load(), 0u);
        EXPECT_EQ(rt->engine->current_epoch(), epoch);  // the ticker was never woken
    }
}

TEST_F(CastTest, a_signer_carries_signed_and_seals_the_receipt) {
    // Nothing in the application installs a signer; a caller of the package may.
    class Signer final : public ReceiptSigner {
    public:
        // The one given byte is followed by 31 zero bytes, so the key in hex begins with ab00. The
        // 64 zero bytes of the signature likewise become 128 zeros.
        std::array<std::uint8_t, 32> public_key() const override { return {0xab}; }
        std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t>) const override {
            return std::array<std::uint8_t, 64>{};
        }
        std::vector<Evidence> attests() const override { return {Evidence::Attested}; }
    };
    Grant g = default_grant();
    g.required_evidence = {Evidence::Signed, Evidence::Attested};
    Ornavel o = bind_or_die(rt, g, host);
    // Set after binding, since bind_grant leaves the signer null.
    o.signer = std::make_shared<Signer>();
    const CastOutcome out = cast(o, trivial, to_bytes("hi"), mode::Live{});
    ASSERT_TRUE(out.result) << error_text(out);
    // The order comes from finish_receipt and not from the grant, which lists Signed first:
    // Deterministic, then what the signer attests, then Signed.
    EXPECT_EQ(out.receipt.evidence, (std::vector<Evidence>{Evidence::Deterministic, Evidence::Attested, Evidence::Signed}));
    ASSERT_TRUE(out.receipt.signer);
    EXPECT_TRUE(out.receipt.signer->starts_with("ab00"));
    EXPECT_EQ(out.receipt.signature, std::string(128, '0'));
}

TEST_F(CastTest, payload_at_the_limit_runs_and_deterministic_is_carried) {
    Grant g = default_grant();
    g.max_payload_bytes = 100;
    g.required_evidence = {Evidence::Deterministic};
    const Bytes input(100, 'a');
    const CastOutcome out = run(g, trivial, input);
    ASSERT_TRUE(out.result) << error_text(out);
    EXPECT_EQ(*out.result, input);
    EXPECT_EQ(out.receipt.evidence, std::vector<Evidence>{Evidence::Deterministic});
    EXPECT_EQ(out.receipt.emits, 1u);
    EXPECT_EQ(out.receipt.glint_emitted, 100u);
    EXPECT_GT(out.receipt.fuel_used, 0u);
    // The first 100 is per_cast and the second is for the 100 bytes emitted.
    EXPECT_EQ(out.receipt.glint_spent,
              100 + 100 + effect_time_glint(out.receipt) + fuel_glint(out.receipt.fuel_used, 1'000));
    EXPECT_TRUE(out.estimated.empty());
    // One byte more is refused, which shows the limit itself is inclusive.
    const CastOutcome over = run(g, trivial, Bytes(101, 'a'));
    EXPECT_EQ(error_text(over), "payload exceeds 100 bytes");
}

TEST_F(CastTest, fuel_and_glint_arithmetic) {
    struct Case {
        const char* name;
        std::uint64_t glint, max_fuel, per_million;
        const char* error;
        std::uint64_t glint_spent, fuel_used;
    };
    // The first case pays 100 + 50 x 1'000 = 50'100. With 50 glint, per_cast alone is out of
    // reach: no fuel is bought, 100 + 0 + 1 = 101 is needed, and the receipt stops at the 50
    // granted. At a price of zero only per_cast is paid. In the last, (1'100 - 100) / 1'000 buys
    // one million units, and running dry there is a lack of glint because glint set the limit.
    const Case cases[] = {
        {"default grant burning everything", 100'000'000, 50'000'000, 1'000, "fuel exhausted after 50000000 units",
         50'100, 50'000'000},
        {"glint below per_cast buys no fuel", 50, 50'000'000, 1'000, "out of glint: 101 needed, 50 granted", 50, 0},
        {"free fuel runs out as fuel, never glint", 100'000'000, 1'000'000, 0, "fuel exhausted after 1000000 units",
         100, 1'000'000},
        {"glint caps the fuel", 1'100, 50'000'000, 1'000, "out of glint: 1101 needed, 1100 granted", 1'100, 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Grant g = default_grant();
        g.glint = c.glint;
        g.max_fuel = c.max_fuel;
        g.max_compute_time = 600s;  // sanitizer builds burn 50 million units slowly; fuel must end it
        auto schedule = std::make_shared<GlintSchedule>();
        schedule->per_million_fuel = c.per_million;
        g.schedule = schedule;
        const CastOutcome out = run(g, forwarder, Script{}.do_spin().bytes());
        EXPECT_EQ(error_text(out), c.error);
        EXPECT_EQ(out.receipt.glint_spent, c.glint_spent);
        EXPECT_EQ(out.receipt.fuel_used, c.fuel_used);
    }
}

// Fuel that costs nothing and never runs out: only time (or a cancel) ends a spinning guest.
Grant time_bound_grant(Duration compute) {
    Grant g = default_grant();
    g.max_compute_time = compute;
    // The zero price below is what lets so large a limit stand beside the default glint, and it
    // leaves per_cast as the whole cost of a spin that has no effects.
    g.max_fuel = std::uint64_t{1} << 62;
    auto schedule = std::make_shared<GlintSchedule>();
    schedule->per_million_fuel = 0;
    g.schedule = schedule;
    return g;
}

// The deadline is rounded up to one tick, but the error quotes the grant as it was written, 500µs.
TEST_F(CastTest, compute_budget_under_a_millisecond_is_one_tick) {
    const Grant g = time_bound_grant(500us);
    const CastOutcome out = run(g, forwarder, Script{}.do_spin().bytes());
    EXPECT_EQ(error_text(out), "compute budget exceeded (500µs allowed)");
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::ComputeBudget);
    EXPECT_EQ(out.receipt.glint_spent, 100u);
}

// A budget that would let the guest spin for an hour: only the caller's cancel can end it. The spin is
// known to be under way once the guest's emit reached the host.
TEST_F(CastTest, a_cancel_ends_a_spinning_cast_at_its_next_tick_with_its_receipt) {
    const Grant g = time_bound_grant(3600s);
    std::promise<void> spinning;
    // The hook runs on the casting thread. A promise can be set once only, so the script must emit
    // exactly once.
    host->on_emit = [&](std::span<const std::uint8_t>) { spinning.set_value(); };
    std::atomic<bool> cancel{false};
    std::atomic<int> asked{0};
    const Ornavel o = bind_or_die(rt, g, host);
    auto done = std::async(std::launch::async, [&] {
        // The cancel question is asked on the casting thread while this thread sets the flag,
        // which is why both variables are atomic.
        return cast(o, forwarder, Script{}.call(Script::emit, "go").do_spin().bytes(), mode::Live{}, [&] {
            asked.fetch_add(1);
            return cancel.load();
        });
    });
    ASSERT_EQ(spinning.get_future().wait_for(30s), std::future_status::ready);
    // Read before the flag is set, so the measured delay cannot come out shorter than the real
    // one.
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "the cast ignored its cancel";
    const auto back_after = std::chrono::steady_clock::now() - cancelled_at;
    const CastOutcome out = done.get();
    std::printf("cancel to cast return: %.3f ms\n", std::chrono::duration<double, std::milli>(back_after).count());
    EXPECT_LT(back_after, 5s);
    EXPECT_EQ(error_text(out), "cast cancelled");
    EXPECT_GT(asked.load(), 0);
    EXPECT_GT(out.receipt.fuel_used, 0u);
    // A cancelled cast pays for what it did up to then: per_cast, the bytes of its one emit and
    // the time spent in the host.
    EXPECT_EQ(out.receipt.glint_spent, 100u + out.receipt.glint_emitted + effect_time_glint(out.receipt));  // fuel is free here
    EXPECT_EQ(out.receipt.emits, 1u);
    EXPECT_EQ(rt->ticker->active_casts.load(), 0u);
}

// Without a cancel question a compute budget ends the cast as before; with one it still does. A cast
// whose caller already gave up starts no effect.
TEST_F(CastTest, budgets_hold_beside_the_cancel_question_and_a_cancel_starts_no_effect) {
    Grant g = time_bound_grant(30ms);
    const Ornavel o = bind_or_die(rt, g, host);
    // The first round passes an empty function, the second one that keeps saying no; both must end
    // on the budget.
    for (const bool with_question : {false, true}) {
        CancelCheck never;
        if (with_question) never = [] { return false; };
        const CastOutcome out = cast(o, forwarder, Script{}.do_spin().bytes(), mode::Live{}, never);
        EXPECT_EQ(error_text(out), "compute budget exceeded (30ms allowed)") << with_question;
    }

    g.allowed_hosts = {"a.test"};
    int fetched = 0;
    host->on_fetch = [&](const FetchRequest&) {
        ++fetched;
        return FetchResponse{200, {}, {}, std::nullopt};
    };
    const Bytes req = encode_envelope(FetchRequest{"GET", "https://a.test/", {}, {}, std::nullopt});
    // The grant allows this host, so the cancel is the one thing that can keep the request from
    // it. The question says yes from the start, and neither the hook nor the egress list sees a
    // fetch.
    const CastOutcome out = cast(bind_or_die(rt, g, host), forwarder, Script{}.call(Script::fetch, req).bytes(),
                                 mode::Live{}, [] { return true; });
    EXPECT_EQ(error_text(out), "cast cancelled");
    EXPECT_EQ(fetched, 0);
    EXPECT_TRUE(out.receipt.egress.empty());
}

// These guests do not fit the shape cast expects. The failures match none of the special cases in
// classify_cast_failure and fall through to its last line. For the mistyped alloc just the prefix
// is compared, because the rest of the text is the engine's.
TEST_F(CastTest, guest_shape_failures_are_guest_traps) {
    struct Case {
        const char* guest;
        const char* text;  // prefix
    };
    const Case cases[] = {
        {"no_memory", "guest trapped: guest exports no memory"},
        {"negative_alloc", "guest trapped: guest allocator returned a negative pointer: -1"},
        {"mistyped_alloc", "guest trapped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guest);
        const CastOutcome out = run(default_grant(), artifact_or_die(*rt, c.guest), to_bytes("x"));
        ASSERT_FALSE(out.result);
        EXPECT_EQ(out.result.error().kind(), ErrorKind::GuestTrapped);
        EXPECT_TRUE(error_text(out).starts_with(c.text)) << error_text(out);
        // The refusal comes after per_cast was charged, so the guest pays that and whatever fuel
        // it burnt.
        EXPECT_EQ(out.receipt.glint_spent, 100 + fuel_glint(out.receipt.fuel_used, 1'000));
    }
}

TEST_F(CastTest, memory_grant) {
    Grant g = default_grant();
    g.max_memory_bytes = 1 << 20;  // 16 pages; the forwarder starts with 2
    struct Case {
        const char* name;
        Bytes script;
        const char* error;  // nullptr: succeeds
    };
    // The guest starts with 2 pages of 65'536 bytes. Growing by 15 asks for 17, which is refused,
    // and the trap after it is reported as the memory grant. Growing by 14 gives exactly 16 and
    // passes. A refused growth that the guest ignores does no harm, and a trap without one keeps
    // its own name.
    const Case cases[] = {
        {"growth past the grant, then a trap", Script{}.grow_pages(15, Script::trap_on_failed_grow).bytes(),
         "memory grant exceeded (1048576 bytes allowed)"},
        {"growth past the grant ignored", Script{}.grow_pages(15).bytes(), nullptr},
        {"growth up to the grant exactly", Script{}.grow_pages(14, Script::trap_on_failed_grow).bytes(), nullptr},
        {"an unrelated trap stays a trap", Script{}.do_trap().bytes(), "guest trapped: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CastOutcome out = run(g, forwarder, c.script);
        if (c.error == nullptr) {
            EXPECT_TRUE(out.result) << error_text(out);
        } else {
            EXPECT_TRUE(error_text(out).starts_with(c.error)) << error_text(out);
        }
    }
}

TEST_F(CastTest, bind_grant_checks_the_grant_and_the_runtime_limit) {
    Grant big = default_grant();
    // 64 MiB, twice what this runtime allows.
    big.max_memory_bytes = 64ull << 20;
    auto r = bind_grant(rt, big, host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "grant asks for 67108864 bytes of memory; this runtime allows 33554432");
    Grant bad = default_grant();
    bad.glint = 0;
    auto b = bind_grant(rt, bad, host);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "invalid grant: glint must be > 0");
    // The runtime's own limit is still allowed; the comparison in bind_grant is strict.
    Grant equal = default_grant();
    equal.max_memory_bytes = rt->max_memory_bytes;
    EXPECT_TRUE(bind_grant(rt, equal, host));
}

// The inner cast starts from the host's emit hook, while the outer guest still holds the single
// slot, so the shortage is certain and needs no second thread.
TEST(cast, at_capacity_with_a_one_slot_pool_and_a_nested_cast) {
    auto rt = runtime_or_die(33'554'432, 1);
    auto host = std::make_shared<ScriptedHost>();
    const Artifact trivial = artifact_or_die(*rt, "trivial");
    const Ornavel o = bind_or_die(rt, default_grant(), host);
    std::optional<CastOutcome> inner;
    host->on_emit = [&](std::span<const std::uint8_t>) {
        // The check keeps the hook from nesting again when the later cast emits. The inner cast
        // never gets that far, as it fails to instantiate.
        if (!inner) inner = cast(o, trivial, to_bytes("inner"), mode::Live{});
    };
    const CastOutcome outer = cast(o, trivial, to_bytes("outer"), mode::Live{});
    ASSERT_TRUE(outer.result) << error_text(outer);
    ASSERT_TRUE(inner);
    EXPECT_EQ(error_text(*inner), "runtime at capacity: all 1 instance slots are in use");
    EXPECT_EQ(inner->receipt.glint_spent, 100u);  // per_cast is charged even so
    // The slot is free again afterwards.
    EXPECT_TRUE(cast(o, trivial, to_bytes("again"), mode::Live{}).result);
    EXPECT_EQ(rt->ticker->active_casts.load(), 0u);
}

// The clock moves only when a test advances it, so effect time and its price can be compared
// exactly.
class EffectTimeTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Runtime> rt = runtime_or_die(33'554'432, 8, clock);
    std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
    Artifact forwarder = artifact_or_die(*rt, "forwarder");
    Grant grant = [] {
        Grant g = default_grant();
        g.allowed_hosts = {"a.test"};
        return g;
    }();

    static Bytes fetch_request() {
        return encode_envelope(FetchRequest{"GET", "https://a.test/", {}, {}, std::nullopt});
    }
    CastOutcome run(const Bytes& script) { return cast(bind_or_die(rt, grant, host), forwarder, script, mode::Live{}); }
};

// Two fetches of 60 s use up the 120 s exactly, and the third is refused before the host hears of
// it. The time costs 10'000 glint per second, so 120 s make 1'200'000.
TEST_F(EffectTimeTest, effects_totalling_the_budget_refuse_the_next_one) {
    host->on_fetch = [&](const FetchRequest&) {
        clock->advance(60s);
        return FetchResponse{200, {}, {}, std::nullopt};
    };
    Script s;
    for (int i = 0; i < 3; ++i) s.call(Script::fetch, fetch_request());
    const CastOutcome out = run(s.bytes());
    EXPECT_EQ(error_text(out), "effect-time budget exhausted (120s allowed)");
    EXPECT_EQ(host->fetched.size(), 2u);  // the third never reached the host
    EXPECT_EQ(out.receipt.effect_time, 120s);
    EXPECT_EQ(out.receipt.glint_occupancy, 1'200'000u);
    EXPECT_EQ(out.receipt.egress.size(), 2u);
}

TEST_F(EffectTimeTest, effect_time_is_charged_on_its_total_however_split) {
    // Each row adds up to 2.5 s, the third as 1'250'600 + 1'249'400 µs. Rounding each call by
    // itself could give the rows different prices; charging on the running total gives 25'000 for
    // all of them.
    const std::vector<std::vector<std::chrono::microseconds>> splits = {
        {2'500ms}, {1'000ms, 1'500ms}, {1'250'600us, 1'249'400us}, {500ms, 500ms, 500ms, 500ms, 500ms}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.size());
        std::size_t at = 0;
        host->on_fetch = [&](const FetchRequest&) {
            clock->advance(split[at++]);
            return FetchResponse{200, {}, {}, std::nullopt};
        };
        Script s;
        for (std::size_t i = 0; i < split.size(); ++i) s.call(Script::fetch, fetch_request());
        const CastOutcome out = run(s.bytes());
        ASSERT_TRUE(out.result) << error_text(out);
        EXPECT_EQ(out.receipt.effect_time, 2'500ms);
        EXPECT_EQ(out.receipt.glint_occupancy, 25'000u);
    }
}

TEST_F(EffectTimeTest, a_throwing_host_is_a_panic_after_its_time_is_charged) {
    // The return type must be written out: the body only throws, so it would otherwise be deduced
    // as void.
    host->on_fetch = [&](const FetchRequest&) -> CastHost::Answer<FetchResponse> {
        clock->advance(10ms);
        throw std::runtime_error{"boom"};
    };
    const CastOutcome out = run(Script{}.call(Script::fetch, fetch_request()).bytes());
    EXPECT_EQ(error_text(out), "host implementation panicked during fetch");
    EXPECT_EQ(out.receipt.effect_time, 10ms);
    EXPECT_EQ(out.receipt.glint_occupancy, 100u);
    // A fetch that fails in the host is still paid for, both its flat price and its 10 ms.
    EXPECT_EQ(out.receipt.glint_spent,
              100 + 1'000 + 100 + fuel_glint(out.receipt.fuel_used, 1'000));  // per_cast, per_fetch, 10 ms
}

// Raising overwrites the slot, so an error raised while an earlier one unwinds replaces it. The
// engine error returned by the first call keeps its own text. A bare state without store or grant
// is enough for this.
TEST(raise_cast_error, the_last_raised_error_wins) {
    CastState state;
    const wasm::Error first = raise_cast_error(state, err::FetchBudget{3});
    EXPECT_EQ(first.message, "ornavel: fetch budget exhausted (3 allowed)");
    raise_cast_error(state, err::SeedNotGranted{});
    ASSERT_TRUE(state.pending_error);
    EXPECT_EQ(state.pending_error->kind(), ErrorKind::SeedNotGranted);
}

TEST_F(CastTest, an_error_raised_inside_alloc_is_the_one_reported) {
    // The delegate reply is written through "alloc", which first calls "seed" (not granted): that error sits
    // in the slot, the failed alloc ends the outer call, and the cast reports the stored error.
    Grant g = default_grant();
    g.agents = {"claude"};
    Script s;
    // The nested script is armed while the guest runs, after cast's own alloc for the input has
    // returned, so it is the delegate reply that triggers it.
    s.on_next_alloc(Script{}.get_seed(Script::none))
        .call(Script::delegate, encode_envelope(DelegateRequest{"claude", "hi", std::nullopt}));
    const CastOutcome out = run(g, forwarder, s.bytes());
    EXPECT_EQ(error_text(out), "the seed capability is not in this ornavel's grant");
    // The host was called before the reply failed, so the delegation did take place although the
    // cast reports the seed error.
    EXPECT_EQ(host->delegated.size(), 1u);
}

}  // namespace
}  // namespace ornavel

namespace ornavel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(cast, time_inside_the_host_is_not_compute_time) {
    // The host's time passes on both of the cast's clocks at once: the epochs the compute deadline counts
    // and the clock effect time is measured with. Nothing here depends on how fast the machine is.
    auto clock = std::make_shared<ManualClock>();
    auto rt = runtime_or_die(33'554'432, 8, clock);
    auto host = std::make_shared<ScriptedHost>();
    host->on_fetch = [&](const FetchRequest&) {
        clock->advance(6s);
        // One epoch stands for a millisecond, so 6'000 match the 6 s above. Unless the deadline is
        // moved on after the call, a single fetch would already overrun the two-second budget.
        rt->engine->increment_epoch(6'000);
        return FetchResponse{200, {}, {}, std::nullopt};
    };
    Grant g = default_grant();
    g.allowed_hosts = {"a.test"};
    const Bytes req = encode_envelope(FetchRequest{"GET", "https://a.test/", {}, {}, std::nullopt});
    const Artifact forwarder = artifact_or_die(*rt, "forwarder");

    // Two calls of six seconds each against a two-second budget: the cast ends well.
    g.max_compute_time = 2s;
    const CastOutcome out =
        cast(bind_or_die(rt, g, host), forwarder, Script{}.call(Script::fetch, req).call(Script::fetch, req).bytes(),
             mode::Live{});
    EXPECT_TRUE(out.result) << error_text(out);
    EXPECT_EQ(out.receipt.effect_time, 12s);
    EXPECT_EQ(out.receipt.glint_occupancy, 120'000u);

    // After the host's six seconds the guest still has all of its budget: a spin then runs its whole
    // 300 ms of real time (the clock moves only in the host, so the guest's own compute reads as nil).
    // A busy machine only makes the spin last longer.
    g.max_compute_time = 300ms;
    g.max_fuel = std::uint64_t{1} << 62;  // time, not fuel, must end the spin
    auto free_fuel = std::make_shared<GlintSchedule>();
    free_fuel->per_million_fuel = 0;
    g.schedule = free_fuel;
    // Taken from the real clock, because the manual one stands still while the guest spins.
    const auto start = std::chrono::steady_clock::now();
    const CastOutcome spun =
        cast(bind_or_die(rt, g, host), forwarder, Script{}.call(Script::fetch, req).do_spin().bytes(), mode::Live{});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_text(spun), "compute budget exceeded (300ms allowed)");
    EXPECT_EQ(spun.receipt.effect_time, 6s);
    EXPECT_GE(took, 290ms) << "the guest lost compute time to the host's";
}

TEST(cast, many_threads_share_one_runtime) {
    // With 16 slots for 4 threads the pool cannot run out, so any failure here has another cause.
    auto rt = runtime_or_die(33'554'432, 16);
    const Artifact trivial = artifact_or_die(*rt, "trivial");
    const Ornavel o = bind_or_die(rt, default_grant(), std::make_shared<ScriptedHost>());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Lengths run from 0 to 324 and do not repeat, and each thread has its own letter,
                // so output that strayed from one cast to another would not compare equal. The
                // very first input is empty and must succeed too.
                const Bytes input(static_cast<std::size_t>(t * 100 + i), static_cast<std::uint8_t>('a' + t));
                const CastOutcome out = cast(o, trivial, input, mode::Live{});
                if (out.result && *out.result == input) ok.fetch_add(1);
            }
        });
    for (auto& th : threads) th.join();
    // Four threads of 25 casts. The joins above make the count final before it is read.
    EXPECT_EQ(ok.load(), 100);
    EXPECT_EQ(rt->ticker->active_casts.load(), 0u);
}

}  // namespace
}  // namespace ornavel
