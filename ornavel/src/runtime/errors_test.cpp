/*
 * Pins what callers and users can observe of the error type: each alternative's sentence and
 * position, typed access to a payload, and the compact duration text. The two table tests walk
 * their rows in a loop, with SCOPED_TRACE naming a failing row by its expected text. Expected
 * strings are written out as literals, so a changed word in the formatter shows up as a failure.
 * The tests share no state and can run in any order.
 */
#include "ornavel/src/runtime/errors.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace ornavel {
namespace {

// A row's place in the table is part of what is tested, so a new alternative needs its row at the
// same index as in the variant.
TEST(ornavel_error, every_variant_reads_its_fixed_words) {
    // OrnavelError has no default constructor, so each row must supply a payload, which its
    // implicit constructor wraps.
    struct Case {
        OrnavelError error;
        ErrorKind kind;
        const char* text;
    };
    // Large numbers are expected as plain digits: 50'000'000 must print as 50000000, without
    // separators. Time payloads such as 2s convert to nanoseconds exactly and must come back as
    // "2s".
    const Case cases[] = {
        {err::FuelExhausted{50'000'000}, ErrorKind::FuelExhausted, "fuel exhausted after 50000000 units"},
        {err::ComputeBudget{2s}, ErrorKind::ComputeBudget, "compute budget exceeded (2s allowed)"},
        {err::MemoryGrant{33'554'432}, ErrorKind::MemoryGrant, "memory grant exceeded (33554432 bytes allowed)"},
        {err::HostNotGranted{"evil.test"}, ErrorKind::HostNotGranted, "host not in this ornavel's grant: evil.test"},
        {err::AgentNotGranted{"codex"}, ErrorKind::AgentNotGranted, "agent not in this ornavel's grant: codex"},
        {err::FetchBudget{16}, ErrorKind::FetchBudget, "fetch budget exhausted (16 allowed)"},
        {err::DelegationBudget{1}, ErrorKind::DelegationBudget, "delegation budget exhausted (1 allowed)"},
        {err::LlmBudget{0}, ErrorKind::LlmBudget, "llm call budget exhausted (0 allowed)"},
        {err::Estimated{}, ErrorKind::Estimated,
         "estimated: the guest asked for an effect and this cast answers none"},
        {err::LogBudget{4096}, ErrorKind::LogBudget, "log budget exhausted (4096 bytes allowed)"},
        {err::ActionNotGranted{"send"}, ErrorKind::ActionNotGranted, "action not in this ornavel's grant: send"},
        {err::InvocationBudget{3}, ErrorKind::InvocationBudget, "invocation budget exhausted (3 allowed)"},
        {err::SeedNotGranted{}, ErrorKind::SeedNotGranted, "the seed capability is not in this ornavel's grant"},
        {err::PayloadTooLarge{2'097'152}, ErrorKind::PayloadTooLarge, "payload exceeds 2097152 bytes"},
        {err::HostError{"offline: refused"}, ErrorKind::HostError, "host error: offline: refused"},
        {err::AbiViolation{"bad fetch request: malformed envelope"}, ErrorKind::AbiViolation,
         "guest violated the ABI: bad fetch request: malformed envelope"},
        {err::GuestTrapped{"unreachable"}, ErrorKind::GuestTrapped, "guest trapped: unreachable"},
        {err::AtCapacity{1024}, ErrorKind::AtCapacity, "runtime at capacity: all 1024 instance slots are in use"},
        {err::HostPanicked{"fetch"}, ErrorKind::HostPanicked, "host implementation panicked during fetch"},
        {err::EffectTimeBudget{120s}, ErrorKind::EffectTimeBudget, "effect-time budget exhausted (120s allowed)"},
        {err::OutOfGlint{101, 100}, ErrorKind::OutOfGlint, "out of glint: 101 needed, 100 granted"},
        {err::PriceAboveMax{7, 5}, ErrorKind::PriceAboveMax, "price of 7 exceeds the declared price_max 5"},
        {err::EvidenceUnavailable{Evidence::Signed}, ErrorKind::EvidenceUnavailable,
         "this ornavel cannot carry the required evidence: Signed"},
        {err::InvocationAboveMax{9, 8}, ErrorKind::InvocationAboveMax,
         "invocation cost 9 against a reserved glint_max of 8"},
        {err::RequirementsContradict{"requirements section does not decode"}, ErrorKind::RequirementsContradict,
         "requirements contradict the artifact: requirements section does not decode"},
        {err::InvalidGrant{"glint must be > 0"}, ErrorKind::InvalidGrant, "invalid grant: glint must be > 0"},
        {err::InvalidRuntimeConfig{"pool_slots must be > 0"}, ErrorKind::InvalidRuntimeConfig,
         "invalid runtime config: pool_slots must be > 0"},
        {err::ForeignArtifact{}, ErrorKind::ForeignArtifact, "this artifact was sealed by a different runtime"},
        {err::MemoryAboveRuntime{67'108'864, 33'554'432}, ErrorKind::MemoryAboveRuntime,
         "grant asks for 67108864 bytes of memory; this runtime allows 33554432"},
        {err::Engine{"out of memory"}, ErrorKind::Engine, "engine: out of memory"},
        {err::Cancelled{}, ErrorKind::Cancelled, "cast cancelled"},
    };
    // Together with the index check in the loop, this count shows that each alternative has
    // exactly one row. ASSERT ends the test here, before the loop runs on a table of the wrong
    // size.
    ASSERT_EQ(std::size(cases), 31u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.kind(), c.kind);
        // The check above would still pass if the enum and the variant were reordered together.
        // Comparing with the row index catches that, since the row for FetchBudget, for example,
        // must have kind 5.
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << "the variant order is fixed";
        EXPECT_EQ(fmt_ornavel_error(c.error), c.text);
        // The member is a second way to the same sentence, so it must match the free function word
        // for word.
        EXPECT_EQ(c.error.text(), c.text);
    }
}

// Callers read a payload through as<T>(), which gives a pointer into the error, or null when
// another alternative is held.
TEST(ornavel_error, payload_is_reachable_by_callers) {
    const OrnavelError e = err::OutOfGlint{5, 3};
    // ASSERT is needed because the next lines dereference this pointer; EXPECT would carry on and
    // read through null.
    ASSERT_NE(e.as<err::OutOfGlint>(), nullptr);
    EXPECT_EQ(e.as<err::OutOfGlint>()->needed, 5u);
    EXPECT_EQ(e.as<err::OutOfGlint>()->granted, 3u);
    // HostError is a valid alternative but not the one held, so asking for it yields null and does
    // not throw.
    EXPECT_EQ(e.as<err::HostError>(), nullptr);
}

// The rows cover each unit, both sides of the step from nanoseconds to microseconds, and the clamp
// of negative input to "0ns".
TEST(fmt_duration, compact_form_trims_trailing_zeros) {
    struct Case {
        Duration d;
        const char* text;
    };
    // 1001ns and 1ms + 1ns have zeros in front of the last digit, which are lost if the fraction
    // is not padded. 120s shows that trimming leaves the zeros of the whole part alone, and 61s +
    // 20ms that minutes are not split off.
    const Case cases[] = {
        {0ns, "0ns"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\u00b5s"},
        {1500ns, "1.5\u00b5s"},
        {1001ns, "1.001\u00b5s"},
        {250ms, "250ms"},
        {1250us, "1.25ms"},
        {500us, "500\u00b5s"},
        {1ms + 1ns, "1.000001ms"},
        {2s, "2s"},
        {1500ms, "1.5s"},
        {120s, "120s"},
        {1s + 1ns, "1.000000001s"},
        {61s + 20ms, "61.02s"},
        {-5ns, "0ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(fmt_duration(c.d), c.text);
    }
}

}  // namespace
}  // namespace ornavel
