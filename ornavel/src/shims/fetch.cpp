// The "fetch" and "price" host functions.
#include <fmt/format.h>

#include "ornavel/src/runtime/cast.h"
#include "ornavel/src/shims/fetch_text.h"
#include "ornavel/src/shims/shims.h"

namespace ornavel {
namespace {

// The explicit length 3 keeps the NUL in the search set; a view built from the bare literal would
// stop before it.
bool has_crlf_nul(std::string_view s) { return s.find_first_of(std::string_view{"\r\n\0", 3}) != std::string_view::npos; }

// The request as it leaves: secrets spliced into the URL (percent-encoded) and header values (raw), but
// only where they cannot cross the network in clear text.
FetchRequest outgoing_request(const FetchRequest& request, const UrlAuthority& authority, const Grant& grant,
                              std::span<const IpAddress> pinned) {
    // When secrets may not travel, the request goes out exactly as the guest wrote it instead of
    // failing.
    if (!secrets_may_travel(authority, pinned) || grant.secrets.empty()) return request;
    FetchRequest out = request;
    out.url = substitute_secrets(request.url, authority.host, grant.secrets, SecretForm::percent_encoded);
    // Only header values are rewritten; header names, the method and the body are left as they
    // are.
    for (auto& [name, value] : out.headers)
        value = substitute_secrets(value, authority.host, grant.secrets, SecretForm::raw);
    return out;
}

}  // namespace

// Validates the guest's request, checks the host against the grant, then either answers through
// estimate_step or performs the fetch. On the live path the order is charge, fetch, record, charge
// for traffic, reply. The checks come first so that a refused request costs no glint here.
ShimResult<std::int64_t> shim_fetch(CastState& state, std::int32_t ptr, std::int32_t len) {
    const Grant& grant = *state.grant;
    // On the live path an egress entry is added only after an accepted answer, so failed fetches
    // do not count toward max_fetches here.
    if (state.egress.size() >= grant.max_fetches)
        return std::unexpected(raise_cast_error(state, err::FetchBudget{grant.max_fetches}));
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return std::unexpected(std::move(payload).error());
    // The size of the guest's own envelope, taken before any secret is spliced in; it later feeds
    // the egress price.
    const std::uint64_t request_size = payload->size();
    Cursor cursor{*payload};
    auto request = decode_fetch_request(cursor);
    if (!request) return std::unexpected(raise_cast_error(state, malformed_envelope("fetch")));

    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
    // caught by c <= 0x20.
    for (unsigned char c : request->url)
        if (c <= 0x20 || c == 0x5C || c == 0x7F)
            return std::unexpected(
                raise_cast_error(state, err::AbiViolation{"fetch url contains control, whitespace, or backslash"}));
    // any_of is false for an empty range, so the empty method needs its own test.
    if (request->method.empty() ||
        std::any_of(request->method.begin(), request->method.end(), [](unsigned char c) { return c < 0x21 || c > 0x7E; }))
        return std::unexpected(raise_cast_error(state, err::AbiViolation{"fetch method is not a plain HTTP token"}));
    for (const auto& [name, value] : request->headers) {
        // The message gives the value's size, not its content.
        if (has_crlf_nul(name) || has_crlf_nul(value))
            return std::unexpected(raise_cast_error(
                state, err::AbiViolation{fmt::format("fetch header {} carries CR, LF, or NUL (value {} bytes)", name,
                                                     value.size())}));
        if (is_host_owned_header(name))
            return std::unexpected(
                raise_cast_error(state, err::AbiViolation{fmt::format("fetch header {} may not be set by a guest", name)}));
    }
    // Parsed from the guest's URL, before secret substitution, so the grant is matched against the
    // host the guest wrote.
    auto authority = parse_url_authority(request->url);
    if (!authority) return std::unexpected(raise_cast_error(state, err::AbiViolation{"fetch url has no host"}));
    // An empty allowed_hosts matches nothing, so it refuses every host.
    const bool granted = std::any_of(grant.allowed_hosts.begin(), grant.allowed_hosts.end(), [&](const std::string& e) {
        return host_matches_grant_entry(e, authority->host, authority->port);
    });
    if (!granted) return std::unexpected(raise_cast_error(state, err::HostNotGranted{authority->host}));

    // This branch charges no glint itself and passes an empty address list. It hands over both the
    // guest's request and the outgoing one.
    if (!is_live(state.mode)) {
        FetchRequest outgoing = outgoing_request(*request, *authority, grant, {});
        const std::uint64_t fuel = fuel_used(state);
        auto answer = estimate_step(state, EstimatedEffect{*request, fuel}, outgoing);
        if (!answer) return std::unexpected(raise_cast_error(state, err::Estimated{}));
        // A recorded host error is handed back as the host's error would have been.
        if (!*answer) return std::unexpected(raise_cast_error(state, err::HostError{answer->error()}));
        const Bytes encoded = encode_envelope(**answer);
        return write_guest_reply(state, encoded);
    }

    if (auto c = charge_glint(state, state.schedule().per_fetch); !c) return std::unexpected(std::move(c).error());
    const std::optional<std::uint64_t> price_max = request->price_max;
    // The full price_max is charged before the request leaves, so a failed charge stops the fetch.
    // shim_price later gives back what was not used.
    if (price_max)
        if (auto c = charge_glint(state, *price_max); !c) return std::unexpected(std::move(c).error());
    // Returns only the price_max part; the per_fetch charge stays even when the fetch fails.
    auto refund = [&] {
        if (price_max) state.charges = sat_sub(state.charges, *price_max);
    };

    const std::vector<IpAddress> pinned = pinned_addresses_for(grant, authority->host);
    const FetchRequest outgoing = outgoing_request(*request, *authority, grant, pinned);
    auto effect = run_fetch_effect(state, outgoing, pinned);
    if (!effect) {
        refund();
        return std::unexpected(std::move(effect).error());
    }
    // Two layers of failure: the effect itself failed above, while answer may still hold an error
    // from the host.
    auto& [answer, elapsed] = *effect;
    if (!answer) {
        refund();
        return std::unexpected(raise_host_failure(state, std::move(answer).error()));
    }
    if (answer->body.size() > grant.max_payload_bytes) {
        refund();
        return std::unexpected(raise_cast_error(state, err::PayloadTooLarge{grant.max_payload_bytes}));
    }
    const Bytes encoded = encode_envelope(*answer);
    // A glint set by the host replaces the computed price, even when it is 0.
    const std::uint64_t egress_price =
        answer->glint ? *answer->glint
                      : price_per_started_kib(sat_add(request_size, encoded.size()), state.schedule().per_egress_kib);
    if (price_max) {
        // The actual price starts at the maximum, so an entry that is never settled stands at its
        // full price. awaited_price keeps an index, which stays right as the list grows.
        state.developer_priced.push_back(PriceEntry{authority->host, *price_max, *price_max});
        state.awaited_price = state.developer_priced.size() - 1;
    }
    // Recorded before the egress charge below, so a completed fetch stays on record and counts
    // toward max_fetches even if that charge fails.
    state.egress.push_back(EgressEntry{authority->host, request_size, encoded.size(),
                                       sat_add(state.schedule().per_fetch, egress_price), answer->glint.has_value(),
                                       !pinned.empty(), whole_us(elapsed)});
    if (auto c = charge_glint(state, egress_price); !c) return std::unexpected(std::move(c).error());
    return write_guest_reply(state, encoded);
}

ShimResult<std::int64_t> shim_price(CastState& state, std::int32_t ptr, std::int32_t len) {
    auto payload = read_guest_payload(state, ptr, len);
    if (!payload) return std::unexpected(std::move(payload).error());
    Cursor cursor{*payload};
    auto price = read_varint_u64(cursor);
    if (!price) return std::unexpected(raise_cast_error(state, malformed_envelope("price")));
    // The payload is still decoded outside live mode, so a malformed price fails there too, but
    // nothing is settled.
    if (!is_live(state.mode)) return 0;
    if (!state.awaited_price)
        return std::unexpected(raise_cast_error(
            state, err::AbiViolation{"nothing awaiting a price: price() follows a fetch that declared price_max, at most once"}));
    PriceEntry& entry = state.developer_priced[*state.awaited_price];
    // This check keeps the subtraction below from wrapping. A refused price leaves awaited_price
    // set.
    if (*price > entry.max) return std::unexpected(raise_cast_error(state, err::PriceAboveMax{*price, entry.max}));
    entry.actual = *price;
    // Gives back the unused part: with a maximum of 100 and a price of 30, charges drop by 70.
    state.charges = sat_sub(state.charges, entry.max - *price);
    // Clearing the index is what makes a second price() for the same fetch fail.
    state.awaited_price.reset();
    if (auto r = retune_fuel(state); !r) return std::unexpected(std::move(r).error());
    return 0;
}

}  // namespace ornavel
