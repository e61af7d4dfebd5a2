// The "delegate", "llm_open", "llm_next", "invoke", "emit", "log" and "seed" host functions.
#include <fmt/format.h>

#include "ornavel/src/runtime/cast.h"
#include "ornavel/src/runtime/sha256_hex.h"
#include "ornavel/src/shims/fetch_text.h"
#include "ornavel/src/shims/shims.h"

namespace ornavel {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hands on an error a helper has returned, whatever value type the caller's own result has,
// without raising it a second time. `r` must hold an error.
template <typename T> std::unexpected<wasm::Error> fail(ShimResult<T>&& r) { return std::unexpected(std::move(r).error()); }

}  // namespace

// Budget, payload, decoding and the agent list are checked first, in that order, so a refused
// request costs no glint and doesn't reach the host. After that the mode decides: a cast that
// isn't live looks for a recorded answer, a live one pays and asks the host.
ShimResult<std::int64_t> shim_delegate(CastState& state, std::int32_t ptr, std::int32_t len) {
    const Grant& grant = *state.grant;
    if (state.delegations.size() >= grant.max_delegations)
        return std::unexpected(raise_cast_error(state, err::DelegationBudget{grant.max_delegations}));
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return fail(std::move(payload));
    Cursor cursor{*payload};
    auto request = decode_delegate_request(cursor);
    if (!request) return std::unexpected(raise_cast_error(state, malformed_envelope("delegate")));
    const bool granted = std::any_of(grant.agents.begin(), grant.agents.end(), [&](const std::string& a) {
        return ascii_eq_ignore_case_wide(a, request->agent);
    });
    if (!granted) return std::unexpected(raise_cast_error(state, err::AgentNotGranted{request->agent}));

    if (!is_live(state.mode)) {
        // Noted before the recording is consulted, so the estimate holds a request whether or not
        // a recorded answer is found, together with the fuel burnt up to that point.
        state.estimated.push_back(EstimatedEffect{*request, fuel_used(state)});
        if (Recording* recording = state.recording()) {
            // Three outcomes: a recorded text becomes the reply, a recorded error becomes
            // HostError, and no match falls through to Estimated.
            if (auto reply = replay_delegate(*recording, *request)) {
                if (!*reply) return std::unexpected(raise_cast_error(state, err::HostError{reply->error()}));
                const std::string text = std::move((*reply)->text);
                return write_guest_reply(state, as_bytes(text));
            }
        }
        return std::unexpected(raise_cast_error(state, err::Estimated{}));
    }

    const std::uint64_t per_delegation = state.schedule().per_delegation;
    // The fixed price is charged before the call, so the host isn't asked when this charge fails.
    // The host's own price is known only afterwards and is charged separately below.
    if (auto c = charge_glint(state, per_delegation); !c) return fail(std::move(c));
    auto effect = run_delegate_effect(state, *request);
    if (!effect) return fail(std::move(effect));
    auto& [answer, elapsed] = *effect;
    if (!answer) return std::unexpected(raise_host_failure(state, std::move(answer).error()));
    const std::uint64_t host_price = answer->glint.value_or(0);
    // Entered before the second charge, so a delegation that took place is on record even if its
    // host price can't be charged. With a fixed price of 100 and a host price of 30 the entry says
    // 130. The text's size has to be read here, before the text is moved out.
    state.delegations.push_back(DelegationEntry{request->agent, request->prompt.size(), answer->text.size(),
                                                sat_add(per_delegation, host_price), answer->glint.has_value(),
                                                request->intent, answer->served_by, whole_us(elapsed)});
    if (auto c = charge_glint(state, host_price); !c) return fail(std::move(c));
    const std::string text = std::move(answer->text);
    return write_guest_reply(state, as_bytes(text));
}

// Returns the call's position in state.llm as the id, 0 for the first, which shim_llm_next uses to
// find it again. No reply text passes here; opening covers the fixed price and the input, and each
// chunk is priced as it is pulled.
ShimResult<std::int32_t> shim_llm_open(CastState& state, std::int32_t ptr, std::int32_t len) {
    const Grant& grant = *state.grant;
    if (state.llm.size() >= grant.max_llm_calls)
        return std::unexpected(raise_cast_error(state, err::LlmBudget{grant.max_llm_calls}));
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return fail(std::move(payload));
    Cursor cursor{*payload};
    auto request = decode_llm_request(cursor);
    if (!request) return std::unexpected(raise_cast_error(state, malformed_envelope("llm")));
    const std::uint64_t input_size = sat_add(request->prompt.size(), request->system ? request->system->size() : 0);

    // Shared by the replayed and the live path, so both kinds of stream are pulled through
    // shim_llm_next alike. The entry starts as early_stopped and loses that mark when End arrives,
    // so a reply the guest abandons keeps it.
    auto open_call = [&](std::unique_ptr<LlmStream> stream, std::uint64_t glint, std::uint64_t elapsed_us) {
        LlmCall call;
        call.entry.served_by = stream->served_by();
        call.entry.prompt_bytes = input_size;
        call.entry.glint = glint;
        call.entry.elapsed_us = elapsed_us;
        call.entry.intent = request->intent;
        call.entry.early_stopped = true;
        call.entry.host_priced = false;
        call.stream = std::move(stream);
        state.llm.push_back(std::move(call));
        return static_cast<std::int32_t>(state.llm.size() - 1);
    };

    if (!is_live(state.mode)) {
        state.estimated.push_back(EstimatedEffect{*request, fuel_used(state)});
        // A replayed stream is opened with a price and a time of 0, since no host was asked to
        // open it.
        if (Recording* recording = state.recording())
            if (auto stream = replay_llm(*recording, *request)) return open_call(std::move(*stream), 0, 0);
        return std::unexpected(raise_cast_error(state, err::Estimated{}));
    }

    const std::uint64_t open_price =
        sat_add(state.schedule().per_llm_call, price_per_started_kib(input_size, state.schedule().per_llm_input_kib));
    if (auto c = charge_glint(state, open_price); !c) return fail(std::move(c));
    auto opened = timed_host_call(state, "llm_open", [&](CastHost& h) { return h.llm(*request); });
    if (!opened) return fail(std::move(opened));
    auto& [answer, elapsed] = *opened;
    if (!answer) return std::unexpected(raise_host_failure(state, std::move(answer).error()));
    // A host can report success and still hand over a null pointer; open_call dereferences the
    // stream at once, so this has to be caught first.
    if (!*answer) return std::unexpected(raise_cast_error(state, err::HostError{"the host opened no model stream"}));
    return open_call(std::move(*answer), open_price, whole_us(elapsed));
}

// Pulls the next non-empty chunk, prices it and writes it to the guest. A return of 0 means the
// reply is over, and asking again after that gives 0 again. An id that was not handed out is an
// AbiViolation.
ShimResult<std::int64_t> shim_llm_next(CastState& state, std::int32_t id) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (id < 0 || static_cast<std::size_t>(id) >= state.llm.size())
        return std::unexpected(raise_cast_error(state, err::AbiViolation{fmt::format("no llm stream with id {}", id)}));
    const auto index = static_cast<std::size_t>(id);
    if (!state.llm[index].stream) return 0;
    // The stream leaves its slot while it is in use and goes back only once a chunk has passed all
    // checks. On End or an error it is destroyed with this local, and the empty slot marks the
    // reply as finished.
    std::unique_ptr<LlmStream> stream = std::move(state.llm[index].stream);

    auto pulled = timed_host_call(state, "llm_next", [&](CastHost&) {
        for (;;) {
            LlmStream::Next next = stream->next();
            const auto* chunk = std::get_if<LlmChunk>(&next);
            // Empty chunks are skipped within the same host call, so the guest isn't woken for a
            // reply without text.
            if (chunk == nullptr || !chunk->text.empty()) return next;
        }
    });
    if (!pulled) return fail(std::move(pulled));
    auto& [next, elapsed] = *pulled;
    if (auto* text = std::get_if<std::string>(&next)) return std::unexpected(raise_cast_error(state, err::HostError{*text}));
    {
        LlmEntry& entry = state.llm[index].entry;
        entry.elapsed_us = sat_add(entry.elapsed_us, whole_us(elapsed));
        if (std::holds_alternative<LlmStream::End>(next)) {
            entry.early_stopped = false;
            return 0;
        }
    }
    LlmChunk chunk = std::move(std::get<LlmChunk>(next));
    std::uint64_t price = 0;
    {
        // Chunk and byte counts go in before the charge and the price after it, so if the charge
        // fails the entry shows the chunk but not glint that wasn't charged.
        LlmEntry& entry = state.llm[index].entry;
        entry.chunks = sat_add(entry.chunks, 1);
        entry.reply_bytes = sat_add(entry.reply_bytes, chunk.text.size());
        if (chunk.glint) entry.host_priced = true;
        // A price from the host replaces the size-based one, even when it is 0.
        price = chunk.glint ? *chunk.glint : price_per_started_kib(chunk.text.size(), state.schedule().per_llm_kib);
    }
    if (auto c = charge_glint(state, price); !c) return fail(std::move(c));
    LlmEntry& entry = state.llm[index].entry;
    entry.glint = sat_add(entry.glint, price);
    // The limit applies to the reply as a whole, not to one chunk: with a limit of 1,000, chunks
    // of 600 and 400 bytes pass and one more byte fails.
    if (entry.reply_bytes > state.grant->max_payload_bytes)
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{state.grant->max_payload_bytes}));
    state.llm[index].stream = std::move(stream);
    return write_guest_reply(state, as_bytes(chunk.text));
}

// Reserves the request's glint_max up front and settles once the host has named the real cost.
// With a maximum of 500 and a cost of 120, charges rise by 500 and then fall by 380, a net 120.
// The reservation ensures that the cost can be met before the host does anything.
ShimResult<std::int64_t> shim_invoke(CastState& state, std::int32_t ptr, std::int32_t len) {
    const Grant& grant = *state.grant;
    if (state.invocations.size() >= grant.max_invocations)
        return std::unexpected(raise_cast_error(state, err::InvocationBudget{grant.max_invocations}));
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return fail(std::move(payload));
    Cursor cursor{*payload};
    auto request = decode_invoke_request(cursor);
    if (!request) return std::unexpected(raise_cast_error(state, malformed_envelope("invoke")));
    if (std::find(grant.actions.begin(), grant.actions.end(), request->action) == grant.actions.end())
        return std::unexpected(raise_cast_error(state, err::ActionNotGranted{request->action}));

    if (!is_live(state.mode)) {
        state.estimated.push_back(EstimatedEffect{*request, fuel_used(state)});
        if (Recording* recording = state.recording()) {
            if (auto resp = replay_invoke(*recording, *request)) {
                if (!*resp) return std::unexpected(raise_cast_error(state, err::HostError{resp->error()}));
                const Bytes output = std::move((*resp)->output);
                return write_guest_reply(state, output);
            }
        }
        return std::unexpected(raise_cast_error(state, err::Estimated{}));
    }

    const std::uint64_t glint_max_reserved = request->glint_max;
    if (auto c = charge_glint(state, glint_max_reserved); !c) return fail(std::move(c));
    // Returns the whole reservation, for the failures that come before an entry is recorded.
    auto refund = [&] { state.charges = sat_sub(state.charges, glint_max_reserved); };
    auto effect = run_invoke_effect(state, *request);
    if (!effect) {
        refund();
        return fail(std::move(effect));
    }
    auto& [answer, elapsed] = *effect;
    if (!answer) {
        refund();
        return std::unexpected(raise_host_failure(state, std::move(answer).error()));
    }
    if (answer->output.size() > grant.max_payload_bytes) {
        refund();
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{grant.max_payload_bytes}));
    }
    // Recorded at the full reservation first and corrected below. If the cost turns out above the
    // maximum, the cast fails with both the entry and the charge left at the maximum. The output
    // is hashed here because it is moved out later.
    state.invocations.push_back(InvocationEntry{request->action, glint_max_reserved, glint_max_reserved,
                                                sha256_hex(std::span<const std::uint8_t>{answer->output}),
                                                whole_us(elapsed)});
    const std::uint64_t cost = answer->glint;
    if (cost > glint_max_reserved)
        return std::unexpected(raise_cast_error(state, err::InvocationAboveMax{cost, glint_max_reserved}));
    state.invocations.back().glint = cost;
    // Can't wrap, as a cost above the reservation has already returned.
    state.charges = sat_sub(state.charges, glint_max_reserved - cost);
    // Lower charges leave more glint to buy fuel, so the store's fuel is worked out again before
    // the guest goes on.
    if (auto r = retune_fuel(state); !r) return fail(std::move(r));
    const Bytes output = std::move(answer->output);
    return write_guest_reply(state, output);
}

// Sends a piece of output to the host and keeps a copy in state.output. The size limit covers all
// emits of the cast together.
ShimResult<void> shim_emit(CastState& state, std::int32_t ptr, std::int32_t len) {
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return fail(std::move(payload));
    const std::uint64_t max = state.grant->max_payload_bytes;
    if (sat_add(state.output.size(), payload->size()) > max)
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{max}));
    const std::uint64_t total = state.output.size() + payload->size();
    const std::uint64_t price = price_per_started_kib(total, state.schedule().per_egress_kib);
    // Priced on the running total, and only the growth is charged: if 600 bytes cost 10 and 1,200
    // cost 20, a second emit of 600 pays 10. Splitting output into many small emits thus costs no
    // more than sending it at once.
    if (auto c = charge_glint(state, sat_sub(price, state.glint_emitted)); !c) return fail(std::move(c));
    auto sent = timed_host_call(state, "emit", [&](CastHost& h) {
        h.emit(*payload);
        return std::monostate{};
    });
    if (!sent) return fail(std::move(sent));
    // Output, count and price move on after the host has taken the bytes, so a failed send isn't
    // counted as output.
    state.output.insert(state.output.end(), payload->begin(), payload->end());
    // The counter stays at its maximum instead of wrapping to 0.
    state.emits = state.emits == UINT32_MAX ? state.emits : state.emits + 1;
    state.glint_emitted = price;
    return {};
}

// Works like shim_emit, with its own byte limit and its own running price, so logs and output
// don't share a price step. The payload itself isn't kept, just the byte total.
ShimResult<std::int64_t> shim_log(CastState& state, std::int32_t ptr, std::int32_t len) {
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return fail(std::move(payload));
    const std::uint64_t total = sat_add(state.log_bytes, payload->size());
    if (total > state.grant->max_log_bytes)
        return std::unexpected(raise_cast_error(state, err::LogBudget{state.grant->max_log_bytes}));
    const std::uint64_t price = price_per_started_kib(total, state.schedule().per_egress_kib);
    if (auto c = charge_glint(state, sat_sub(price, state.glint_logged)); !c) return fail(std::move(c));
    // Stamps the record with the fuel burnt so far. The payload is moved away here, which is why
    // the total was taken from its size earlier.
    LogRecord record{fuel_used(state), std::move(*payload)};
    auto sent = timed_host_call(state, "log", [&](CastHost& h) {
        h.log(record);
        return std::monostate{};
    });
    if (!sent) return fail(std::move(sent));
    state.logs = state.logs == UINT32_MAX ? state.logs : state.logs + 1;
    state.log_bytes = total;
    state.glint_logged = price;
    return 0;
}

// The first successful answer is cached in the state, so later calls in the cast write the same
// seed without asking the host. A host error leaves the cache empty.
ShimResult<std::int64_t> shim_seed(CastState& state) {
    if (!state.grant->seed) return std::unexpected(raise_cast_error(state, err::SeedNotGranted{}));
    if (!state.seed_cache) {
        auto answered = timed_host_call(state, "seed", [](CastHost& h) { return h.seed(); });
        if (!answered) return fail(std::move(answered));
        auto& [seed, elapsed] = *answered;
        if (!seed) return std::unexpected(raise_cast_error(state, err::HostError{std::move(seed).error()}));
        state.seed_cache = *seed;
    }
    const Bytes encoded = encode_envelope(*state.seed_cache);
    return write_guest_reply(state, encoded);
}

}  // namespace ornavel
