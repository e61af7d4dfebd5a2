#pragma once
// The data of one cast's store: what the cast and every host function of it read and write. Owned by the
// cast, reached by host functions through the store; used on the casting thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "ornavel/src/evidence/receipt.h"
#include "ornavel/src/recording/recording.h"
#include "ornavel/src/runtime/clock.h"
#include "ornavel/src/runtime/grant.h"
#include "ornavel/src/shims/cast_host.h"
#include "wasm/engine.h"

namespace ornavel {

namespace mode {
struct Estimate {};  // effect requests are listed, none is answered
struct Replay {      // listed and answered from the recording
    std::shared_ptr<Recording> recording;
};
struct Live {};  // sent to the host
}  // namespace mode
using CastMode = std::variant<mode::Estimate, mode::Replay, mode::Live>;

inline bool is_live(const CastMode& m) { return std::holds_alternative<mode::Live>(m); }

// One effect request as the guest sent it, with the fuel burnt when it asked.
struct EstimatedEffect {
    std::variant<FetchRequest, InvokeRequest, DelegateRequest, LlmRequest> request;
    std::uint64_t fuel_used = 0;
};

// Growth of a linear memory past the grant is refused (the guest sees a failed memory.grow, not a trap)
// and remembered, so a trap that follows is reported as the memory grant it was.
class CastLimiter final : public wasm::ResourceLimiter {
public:
    explicit CastLimiter(std::uint64_t max_memory_bytes) : max_memory_bytes{max_memory_bytes} {}
    bool memory_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        if (desired > max_memory_bytes) {
            memory_limit_hit = true;
            return false;
        }
        return true;
    }
    bool table_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        return desired <= 100'000;
    }
    std::uint64_t instances() const override { return 10'000; }
    std::uint64_t tables() const override { return 10'000; }
    std::uint64_t memories() const override { return 10'000; }

    std::uint64_t max_memory_bytes;
    bool memory_limit_hit = false;
};

struct GuestHandles {
    wasm::Memory memory;
    wasm::Func alloc;
};

// A model call of the cast: its receipt entry and, while it is open, its stream.
struct LlmCall {
    LlmEntry entry;
    std::unique_ptr<LlmStream> stream;
};

struct CastState {
    CastMode mode;
    std::vector<EstimatedEffect> estimated;
    std::shared_ptr<const Grant> grant;
    std::shared_ptr<CastHost> host;
    std::shared_ptr<Clock> clock;
    wasm::Store* store = nullptr;  // the store whose data this is

    Clock::TimePoint started{};
    Duration effect_time{0};
    std::uint64_t compute_ms = 0;
    // The caller's question "give up?", asked at every epoch tick and before each effect; may be empty.
    std::function<bool()> cancelled;
    bool cancel_seen = false;             // it said yes: the cast ends as Cancelled
    std::uint64_t compute_deadline = 0;   // the epoch at which the compute budget runs out
    std::uint64_t fuel_granted = 0;
    std::uint64_t fuel_withdrawn = 0;
    bool glint_capped = false;
    std::uint64_t charges = 0;
    std::uint64_t effect_glint = 0;

    Bytes output;
    std::optional<OrnavelError> pending_error;
    CastLimiter limiter{0};
    std::optional<GuestHandles> guest;

    std::vector<EgressEntry> egress;
    std::vector<PriceEntry> developer_priced;
    std::vector<DelegationEntry> delegations;
    std::vector<LlmCall> llm;
    std::vector<InvocationEntry> invocations;
    std::uint32_t emits = 0;
    std::uint64_t glint_emitted = 0;
    std::uint32_t logs = 0;
    std::uint64_t log_bytes = 0;
    std::uint64_t glint_logged = 0;
    std::optional<std::size_t> awaited_price;
    std::optional<Seed> seed_cache;

    const GlintSchedule& schedule() const { return *grant->schedule; }
    Recording* recording() {
        auto* r = std::get_if<mode::Replay>(&mode);
        return r ? r->recording.get() : nullptr;
    }
};

}  // namespace ornavel
