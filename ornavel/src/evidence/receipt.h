#pragma once
// The measured account of one cast, its canonical text (what a signer signs) and its JSON value form
// (what the application stores).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ornavel/src/evidence/evidence.h"
#include "ornavel/src/evidence/schedule.h"
#include "ornavel/src/runtime/errors.h"
#include "ornavel/src/shims/envelope.h"

namespace ornavel {

struct EgressEntry {
    std::string host;
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t glint = 0;
    bool host_priced = false;
    bool pinned = false;
    std::uint64_t elapsed_us = 0;
};

struct DelegationEntry {
    std::string agent;
    std::uint64_t prompt_bytes = 0;
    std::uint64_t reply_bytes = 0;
    std::uint64_t glint = 0;
    bool host_priced = false;
    std::optional<Intent> intent;
    std::optional<std::string> served_by;
    std::uint64_t elapsed_us = 0;
};

struct LlmEntry {
    std::uint64_t prompt_bytes = 0;
    std::uint64_t chunks = 0;
    std::uint64_t reply_bytes = 0;
    bool early_stopped = false;
    std::uint64_t glint = 0;
    bool host_priced = false;
    std::optional<Intent> intent;
    std::optional<std::string> served_by;
    std::uint64_t elapsed_us = 0;
};

struct InvocationEntry {
    std::string action;
    std::uint64_t glint_max = 0;
    std::uint64_t glint = 0;
    std::string output_hash;
    std::uint64_t elapsed_us = 0;
};

struct PriceEntry {
    std::string host;
    std::uint64_t max = 0;
    std::uint64_t actual = 0;
};

struct CastReceipt {
    std::string artifact;
    std::uint64_t glint_granted = 0;
    std::uint64_t glint_spent = 0;
    std::uint64_t glint_occupancy = 0;
    std::uint64_t fuel_used = 0;
    Duration duration{};
    Duration effect_time{};
    std::vector<EgressEntry> egress;
    std::vector<DelegationEntry> delegations;
    std::vector<LlmEntry> llm;
    std::uint32_t emits = 0;
    std::string output_hash;
    std::uint64_t glint_emitted = 0;
    std::uint32_t logs = 0;
    std::uint64_t log_bytes = 0;
    std::uint64_t glint_logged = 0;
    std::vector<InvocationEntry> invocations;
    std::vector<PriceEntry> developer_priced;
    GlintSchedule schedule;
    std::vector<Evidence> evidence;
    std::vector<Evidence> required_evidence;
    std::optional<std::string> signer;     // public key, 64 hex digits
    std::optional<std::string> signature;  // 128 hex digits; never part of the canonical text
};

// An optional signer held by a bound grant. Called on the casting thread.
class ReceiptSigner {
public:
    virtual ~ReceiptSigner() = default;
    virtual std::array<std::uint8_t, 32> public_key() const = 0;
    // A 64-byte signature over `bytes`, or none when signing failed.
    virtual std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> bytes) const = 0;
    virtual std::vector<Evidence> attests() const = 0;
};

inline constexpr std::string_view receipt_tag_line = "ornavel-receipt-v1\n";

// "ornavel-receipt-v1\n" and the receipt as one compact JSON object in declaration order, without
// `signature`. Does not modify the receipt.
std::string encode_receipt(const CastReceipt& receipt);

// Sets `signer`, then `signature` over the canonical text; a failed signature leaves both absent.
void seal_receipt(CastReceipt& receipt, const ReceiptSigner& signer);

// The JSON value form: the same keys, values and omissions, objects as maps (keys in byte order when
// dumped), `signature` included when present.
nlohmann::json receipt_to_json(const CastReceipt& receipt);
nlohmann::json schedule_to_json(const GlintSchedule& schedule);
nlohmann::json intent_to_json(const Intent& intent);
std::string_view tier_name(Tier t);      // "fast", "balanced", "best"
std::string_view effort_name(Effort e);  // "low", "medium", "high"

}  // namespace ornavel
