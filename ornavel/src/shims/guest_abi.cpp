/*
 * Carries calls between a guest module and the host functions: it registers the "ornavel" imports,
 * copies payloads in and replies out, and keeps the cast's fuel, glint and time accounts. Each
 * import finds the CastState through the caller, runs its shim and turns the outcome into a wasm
 * result or error. CastState is shared by all of this, so a change to one account shows in the
 * others: a glint charge also retunes the fuel left in the store. An effect's time must be added
 * to effect_time before charge_effect_time and rearm_deadline can take it into account.
 */
#include "ornavel/src/shims/guest_abi.h"

#include <fmt/format.h>

#include "ornavel/src/shims/shims.h"

namespace ornavel {
namespace {

// A missing store or a failed query counts as no fuel left, so fuel_used then reports everything
// granted and not withdrawn as used.
std::uint64_t remaining_fuel(CastState& state) {
    if (state.store == nullptr) return 0;
    auto r = state.store->get_fuel();
    return r ? *r : 0;
}

// Unlike raise_cast_error this leaves pending_error alone, and it needs no CastState, so it also
// serves when none can be found.
wasm::Error handles_unset() { return wasm::Error::from_host(std::string{handles_unset_text}); }

}  // namespace

// Withdrawn fuel was taken back, not burnt, so it must not count: with 1000 granted, 300 withdrawn
// and 500 remaining, 200 were used.
std::uint64_t fuel_used(CastState& state) {
    return sat_sub(sat_sub(state.fuel_granted, state.fuel_withdrawn), remaining_fuel(state));
}

wasm::Error raise_cast_error(CastState& state, OrnavelError error) {
    // The text has to be made before the error is moved into the state on the next line.
    std::string message = "ornavel: " + fmt_ornavel_error(error);
    state.pending_error = std::move(error);  // the last raised error wins
    return wasm::Error::from_host(std::move(message));
}

// Once the cast is cancelled a host failure is reported as Cancelled and its own text is dropped.
wasm::Error raise_host_failure(CastState& state, std::string text) {
    if (cast_cancelled(state)) return raise_cast_error(state, err::Cancelled{});
    return raise_cast_error(state, err::HostError{std::move(text)});
}

ShimResult<Bytes> read_guest_payload(CastState& state, std::int32_t ptr, std::int32_t len) {
    if (ptr < 0) return std::unexpected(raise_cast_error(state, err::AbiViolation{fmt::format("negative payload pointer {}", ptr)}));
    // The sign is tested first, because a negative length cast to unsigned would become a huge
    // number. It is reported as too large as well.
    if (len < 0 || static_cast<std::uint64_t>(len) > state.grant->max_payload_bytes)
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{state.grant->max_payload_bytes}));
    if (!state.guest) return std::unexpected(handles_unset());
    const wasm::Memory memory = state.guest->memory;
    // Bounds first: a bogus length must not make us allocate gigabytes before the check fails.
    if (static_cast<std::uint64_t>(ptr) + static_cast<std::uint64_t>(len) > memory.size_bytes())
        return std::unexpected(wasm::Error::from_trap(wasm::TrapCode::memory_out_of_bounds));
    Bytes out(static_cast<std::size_t>(len));
    if (auto r = memory.read(static_cast<std::uint64_t>(ptr), out); !r) return std::unexpected(std::move(r).error());
    return out;
}

ShimResult<std::int64_t> write_guest_reply(CastState& state, std::span<const std::uint8_t> bytes) {
    // Checked before the guest's allocator is called, so an oversized reply runs no guest code.
    if (bytes.size() > state.grant->max_payload_bytes)
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{state.grant->max_payload_bytes}));
    if (!state.guest) return std::unexpected(handles_unset());
    // Copies of the handles: the guest's "alloc" may re-enter host functions, and nothing of the state is
    // relied on across it.
    const GuestHandles guest = *state.guest;
    wasm::Value args[1] = {wasm::Value::i32(static_cast<std::int32_t>(bytes.size()))};
    wasm::Value results[1];
    if (auto r = guest.alloc.call(*state.store, args, results); !r) return std::unexpected(std::move(r).error());
    const std::int32_t address = results[0].as_i32();
    if (address < 0)
        return std::unexpected(raise_cast_error(state, err::AbiViolation{fmt::format("guest allocator returned {}", address)}));
    // The memory may have grown during "alloc"; write() checks against its current size.
    if (static_cast<std::uint64_t>(address) + bytes.size() > guest.memory.size_bytes())
        return std::unexpected(wasm::Error::from_trap(wasm::TrapCode::memory_out_of_bounds));
    if (auto r = guest.memory.write(static_cast<std::uint64_t>(address), bytes); !r)
        return std::unexpected(std::move(r).error());
    return reply_word(address, static_cast<std::uint32_t>(bytes.size()));
}

// Sets the store's fuel to what the remaining glint can pay for. Remaining plus withdrawn fuel
// stays the same, so fuel_used does not move: with 500 left and 300 withdrawn, a target of 200
// makes 600 withdrawn.
ShimResult<void> retune_fuel(CastState& state) {
    const std::uint64_t r = remaining_fuel(state);
    const std::uint64_t affordable = affordable_fuel(state.grant->glint, state.charges, state.schedule().per_million_fuel);
    const std::uint64_t used = fuel_used(state);
    const std::uint64_t target = retune_target(r, state.fuel_withdrawn, affordable, used);
    if (target == r) return {};
    // fuel_withdrawn changes only after the store has accepted the new amount, or the two would
    // disagree on failure.
    if (auto s = state.store->set_fuel(target); !s)
        return std::unexpected(wasm::Error::from_host(fmt::format("ornavel: retune fuel: {}", s.error().message)));
    // target <= r + withdrawn, so this never goes below zero; it falls after a refund.
    state.fuel_withdrawn = state.fuel_withdrawn + r - target;
    return {};
}

ShimResult<void> charge_glint(CastState& state, std::uint64_t amount) {
    const std::uint64_t burnt = fuel_glint(fuel_used(state), state.schedule().per_million_fuel);
    // Fuel already burnt counts against the same grant. With 100 glint granted, 60 charged and 15
    // burnt, an amount of 25 just fits and 26 is refused, leaving charges as they were.
    const std::uint64_t needed = sat_add(sat_add(state.charges, burnt), amount);
    if (needed > state.grant->glint)
        return std::unexpected(raise_cast_error(state, err::OutOfGlint{needed, state.grant->glint}));
    state.charges = sat_add(state.charges, amount);
    // The charge leaves less glint for computing, so the fuel must shrink with it.
    return retune_fuel(state);
}

// Keeps the real limit as an absolute epoch in the state and gives the store a relative one. With
// a cancel check present the store wakes after one tick, so on_epoch_deadline can poll it: at
// epoch 100 with 20 ticks left, compute_deadline is 120.
void arm_compute_deadline(CastState& state, std::uint64_t ticks_left) {
    state.compute_deadline = sat_add(state.store->engine()->current_epoch(), ticks_left);
    state.store->set_epoch_deadline(state.cancelled ? 1 : ticks_left);
}

bool cast_cancelled(CastState& state) {
    // Once seen, a cancellation sticks and the callback is not asked again.
    if (!state.cancel_seen && state.cancelled && state.cancelled()) state.cancel_seen = true;
    return state.cancel_seen;
}

std::optional<std::uint64_t> on_epoch_deadline(CastState& state) {
    if (cast_cancelled(state)) return std::nullopt;
    const std::uint64_t now = state.store->engine()->current_epoch();
    // Must come before the subtraction below, which would wrap once the deadline has passed. At
    // epoch 101 with deadline 120 the next wake-up is 19 ticks away, or 1 with a cancel check.
    if (now >= state.compute_deadline) return std::nullopt;
    return state.cancelled ? 1 : state.compute_deadline - now;
}

// Moves only the store's deadline; compute_deadline keeps its old value until the clock is armed
// again.
void lift_deadline(CastState& state) { state.store->set_epoch_deadline((1ull << 63) - 1); }

// Time spent in effects does not count as computing: 900 ms since the start with 650 ms of effects
// leaves 250 ms to set against compute_ms.
void rearm_deadline(CastState& state) {
    const auto since_start = std::chrono::duration_cast<Duration>(state.clock->now() - state.started);
    const Duration compute = since_start > state.effect_time ? since_start - state.effect_time : Duration{0};
    arm_compute_deadline(state, compute_ticks_left(state.compute_ms, whole_ms(compute)));
}

ShimResult<void> charge_effect_time(CastState& state) {
    // Works on the running total, so repeated calls charge only what is new: at 2 glint per ms,
    // 150 ms are 300 due, and with 200 already charged 100 remain.
    const std::uint64_t due = sat_mul(whole_ms(state.effect_time), state.schedule().per_effect_ms);
    if (due <= state.effect_glint) return {};
    const std::uint64_t diff = due - state.effect_glint;
    if (auto c = charge_glint(state, diff); !c) return c;
    state.effect_glint = sat_add(state.effect_glint, diff);
    return {};
}

namespace {

CastState* state_of(wasm::Caller& caller) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    auto** p = std::any_cast<CastState*>(&caller.data());
    return p ? *p : nullptr;
}

using wasm::ValType;

template <typename Body>
wasm::Result<void> define(wasm::Linker& linker, const char* name, std::vector<ValType> params,
                          std::vector<ValType> results, Body body) {
    wasm::FuncType type{std::move(params), std::move(results)};
    // The lambda keeps the name as a bare pointer, so callers must pass a string that outlives the
    // linker's function, such as a literal.
    return linker.define_func(
        "ornavel", name, type,
        [body, name](wasm::Caller& caller, std::span<const wasm::Value> args, std::span<wasm::Value> out) -> wasm::Result<void> {
            CastState* state = state_of(caller);
            if (state == nullptr) return std::unexpected(handles_unset());
            // No exception may unwind through the interpreter: whatever a host function throws (an
            // allocation, a host object outside the timed call) ends the cast as that function's panic.
            try {
                return body(*state, args, out);
            } catch (...) {
                return std::unexpected(raise_cast_error(*state, err::HostPanicked{name}));
            }
        });
}

// Writes a slot only for i32 and i64 results; the shim's type must agree with the result list
// given to define.
template <typename T> wasm::Result<void> store_result(ShimResult<T> r, std::span<wasm::Value> out) {
    if (!r) return std::unexpected(std::move(r).error());
    if constexpr (std::is_same_v<T, std::int64_t>) out[0] = wasm::Value::i64(*r);
    else if constexpr (std::is_same_v<T, std::int32_t>) out[0] = wasm::Value::i32(*r);
    return {};
}

}  // namespace

wasm::Result<void> register_host_functions(wasm::Linker& linker) {
    constexpr auto i32 = ValType::i32;
    constexpr auto i64 = ValType::i64;
    // Adapts shims that take a pair of i32 arguments; it reads a[0] and a[1] unchecked, so the
    // parameter list must be {i32, i32}.
    auto two = [](auto fn) {
        return [fn](CastState& s, std::span<const wasm::Value> a, std::span<wasm::Value> out) {
            return store_result(fn(s, a[0].as_i32(), a[1].as_i32()), out);
        };
    };
    if (auto r = define(linker, "fetch", {i32, i32}, {i64}, two(shim_fetch)); !r) return r;
    if (auto r = define(linker, "delegate", {i32, i32}, {i64}, two(shim_delegate)); !r) return r;
    if (auto r = define(linker, "llm_open", {i32, i32}, {i32}, two(shim_llm_open)); !r) return r;
    if (auto r = define(linker, "llm_next", {i32}, {i64},
                        [](CastState& s, std::span<const wasm::Value> a, std::span<wasm::Value> out) {
                            return store_result(shim_llm_next(s, a[0].as_i32()), out);
                        });
        !r)
        return r;
    if (auto r = define(linker, "price", {i32, i32}, {i64}, two(shim_price)); !r) return r;
    if (auto r = define(linker, "invoke", {i32, i32}, {i64}, two(shim_invoke)); !r) return r;
    // No result is declared, so out has no slot to write and the shim must not return a number.
    if (auto r = define(linker, "emit", {i32, i32}, {}, two(shim_emit)); !r) return r;
    if (auto r = define(linker, "log", {i32, i32}, {i64}, two(shim_log)); !r) return r;
    return define(linker, "seed", {}, {i64}, [](CastState& s, std::span<const wasm::Value>, std::span<wasm::Value> out) {
        return store_result(shim_seed(s), out);
    });
}

}  // namespace ornavel
