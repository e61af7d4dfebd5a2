#pragma once
// Recorded effects and replay: a replayed cast answers each fetch, invocation, delegation and model call
// from the next recorded effect, provided the guest asks exactly what was recorded.
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ornavel/src/shims/cast_host.h"
#include "ornavel/src/shims/envelope.h"

namespace ornavel {

template <typename T> using HostAnswer = std::expected<T, std::string>;  // error: the host's text

namespace recorded {
struct Fetch { FetchRequest req; HostAnswer<FetchResponse> resp; };
struct Delegate { std::string agent; std::string prompt; std::optional<Intent> intent; HostAnswer<Delegation> reply; };
struct Seed { ornavel::Seed seed; };
struct Emit { Bytes bytes; };
struct Log { LogRecord record; };
struct Invoke { InvokeRequest req; HostAnswer<InvokeResponse> resp; };
struct Llm { LlmRequest req; std::optional<std::string> served_by; std::vector<LlmChunk> chunks; };
}  // namespace recorded

using RecordedEffect = std::variant<recorded::Fetch, recorded::Delegate, recorded::Seed, recorded::Emit,
                                    recorded::Log, recorded::Invoke, recorded::Llm>;

// Consumed from the front, one entry per effect, in the order the guest performed them.
class Recording {
public:
    Recording() = default;
    explicit Recording(std::vector<RecordedEffect> effects) : m_effects(effects.begin(), effects.end()) {}
    void push_back(RecordedEffect e) {
        std::lock_guard lock{m_mutex};
        m_effects.push_back(std::move(e));
    }
    std::size_t size() const {
        std::lock_guard lock{m_mutex};
        return m_effects.size();
    }
    std::optional<RecordedEffect> take_front();

private:
    mutable std::mutex m_mutex;
    std::deque<RecordedEffect> m_effects;
};

struct Divergence {
    std::string text;
};

template <typename T> using Replayed = std::expected<T, Divergence>;

Replayed<RecordedEffect> next_recorded_effect(Recording& recording);
Replayed<HostAnswer<FetchResponse>> replay_fetch(Recording& recording, const FetchRequest& request);
Replayed<HostAnswer<InvokeResponse>> replay_invoke(Recording& recording, const InvokeRequest& request);
Replayed<HostAnswer<Delegation>> replay_delegate(Recording& recording, const DelegateRequest& request);
Replayed<std::unique_ptr<LlmStream>> replay_llm(Recording& recording, const LlmRequest& request);

// The structured debug form divergence texts use: the record's name, then each field's name and value.
std::string debug_string(const RecordedEffect& effect);
std::string debug_string(const FetchRequest& r);
std::string debug_string(const InvokeRequest& r);
std::string debug_string(const LlmRequest& r);
std::string debug_string(const std::optional<Intent>& intent);

}  // namespace ornavel
