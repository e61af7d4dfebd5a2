/*
 * Checks whether a cast may start, runs the guest in a fresh store under its grant, and turns what
 * happened into a receipt. The refusals come first and leave through early_end, before the ticker
 * guard and the store exist. After them a CastState carries what the host functions share with the
 * cast; the store, the limiter and the epoch callback hold plain pointers into it, so it must
 * outlive the store. When the guest stops, classify_cast_failure translates the engine's error,
 * the counters go from the state into the receipt, and finish_receipt adds evidence and seal last.
 */
#include "ornavel/src/runtime/cast.h"

#include <algorithm>
#include <cassert>

#include "ornavel/src/runtime/sha256_hex.h"

namespace ornavel {
namespace {

// Deterministic follows from the grant alone and needs no signer. Attested needs a signer that
// lists it, while having a signer is enough for Signed.
bool carries(const Ornavel& o, Evidence kind) {
    switch (kind) {
        case Evidence::Deterministic: return allows_no_effect(*o.grant);
        case Evidence::Signed: return o.signer != nullptr;
        case Evidence::Attested: {
            if (!o.signer) return false;
            const auto kinds = o.signer->attests();
            return std::find(kinds.begin(), kinds.end(), Evidence::Attested) != kinds.end();
        }
    }
    return false;
}

// The receipt of a cast that charged nothing.
CastReceipt empty_receipt(const Ornavel& o, const Artifact& artifact) {
    CastReceipt r;
    r.artifact = artifact.hash;
    r.glint_granted = o.grant->glint;
    r.schedule = *o.grant->schedule;
    return r;
}

// Even a refused cast passes through finish_receipt, so its receipt states the required evidence
// and is sealed when there is a signer.
CastOutcome early_end(const Ornavel& o, const Artifact& artifact, OrnavelError error) {
    CastOutcome out{empty_receipt(o, artifact), std::unexpected(std::move(error)), {}};
    finish_receipt(o, out.receipt);
    return out;
}

}  // namespace

bool allows_no_effect(const Grant& g) {
    return g.allowed_hosts.empty() && g.agents.empty() && g.actions.empty() && g.max_llm_calls == 0 &&
           g.max_log_bytes == 0 && !g.seed;
}

std::expected<Ornavel, OrnavelError> bind_grant(std::shared_ptr<Runtime> runtime, Grant grant,
                                                std::shared_ptr<CastHost> host) {
    if (auto v = validate_grant(grant); !v) return std::unexpected(std::move(v).error());
    // A grant equal to the runtime's limit is accepted; one byte more is refused.
    if (grant.max_memory_bytes > runtime->max_memory_bytes)
        return std::unexpected(err::MemoryAboveRuntime{grant.max_memory_bytes, runtime->max_memory_bytes});
    // The signer starts out null, so a grant that requires Signed or Attested binds here but is
    // refused by cast until a caller sets one.
    return Ornavel{std::move(runtime), std::make_shared<const Grant>(std::move(grant)), std::move(host), nullptr};
}

OrnavelError classify_cast_failure(const Runtime& runtime, const Grant& grant, const wasm::Error& failure,
                                   CastState& state, std::uint64_t fuel_used) {
    // A host function that fails stores its typed error here and ends the guest with an engine
    // error, so this slot is read before the engine's own failure, which would look like a plain
    // guest trap. The error is moved out and the slot cleared: a second call would classify
    // differently.
    if (state.pending_error) {
        OrnavelError e = std::move(*state.pending_error);
        state.pending_error.reset();
        return e;
    }
    // The flag stays set once a growth was refused, so it outranks the trap codes below: a guest
    // that is refused memory and later runs out of fuel is reported under the memory grant.
    if (state.limiter.memory_limit_hit) return err::MemoryGrant{grant.max_memory_bytes};
    if (failure.kind == wasm::ErrorKind::pool_exhausted) return err::AtCapacity{runtime.pool_slots};
    if (failure.kind == wasm::ErrorKind::trap) {
        // A cancel and a spent compute budget both arrive as an interrupt; cancel_seen is what
        // tells them apart.
        if (failure.trap == wasm::TrapCode::interrupt) {
            if (state.cancel_seen) return err::Cancelled{};
            return err::ComputeBudget{grant.max_compute_time};
        }
        if (failure.trap == wasm::TrapCode::out_of_fuel) {
            // Running dry counts as a lack of glint when glint set the fuel limit or when fuel was
            // withdrawn during the cast. With 1'100 glint, 100 per cast and 1'000 per million, the
            // guest burns 1'000'000 units and the error asks for 100 + 1'000 + 1 = 1'101.
            if (state.glint_capped || state.fuel_withdrawn > 0) {
                const std::uint64_t needed =
                    sat_add(sat_add(state.charges, fuel_glint(fuel_used, grant.schedule->per_million_fuel)), 1);
                return err::OutOfGlint{needed, grant.glint};
            }
            return err::FuelExhausted{fuel_used};
        }
    }
    return err::GuestTrapped{failure.message};
}

// Call this once per receipt, after its other fields are filled: it appends to the evidence list,
// so a second call would duplicate entries, and sealing has to follow the last change.
void finish_receipt(const Ornavel& o, CastReceipt& receipt) {
    receipt.required_evidence = o.grant->required_evidence;
    if (allows_no_effect(*o.grant)) receipt.evidence.push_back(Evidence::Deterministic);
    if (o.signer) {
        for (Evidence e : o.signer->attests()) receipt.evidence.push_back(e);
        receipt.evidence.push_back(Evidence::Signed);
        seal_receipt(receipt, *o.signer);
    }
}

CastOutcome cast(const Ornavel& o, const Artifact& artifact, std::span<const std::uint8_t> input, CastMode mode,
                 CancelCheck cancelled) {
    const Grant& grant = *o.grant;
    const Runtime& runtime = *o.runtime;
    // Evidence is checked before size and size before the engine, so input with several faults
    // reports the first of these.
    for (Evidence kind : grant.required_evidence)
        if (!carries(o, kind)) return early_end(o, artifact, err::EvidenceUnavailable{kind});
    if (input.size() > grant.max_payload_bytes)
        return early_end(o, artifact, err::PayloadTooLarge{grant.max_payload_bytes});
    if (!artifact.pre || artifact.pre->engine() != runtime.engine) return early_end(o, artifact, err::ForeignArtifact{});

    // The guard sits below the refusals so that they do not wake the ticker, and as a local object
    // it is undone on each return path after it.
    ActiveCastGuard guard{*runtime.ticker};

    const GlintSchedule& schedule = *grant.schedule;
    const std::uint64_t affordable = affordable_fuel(grant.glint, schedule.per_cast, schedule.per_million_fuel);
    const std::uint64_t compute_ms = grant.max_compute_time < std::chrono::milliseconds{1}
                                         ? 1
                                         : whole_ms(grant.max_compute_time);

    auto state = std::make_unique<CastState>();
    state->clock = runtime.clock;
    state->started = state->clock->now();
    state->mode = std::move(mode);
    state->grant = o.grant;
    state->host = o.host;
    state->compute_ms = compute_ms;
    state->cancelled = std::move(cancelled);
    state->fuel_granted = std::min(grant.max_fuel, affordable);
    // The comparison is strict: if glint buys exactly max_fuel, running dry is reported as
    // exhausted fuel and not as missing glint.
    state->glint_capped = affordable < grant.max_fuel;
    // The per_cast price is owed from here on, so a cast that later finds no free instance slot
    // still pays it.
    state->charges = schedule.per_cast;
    state->limiter.max_memory_bytes = grant.max_memory_bytes;

    std::optional<OrnavelError> error;
    std::uint64_t fuel_used_total = 0;
    Duration duration{0};
    {
        wasm::Store store{runtime.engine, std::any{state.get()}};
        state->store = &store;
        store.set_limiter(&state->limiter);
        if (auto f = store.set_fuel(state->fuel_granted); !f) {
            state->store = nullptr;
            return early_end(o, artifact, err::Engine{f.error().message});
        }
        store.set_epoch_deadline_callback([s = state.get()](wasm::Store&) { return on_epoch_deadline(*s); });
        // Armed before instantiation, so the time spent in instantiate and in the guest's alloc
        // counts against the compute budget too.
        arm_compute_deadline(*state, compute_ms);

        // The steps run inside a lambda called on the spot, so any of them can stop early with its
        // error while the clock and fuel readings below still take place.
        std::optional<wasm::Error> failure = [&]() -> std::optional<wasm::Error> {
            auto instance = artifact.pre->instantiate(store);
            if (!instance) return std::move(instance).error();
            auto memory = instance->memory("memory");
            if (!memory) return wasm::Error::make(wasm::ErrorKind::usage, "guest exports no memory");
            auto alloc = wasm::TypedFunc<std::int32_t(std::int32_t)>::lookup(*instance, "alloc");
            if (!alloc) return std::move(alloc).error();
            auto run = wasm::TypedFunc<void(std::int32_t, std::int32_t)>::lookup(*instance, "run");
            if (!run) return std::move(run).error();
            // Stored before the first guest call because alloc may itself call host functions,
            // which then find the handles in place.
            state->guest = GuestHandles{*memory, alloc->func()};
            const auto len = static_cast<std::int32_t>(input.size());
            auto ptr = alloc->call(store, len);
            if (!ptr) return std::move(ptr).error();
            // Without this check the cast to unsigned would turn -1 into 18446744073709551615 as
            // the write offset.
            if (*ptr < 0)
                return wasm::Error::make(wasm::ErrorKind::usage,
                                         "guest allocator returned a negative pointer: " + std::to_string(*ptr));
            if (auto w = memory->write(static_cast<std::uint64_t>(*ptr), input); !w) return std::move(w).error();
            if (auto r = run->call(store, *ptr, len); !r) return std::move(r).error();
            return std::nullopt;
        }();

        duration = std::chrono::duration_cast<Duration>(state->clock->now() - state->started);
        // Fuel is read while the state still points at the open store; the handles and the pointer
        // are cleared right after, before the store goes.
        fuel_used_total = fuel_used(*state);
        if (failure) error = classify_cast_failure(runtime, grant, *failure, *state, fuel_used_total);
        state->guest.reset();
        state->store = nullptr;
    }  // the store, its instance and its pool slot are released here

    CastOutcome out;
    std::uint64_t glint_spent = sat_add(state->charges, fuel_glint(fuel_used_total, schedule.per_million_fuel));
    // Out of glint means the whole grant is spent, neither more nor less. With 50 granted and 100
    // per cast, the sum above says 100 and the receipt says 50.
    if (error && error->kind() == ErrorKind::OutOfGlint) glint_spent = grant.glint;

    CastReceipt& r = out.receipt;
    r.artifact = artifact.hash;
    r.glint_granted = grant.glint;
    r.glint_spent = glint_spent;
    r.glint_occupancy = state->effect_glint;
    r.fuel_used = fuel_used_total;
    r.duration = duration;
    r.effect_time = state->effect_time;
    r.egress = std::move(state->egress);
    r.delegations = std::move(state->delegations);
    for (LlmCall& call : state->llm) r.llm.push_back(std::move(call.entry));
    state->llm.clear();  // model streams still open are released here
    r.emits = state->emits;
    // The hash has to be taken before the output is moved into the result below. A failed cast
    // gets one as well, over what the guest had emitted until then.
    r.output_hash = sha256_hex(std::span<const std::uint8_t>{state->output});
    r.glint_emitted = state->glint_emitted;
    r.logs = state->logs;
    r.log_bytes = state->log_bytes;
    r.glint_logged = state->glint_logged;
    r.invocations = std::move(state->invocations);
    r.developer_priced = std::move(state->developer_priced);
    r.schedule = schedule;
    finish_receipt(o, r);

    if (error) out.result = std::unexpected(std::move(*error));
    else out.result = std::move(state->output);
    if (!is_live(state->mode)) out.estimated = std::move(state->estimated);
    return out;
}

LiveOutcome cast_live(const Ornavel& o, const Artifact& artifact, std::span<const std::uint8_t> input,
                      CancelCheck cancelled) {
    CastOutcome out = cast(o, artifact, input, mode::Live{}, std::move(cancelled));
    return LiveOutcome{std::move(out.receipt), std::move(out.result)};
}

// The three wrappers differ only in the host method and the name they pass; that name appears in
// the error when the host throws, as in "panicked during fetch".
EffectAnswer<FetchResponse> run_fetch_effect(CastState& state, const FetchRequest& request,
                                             std::span<const IpAddress> pinned) {
    return timed_host_call(state, "fetch", [&](CastHost& h) { return h.fetch(request, pinned); });
}

EffectAnswer<Delegation> run_delegate_effect(CastState& state, const DelegateRequest& request) {
    return timed_host_call(state, "delegate", [&](CastHost& h) { return h.delegate(request); });
}

EffectAnswer<InvokeResponse> run_invoke_effect(CastState& state, const InvokeRequest& request) {
    return timed_host_call(state, "invoke", [&](CastHost& h) { return h.invoke(request); });
}

std::optional<HostAnswer<FetchResponse>> estimate_step(CastState& state, EstimatedEffect effect,
                                                       const FetchRequest& request) {
    assert(!is_live(state.mode) && "estimate_step is only reached in estimate mode");
    // Listed before the recording is consulted, so a request that diverges or meets no recording
    // still shows up among the estimates.
    state.estimated.push_back(std::move(effect));
    Recording* recording = state.recording();
    if (recording == nullptr) return std::nullopt;
    auto answer = replay_fetch(*recording, request);
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

}  // namespace ornavel
