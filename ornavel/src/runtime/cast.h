#pragma once
// One run of a guest over one input under one grant, metered and accounted for in its receipt.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "ornavel/src/evidence/receipt.h"
#include "ornavel/src/runtime/cast_state.h"
#include "ornavel/src/runtime/grant.h"
#include "ornavel/src/runtime/runtime.h"
#include "ornavel/src/shims/cast_host.h"
#include "ornavel/src/shims/guest_abi.h"

namespace ornavel {

// A validated grant bound to a runtime and a host; reusable for any number of casts on any thread.
struct Ornavel {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<const Grant> grant;
    std::shared_ptr<CastHost> host;
    std::shared_ptr<const ReceiptSigner> signer;  // nothing here sets one
};

struct CastOutcome {
    CastReceipt receipt;
    std::expected<Bytes, OrnavelError> result;
    std::vector<EstimatedEffect> estimated;  // always empty in Live mode
};

struct LiveOutcome {
    CastReceipt receipt;
    std::expected<Bytes, OrnavelError> result;
};

std::expected<Ornavel, OrnavelError> bind_grant(std::shared_ptr<Runtime> runtime, Grant grant,
                                                std::shared_ptr<CastHost> host);

// The caller's "give up?": asked on the casting thread at every epoch tick (each millisecond of compute)
// and before each effect. A yes ends the cast at that point with Cancelled, receipt included.
using CancelCheck = std::function<bool()>;

// Never fails outside the outcome.
CastOutcome cast(const Ornavel& ornavel, const Artifact& artifact, std::span<const std::uint8_t> input, CastMode mode,
                 CancelCheck cancelled = {});
LiveOutcome cast_live(const Ornavel& ornavel, const Artifact& artifact, std::span<const std::uint8_t> input,
                      CancelCheck cancelled = {});

// True when the grant lets the guest reach nothing outside: no hosts, agents, actions, model calls, log
// bytes or seed. The fetch, delegation and invocation budgets do not enter it.
bool allows_no_effect(const Grant& grant);

OrnavelError classify_cast_failure(const Runtime& runtime, const Grant& grant, const wasm::Error& failure,
                                   CastState& state, std::uint64_t fuel_used);
void finish_receipt(const Ornavel& ornavel, CastReceipt& receipt);

// The effect wrappers the host functions call in Live mode: the timed call of the host operation. Their
// own failure has already been raised into `pending_error`.
template <typename T> using EffectAnswer = ShimResult<std::pair<CastHost::Answer<T>, Duration>>;
EffectAnswer<FetchResponse> run_fetch_effect(CastState& state, const FetchRequest& request,
                                             std::span<const IpAddress> pinned);
EffectAnswer<Delegation> run_delegate_effect(CastState& state, const DelegateRequest& request);
EffectAnswer<InvokeResponse> run_invoke_effect(CastState& state, const InvokeRequest& request);

// Estimate and Replay: lists `effect` and, replaying, answers `request` from the recording (none on a
// divergence or in Estimate mode).
std::optional<HostAnswer<FetchResponse>> estimate_step(CastState& state, EstimatedEffect effect,
                                                       const FetchRequest& request);

}  // namespace ornavel
