#pragma once
// The guest interface of module "ornavel": reply words, copying requests out of and replies into guest
// memory, ending a cast from a host function, charging glint and keeping the store's fuel within what the
// glint left can buy, and the timed call through which every host operation runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "ornavel/src/runtime/cast_state.h"
#include "ornavel/src/shims/abi_math.h"
#include "wasm/engine.h"

namespace ornavel {

// A host function's failure: the trap that unwinds the guest. An OrnavelError behind it sits in the
// cast's `pending_error`.
template <typename T> using ShimResult = std::expected<T, wasm::Error>;

// ---- cast state operations ------------------------------------------------------------------------------

inline constexpr std::string_view handles_unset_text = "guest handles unset (shim outside a cast?)";

std::uint64_t fuel_used(CastState& state);
ShimResult<Bytes> read_guest_payload(CastState& state, std::int32_t ptr, std::int32_t len);
// `bytes` must not point into the cast state or guest memory: "alloc" runs guest code, which may call
// host functions that change the state, and may grow (and so move) its memory.
ShimResult<std::int64_t> write_guest_reply(CastState& state, std::span<const std::uint8_t> bytes);
wasm::Error raise_cast_error(CastState& state, OrnavelError error);
// A live effect that the host failed: the cast's cancel when one came meanwhile (a host may end an
// effect under way for it), else HostError with the host's text.
wasm::Error raise_host_failure(CastState& state, std::string text);
ShimResult<void> charge_glint(CastState& state, std::uint64_t amount);
ShimResult<void> retune_fuel(CastState& state);

// The compute budget runs out `ticks_left` epochs from now. Without a cancel question the store's
// deadline is that very epoch; with one it is the next tick, and `on_epoch_deadline` moves it on.
void arm_compute_deadline(CastState& state, std::uint64_t ticks_left);
// The store's epoch callback: none (interrupt) once the caller cancelled or the budget ran out, else the
// ticks to the next deadline.
std::optional<std::uint64_t> on_epoch_deadline(CastState& state);
// Asks the caller's cancel question; a yes is remembered in the state.
bool cast_cancelled(CastState& state);

// Lifts the compute deadline while the host works, measures, re-arms the deadline, charges effect time.
void lift_deadline(CastState& state);
void rearm_deadline(CastState& state);
ShimResult<void> charge_effect_time(CastState& state);

// The timed host call: effect-time budget, the call under a guard against the host's own failures,
// effect time and its glint. `label` names the operation in HostPanicked.
template <typename F>
auto timed_host_call(CastState& state, std::string_view label, F&& call)
    -> ShimResult<std::pair<decltype(call(std::declval<CastHost&>())), Duration>> {
    using Answer = decltype(call(std::declval<CastHost&>()));
    // A cancelled cast starts no more effects: a fetch or an agent could hold the thread for minutes.
    if (cast_cancelled(state)) return std::unexpected(raise_cast_error(state, err::Cancelled{}));
    if (state.effect_time >= state.grant->max_effect_time)
        return std::unexpected(raise_cast_error(state, err::EffectTimeBudget{state.grant->max_effect_time}));
    lift_deadline(state);
    const std::shared_ptr<CastHost> host = state.host;  // held for the call's duration
    const auto t0 = state.clock->now();
    std::optional<Answer> answer;
    try {
        answer.emplace(call(*host));
    } catch (...) {
        answer.reset();
    }
    const Duration elapsed = std::chrono::duration_cast<Duration>(state.clock->now() - t0);
    state.effect_time = sat_add_duration(state.effect_time, elapsed);
    rearm_deadline(state);
    if (auto charged = charge_effect_time(state); !charged) return std::unexpected(std::move(charged).error());
    if (!answer) return std::unexpected(raise_cast_error(state, err::HostPanicked{label}));
    return std::pair<Answer, Duration>{std::move(*answer), elapsed};
}

// Defines the nine functions of module "ornavel" in their fixed order; stops at the first failure.
wasm::Result<void> register_host_functions(wasm::Linker& linker);

}  // namespace ornavel
