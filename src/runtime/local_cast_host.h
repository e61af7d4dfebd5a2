#pragma once
// What a guest cast on this machine reaches through the sandbox: fetches go out through the pinned
// HTTP fetch, delegations to the installed command-line agents, and the output of the run's last step
// streams to the popover as token events. Invocations and model calls exist only on the server venue
// and are refused. Error texts carry the prefixes the run-error mapper turns back into error kinds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/utf8.h"
#include "ornavel/src/shims/cast_host.h"
#include "runtime/fetch_effect.h"

namespace korvana {

// Sends one token of the current run to the popover.
using TokenSink = std::function<void(std::string_view text)>;

class LocalCastHost final : public ornavel::CastHost {
public:
    // `emit_token` is set only for the run's last step: only its output is the run's visible text.
    // `cancelled` (may be empty) is the cast's own question; a fetch under way ends when it says yes.
    LocalCastHost(TokenSink emit_token, std::uint64_t max_payload_bytes, std::function<bool()> cancelled = {});

    Answer<ornavel::FetchResponse> fetch(const ornavel::FetchRequest& request,
                                         std::span<const ornavel::IpAddress> pinned) override;
    Answer<ornavel::Delegation> delegate(const ornavel::DelegateRequest& request) override;
    Answer<ornavel::InvokeResponse> invoke(const ornavel::InvokeRequest& request) override;
    Answer<std::unique_ptr<ornavel::LlmStream>> llm(const ornavel::LlmRequest& request) override;
    void emit(std::span<const std::uint8_t> bytes) override;
    void log(const ornavel::LogRecord& record) override;
    Answer<ornavel::Seed> seed() override;

private:
    TokenSink m_emit_token;
    std::uint64_t m_max_payload_bytes;
    std::function<bool()> m_cancelled;
    std::mutex m_stream_mutex;
    std::string m_stream_buffer;  // emitted bytes not sent yet: an unfinished or invalid UTF-8 tail
};

// The budget of one local delegation; the grant allows 120 s of effect time in all.
inline constexpr std::chrono::seconds local_delegation_budget{110};

// BadRequest("...") / TooLarge(n) / "offline: ...": the text a failed fetch hands the sandbox.
std::string fetch_failure_text(const FetchError& error);

// The length of the longest prefix of `bytes` that is well-formed UTF-8.
using net::valid_utf8_prefix;

// Milliseconds since the Unix epoch of a duration since it, saturating.
std::uint64_t unix_ms_saturating(std::uint64_t seconds, std::uint32_t nanoseconds);

// SipHash of empty input under the two keys with the given compression and finalisation rounds; the
// host's seed uses 1 and 3: a fast value, not meant for cryptography.
std::uint64_t siphash_empty(std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

}  // namespace korvana
