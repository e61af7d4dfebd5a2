#include "runtime/local_cast_host.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "agents/local_agents.h"

namespace korvana {
namespace {

// The rendering a value's debug form gives a text: in double quotes, with quotes, backslashes and
// control characters escaped, so the message cannot be mistaken for the surrounding text.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

std::uint64_t os_random_u64() {
    std::uint64_t value = 0;
    auto* p = reinterpret_cast<unsigned char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(p + got, sizeof value - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        // EINTR and the like: try again; the kernel source does not run dry once initialised.
    }
    return value;
}

// Two keys per thread, drawn once; the first moves on by one with every value taken.
struct SeedKeys {
    std::uint64_t k0 = os_random_u64();
    std::uint64_t k1 = os_random_u64();
};

}  // namespace

std::string fetch_failure_text(const FetchError& error) {
    if (const auto* e = std::get_if<fetch_errors::Network>(&error)) return "offline: " + e->message;
    if (const auto* e = std::get_if<fetch_errors::BadRequest>(&error)) {
        return "BadRequest(" + debug_quoted(e->message) + ")";
    }
    return fmt::format("TooLarge({})", std::get<fetch_errors::TooLarge>(error).limit);
}

std::uint64_t unix_ms_saturating(std::uint64_t seconds, std::uint32_t nanoseconds) {
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(seconds) * 1000u + nanoseconds / 1'000'000u;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return ms > max ? max : static_cast<std::uint64_t>(ms);
}

std::uint64_t siphash_empty(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const std::uint64_t last = 0;  // no bytes, and a length of 0 in the top byte
    s.v3 ^= last;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

LocalCastHost::LocalCastHost(TokenSink emit_token, std::uint64_t max_payload_bytes, std::function<bool()> cancelled)
    : m_emit_token{std::move(emit_token)}, m_max_payload_bytes{max_payload_bytes}, m_cancelled{std::move(cancelled)} {}

LocalCastHost::Answer<ornavel::FetchResponse> LocalCastHost::fetch(const ornavel::FetchRequest& request,
                                                                   std::span<const ornavel::IpAddress> pinned) {
    // This host never prices a fetch: the sandbox charges egress by size, so `price_max` plays no part.
    auto response = blocking_fetch(request, m_max_payload_bytes, pinned, m_cancelled);
    if (!response) return std::unexpected(fetch_failure_text(response.error()));
    response->glint.reset();
    return std::move(*response);
}

LocalCastHost::Answer<ornavel::Delegation> LocalCastHost::delegate(const ornavel::DelegateRequest& request) {
    auto reply = agents::run_agent_cli(request.agent, request.prompt, request.intent, local_delegation_budget);
    if (reply) {
        // No price of its own: the sandbox charges the schedule's per-delegation amount.
        return ornavel::Delegation{std::move(reply->text), std::nullopt, std::move(reply->served_by)};
    }
    const agents::AgentError& error = reply.error();
    if (std::holds_alternative<agents::agent_errors::NotAllowlisted>(error)) {
        return std::unexpected("agent-unsupported:" + request.agent);
    }
    if (std::holds_alternative<agents::agent_errors::NotInstalled>(error)) {
        return std::unexpected("agent-missing:" + request.agent);
    }
    return std::unexpected(agents::agent_error_text(error));
}

LocalCastHost::Answer<ornavel::InvokeResponse> LocalCastHost::invoke(const ornavel::InvokeRequest&) {
    return std::unexpected(std::string("composition runs on the server venue"));
}

LocalCastHost::Answer<std::unique_ptr<ornavel::LlmStream>> LocalCastHost::llm(const ornavel::LlmRequest&) {
    return std::unexpected(std::string("this ornavel has no model access"));
}

void LocalCastHost::emit(std::span<const std::uint8_t> bytes) {
    // The sandbox keeps its own copy of the output; this only streams it, so anything held back here
    // (an unfinished character at the end, or everything behind an invalid byte) costs nothing but tokens.
    if (!m_emit_token) return;
    std::string token;
    {
        std::lock_guard lock{m_stream_mutex};
        m_stream_buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const std::size_t n = valid_utf8_prefix(m_stream_buffer);
        if (n == 0) return;
        token = m_stream_buffer.substr(0, n);
        m_stream_buffer.erase(0, n);
    }
    m_emit_token(token);
}

void LocalCastHost::log(const ornavel::LogRecord&) {
    // Log budgets and charges are the sandbox's; the record goes nowhere on this venue.
}

LocalCastHost::Answer<ornavel::Seed> LocalCastHost::seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) {
        return std::unexpected(std::string("clock before unix epoch: second time provided was later than self"));
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    thread_local SeedKeys keys;
    const std::uint64_t value = siphash_empty(keys.k0, keys.k1, 1, 3);
    ++keys.k0;
    return ornavel::Seed{unix_ms_saturating(static_cast<std::uint64_t>(secs.count()),
                                            static_cast<std::uint32_t>(nanos.count())),
                         value};
}

}  // namespace korvana
