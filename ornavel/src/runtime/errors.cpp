/*
 * Turns an OrnavelError into the sentence a user reads. fmt_ornavel_error visits the stored
 * variant with Texts, which has one overload per alternative, and OrnavelError::text forwards to
 * it, so both routes give the same words. Sentences that mention a time go through fmt_duration,
 * which picks the unit and leaves the digits to with_fraction. Nothing here keeps state or changes
 * the error, so the calls need no particular order.
 */
#include "ornavel/src/runtime/errors.h"

#include <fmt/format.h>

namespace ornavel {

namespace {

// "<whole>[.<fraction>]<unit>" with the fraction's trailing zeros removed. `digits` is the width of
// the fraction (9 for seconds, 6 for milliseconds, 3 for microseconds).
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    // A zero fraction skips the point too, so two seconds read "2s" and not "2.s". A nonzero
    // fraction has a nonzero digit, which is where the trimming loop stops.
    if (fraction != 0) {
        // Padding to the full width keeps each digit's place value. 1001ns arrives as whole 1 and
        // fraction 1 with three digits, becomes "001" and reads 1.001; unpadded it would read 1.1.
        std::string f = fmt::format("{:0{}}", fraction, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        out += '.';
        out += f;
    }
    out += unit;
    return out;
}

// std::visit needs a matching overload for every alternative, so a payload type added to the
// variant without a sentence here does not compile. The tests compare these sentences literally,
// so a changed word has to be changed there as well.
struct Texts {
    std::string operator()(const err::FuelExhausted& e) const {
        return fmt::format("fuel exhausted after {} units", e.fuel_used);
    }
    std::string operator()(const err::ComputeBudget& e) const {
        return fmt::format("compute budget exceeded ({} allowed)", fmt_duration(e.allowed));
    }
    std::string operator()(const err::MemoryGrant& e) const {
        return fmt::format("memory grant exceeded ({} bytes allowed)", e.allowed_bytes);
    }
    std::string operator()(const err::HostNotGranted& e) const {
        return fmt::format("host not in this ornavel's grant: {}", e.host);
    }
    std::string operator()(const err::AgentNotGranted& e) const {
        return fmt::format("agent not in this ornavel's grant: {}", e.agent);
    }
    std::string operator()(const err::FetchBudget& e) const {
        return fmt::format("fetch budget exhausted ({} allowed)", e.allowed);
    }
    std::string operator()(const err::DelegationBudget& e) const {
        return fmt::format("delegation budget exhausted ({} allowed)", e.allowed);
    }
    std::string operator()(const err::LlmBudget& e) const {
        return fmt::format("llm call budget exhausted ({} allowed)", e.allowed);
    }
    std::string operator()(const err::Estimated&) const {
        return "estimated: the guest asked for an effect and this cast answers none";
    }
    std::string operator()(const err::LogBudget& e) const {
        return fmt::format("log budget exhausted ({} bytes allowed)", e.allowed_bytes);
    }
    std::string operator()(const err::ActionNotGranted& e) const {
        return fmt::format("action not in this ornavel's grant: {}", e.action);
    }
    std::string operator()(const err::InvocationBudget& e) const {
        return fmt::format("invocation budget exhausted ({} allowed)", e.allowed);
    }
    std::string operator()(const err::SeedNotGranted&) const {
        return "the seed capability is not in this ornavel's grant";
    }
    std::string operator()(const err::PayloadTooLarge& e) const {
        return fmt::format("payload exceeds {} bytes", e.limit_bytes);
    }
    // The payload text is an argument and not part of the format string, so braces inside it are
    // printed as they are.
    std::string operator()(const err::HostError& e) const { return fmt::format("host error: {}", e.text); }
    std::string operator()(const err::AbiViolation& e) const {
        return fmt::format("guest violated the ABI: {}", e.description);
    }
    std::string operator()(const err::GuestTrapped& e) const {
        return fmt::format("guest trapped: {}", e.description);
    }
    std::string operator()(const err::AtCapacity& e) const {
        return fmt::format("runtime at capacity: all {} instance slots are in use", e.pool_slots);
    }
    // The operation is only a view, but its characters are copied into the returned string, so the
    // sentence does not depend on the view's lifetime.
    std::string operator()(const err::HostPanicked& e) const {
        return fmt::format("host implementation panicked during {}", e.operation);
    }
    std::string operator()(const err::EffectTimeBudget& e) const {
        return fmt::format("effect-time budget exhausted ({} allowed)", fmt_duration(e.allowed));
    }
    // Both numbers have the same type, so swapping them would still compile. The need comes first:
    // {101, 100} reads "101 needed, 100 granted".
    std::string operator()(const err::OutOfGlint& e) const {
        return fmt::format("out of glint: {} needed, {} granted", e.needed, e.granted);
    }
    std::string operator()(const err::PriceAboveMax& e) const {
        return fmt::format("price of {} exceeds the declared price_max {}", e.price, e.declared_max);
    }
    std::string operator()(const err::EvidenceUnavailable& e) const {
        return fmt::format("this ornavel cannot carry the required evidence: {}", evidence_name(e.kind));
    }
    std::string operator()(const err::InvocationAboveMax& e) const {
        return fmt::format("invocation cost {} against a reserved glint_max of {}", e.cost, e.reserved_max);
    }
    std::string operator()(const err::RequirementsContradict& e) const {
        return fmt::format("requirements contradict the artifact: {}", e.reason);
    }
    std::string operator()(const err::InvalidGrant& e) const {
        return fmt::format("invalid grant: {}", e.reason);
    }
    std::string operator()(const err::InvalidRuntimeConfig& e) const {
        return fmt::format("invalid runtime config: {}", e.reason);
    }
    std::string operator()(const err::ForeignArtifact&) const {
        return "this artifact was sealed by a different runtime";
    }
    // The grant's figure comes first and the runtime's limit second, in the order the payload
    // declares them.
    std::string operator()(const err::MemoryAboveRuntime& e) const {
        return fmt::format("grant asks for {} bytes of memory; this runtime allows {}", e.grant_bytes,
                           e.runtime_bytes);
    }
    std::string operator()(const err::Engine& e) const { return fmt::format("engine: {}", e.text); }
    std::string operator()(const err::Cancelled&) const { return "cast cancelled"; }
};

}  // namespace

// Uses the largest unit that fits at least once, so the number before the point is 0 only for
// "0ns". Nothing is rounded: 999'999ns reads 999.999µs. Seconds are the top unit, so two minutes
// stay "120s".
std::string fmt_duration(Duration d) {
    // Durations of the runtime are never negative; a negative one (a clock stepping back) reads as none.
    const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    // The divisor's count of zeros must equal the digits passed on. 61.02s is 61'020'000'000ns:
    // whole 61, remainder 20'000'000, padded to "020000000" and trimmed to "02".
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    // Below a microsecond there is no smaller unit to split off, so the count is printed whole.
    // Zero and clamped negative durations end here as "0ns".
    return fmt::format("{}ns", ns);
}

std::string fmt_ornavel_error(const OrnavelError& error) { return std::visit(Texts{}, error.value()); }

std::string OrnavelError::text() const { return fmt_ornavel_error(*this); }

}  // namespace ornavel
