#pragma once
// The one error type of the sandbox runtime. The variant order is fixed (callers and stored mappings key
// on it), and the texts are what the user reads, so both are part of the runtime's outside behaviour.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ornavel/src/evidence/evidence.h"

namespace ornavel {

using Duration = std::chrono::nanoseconds;

namespace err {
// Payloads marked "static text" are fixed reasons chosen by the raiser and must outlive the error.
struct FuelExhausted { std::uint64_t fuel_used; };
struct ComputeBudget { Duration allowed; };
struct MemoryGrant { std::uint64_t allowed_bytes; };
struct HostNotGranted { std::string host; };
struct AgentNotGranted { std::string agent; };
struct FetchBudget { std::uint32_t allowed; };
struct DelegationBudget { std::uint32_t allowed; };
struct LlmBudget { std::uint32_t allowed; };
struct Estimated {};
struct LogBudget { std::uint32_t allowed_bytes; };
struct ActionNotGranted { std::string action; };
struct InvocationBudget { std::uint32_t allowed; };
struct SeedNotGranted {};
struct PayloadTooLarge { std::uint64_t limit_bytes; };
struct HostError { std::string text; };
struct AbiViolation { std::string description; };
struct GuestTrapped { std::string description; };
struct AtCapacity { std::uint32_t pool_slots; };
struct HostPanicked { std::string_view operation; };  // static text
struct EffectTimeBudget { Duration allowed; };
struct OutOfGlint { std::uint64_t needed; std::uint64_t granted; };
struct PriceAboveMax { std::uint64_t price; std::uint64_t declared_max; };
struct EvidenceUnavailable { Evidence kind; };
struct InvocationAboveMax { std::uint64_t cost; std::uint64_t reserved_max; };
struct RequirementsContradict { std::string_view reason; };  // static text
struct InvalidGrant { std::string_view reason; };            // static text
struct InvalidRuntimeConfig { std::string_view reason; };    // static text
struct ForeignArtifact {};
struct MemoryAboveRuntime { std::uint64_t grant_bytes; std::uint64_t runtime_bytes; };
struct Engine { std::string text; };
struct Cancelled {};  // the caller gave up on the cast (its run was cancelled or superseded)
}  // namespace err

// Same order as the alternatives of OrnavelError::Variant.
enum class ErrorKind : std::uint8_t {
    FuelExhausted, ComputeBudget, MemoryGrant, HostNotGranted, AgentNotGranted, FetchBudget,
    DelegationBudget, LlmBudget, Estimated, LogBudget, ActionNotGranted, InvocationBudget, SeedNotGranted,
    PayloadTooLarge, HostError, AbiViolation, GuestTrapped, AtCapacity, HostPanicked, EffectTimeBudget,
    OutOfGlint, PriceAboveMax, EvidenceUnavailable, InvocationAboveMax, RequirementsContradict,
    InvalidGrant, InvalidRuntimeConfig, ForeignArtifact, MemoryAboveRuntime, Engine, Cancelled,
};

class OrnavelError {
public:
    using Variant = std::variant<
        err::FuelExhausted, err::ComputeBudget, err::MemoryGrant, err::HostNotGranted, err::AgentNotGranted,
        err::FetchBudget, err::DelegationBudget, err::LlmBudget, err::Estimated, err::LogBudget,
        err::ActionNotGranted, err::InvocationBudget, err::SeedNotGranted, err::PayloadTooLarge,
        err::HostError, err::AbiViolation, err::GuestTrapped, err::AtCapacity, err::HostPanicked,
        err::EffectTimeBudget, err::OutOfGlint, err::PriceAboveMax, err::EvidenceUnavailable,
        err::InvocationAboveMax, err::RequirementsContradict, err::InvalidGrant, err::InvalidRuntimeConfig,
        err::ForeignArtifact, err::MemoryAboveRuntime, err::Engine, err::Cancelled>;

    // Implicit from any payload, so raisers write `return err::FetchBudget{n};`.
    template <typename T>
        requires std::is_constructible_v<Variant, T&&>
    OrnavelError(T&& payload) : m_value(std::forward<T>(payload)) {}  // NOLINT(google-explicit-constructor)

    ErrorKind kind() const { return static_cast<ErrorKind>(m_value.index()); }
    const Variant& value() const { return m_value; }
    template <typename T> const T* as() const { return std::get_if<T>(&m_value); }
    std::string text() const;

private:
    Variant m_value;
};

static_assert(std::variant_size_v<OrnavelError::Variant> == 31);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ErrorKind::Cancelled),
                                                        OrnavelError::Variant>,
                             err::Cancelled>);

// The variant's text with its payload written in.
std::string fmt_ornavel_error(const OrnavelError& error);

// Compact duration text: "2s", "1.5s", "250ms", "1.25ms", "7µs", "3ns"; zero is "0ns".
std::string fmt_duration(Duration d);

}  // namespace ornavel
