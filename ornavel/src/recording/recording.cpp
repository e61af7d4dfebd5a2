/*
 * Answers a replayed cast's effects from a recording and words the message when the two disagree.
 * Each replay function takes the front entry through next_recorded_effect, checks its kind,
 * compares the request with the recorded one and then moves the recorded answer out. The entry is
 * gone whichever way that ends, so a mismatch is not retried against the same entry. Two layers of
 * result are kept apart: a Divergence means the replay itself failed, while a host error that was
 * recorded is handed back as an ordinary answer. The debug_string functions and their helpers
 * produce the text for the divergence messages.
 */
#include "ornavel/src/recording/recording.h"

#include <fmt/format.h>

namespace ornavel {
namespace {

// Escapes only the double quote and the backslash, so a"b becomes "a\"b". Other characters, line
// breaks included, pass through unchanged.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Bytes are printed as decimal numbers, so 'o' and 'k' give [111, 107] and an empty body gives [].
std::string bytes_text(const Bytes& b) { return fmt::format("[{}]", fmt::join(b, ", ")); }

// The Some and None forms keep an absent value distinct from a zero or an empty string, a
// difference that is enough to make two requests unequal.
std::string opt_text(const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_text(const std::optional<std::string>& v) { return v ? fmt::format("Some({})", quoted(*v)) : "None"; }

// Headers are printed in stored order with duplicates kept, so a mismatch in order alone can be
// seen in the text.
std::string headers_text(const HeaderList& h) {
    std::string out = "[";
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("({}, {})", quoted(h[i].first), quoted(h[i].second));
    }
    return out + "]";
}

std::string_view tier_text(Tier t) {
    switch (t) {
        case Tier::Fast: return "Fast";
        case Tier::Balanced: return "Balanced";
        case Tier::Best: return "Best";
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
    // warn when a new tier has no case.
    return "?";
}
std::string_view effort_text(Effort e) {
    switch (e) {
        case Effort::Low: return "Low";
        case Effort::Medium: return "Medium";
        case Effort::High: return "High";
    }
    return "?";
}

// Holds one overload for each alternative of RecordedEffect; std::visit does not compile if an
// alternative has none. Doubled braces in the format strings print as single ones. Recorded
// answers to fetches, delegations and invocations are left out, since only the request explains a
// divergence.
struct Describe {
    std::string operator()(const recorded::Fetch& f) const { return fmt::format("Fetch {{ req: {} }}", debug_string(f.req)); }
    std::string operator()(const recorded::Delegate& d) const {
        return fmt::format("Delegate {{ agent: {}, prompt: {}, intent: {} }}", quoted(d.agent), quoted(d.prompt),
                           debug_string(d.intent));
    }
    std::string operator()(const recorded::Seed& s) const {
        return fmt::format("Seed {{ seed: Seed {{ now_unix_ms: {}, seed: {} }} }}", s.seed.now_unix_ms, s.seed.seed);
    }
    std::string operator()(const recorded::Emit& e) const { return fmt::format("Emit {{ bytes: {} }}", bytes_text(e.bytes)); }
    std::string operator()(const recorded::Log& l) const {
        return fmt::format("Log {{ record: LogRecord {{ at_fuel: {}, bytes: {} }} }}", l.record.at_fuel,
                           bytes_text(l.record.bytes));
    }
    std::string operator()(const recorded::Invoke& i) const { return fmt::format("Invoke {{ req: {} }}", debug_string(i.req)); }
    // Chunks are given as a count, not as text, which keeps a long model reply out of the message.
    std::string operator()(const recorded::Llm& l) const {
        return fmt::format("Llm {{ req: {}, served_by: {}, chunks: {} }}", debug_string(l.req), opt_text(l.served_by),
                           l.chunks.size());
    }
};

// Replays recorded chunks in order, then the end; never an error.
class ReplayLlmStream final : public LlmStream {
public:
    ReplayLlmStream(std::vector<LlmChunk> chunks, std::optional<std::string> served_by)
        : m_chunks{std::move(chunks)}, m_served_by{std::move(served_by)} {}
    Next next() override {
        // The position stays at the end once it gets there, so further calls keep returning End.
        if (m_next == m_chunks.size()) return End{};
        // Hands out a copy and moves on by one; the stream keeps its own chunk.
        return m_chunks[m_next++];
    }
    std::optional<std::string> served_by() override { return m_served_by; }

private:
    std::vector<LlmChunk> m_chunks;
    std::optional<std::string> m_served_by;
    std::size_t m_next = 0;
};

}  // namespace

// The test for empty and the removal happen under one lock, so two threads cannot take the same
// entry. The entry is moved out before pop_front destroys its slot.
std::optional<RecordedEffect> Recording::take_front() {
    std::lock_guard lock{m_mutex};
    if (m_effects.empty()) return std::nullopt;
    RecordedEffect e = std::move(m_effects.front());
    m_effects.pop_front();
    return e;
}

std::string debug_string(const RecordedEffect& effect) { return std::visit(Describe{}, effect); }

std::string debug_string(const FetchRequest& r) {
    return fmt::format("FetchRequest {{ method: {}, url: {}, headers: {}, body: {}, price_max: {} }}", quoted(r.method),
                       quoted(r.url), headers_text(r.headers), bytes_text(r.body), opt_text(r.price_max));
}

std::string debug_string(const InvokeRequest& r) {
    return fmt::format("InvokeRequest {{ action: {}, input: {}, glint_max: {} }}", quoted(r.action), bytes_text(r.input),
                       r.glint_max);
}

std::string debug_string(const LlmRequest& r) {
    return fmt::format("LlmRequest {{ prompt: {}, system: {}, max_output_bytes: {}, intent: {} }}", quoted(r.prompt),
                       opt_text(r.system), opt_text(r.max_output_bytes), debug_string(r.intent));
}

std::string debug_string(const std::optional<Intent>& intent) {
    if (!intent) return "None";
    return fmt::format("Some(Intent {{ tier: {}, effort: {} }})", tier_text(intent->tier), effort_text(intent->effort));
}

// Running out of entries is a divergence too: the cast asked for more than was recorded.
Replayed<RecordedEffect> next_recorded_effect(Recording& recording) {
    auto e = recording.take_front();
    if (!e) return std::unexpected(Divergence{"replay divergence: cast performed more effects than recorded"});
    return std::move(*e);
}

// The outer result tells whether the replay matched, the inner one what the host answered at
// recording time. A recorded host failure therefore comes back as a match that holds an error.
Replayed<HostAnswer<FetchResponse>> replay_fetch(Recording& recording, const FetchRequest& request) {
    auto e = next_recorded_effect(recording);
    if (!e) return std::unexpected(std::move(e).error());
    // Null when the entry is of another kind. Otherwise it points into the local `e`, which is not
    // const, so the answer can be moved out of it below.
    auto* f = std::get_if<recorded::Fetch>(&*e);
    if (!f)
        return std::unexpected(Divergence{
            fmt::format("replay divergence: recorded {}, cast asked fetch {}", debug_string(*e), debug_string(request))});
    // The whole request is compared, so a different header order or a price_max present on one
    // side only is a mismatch.
    if (!(f->req == request))
        return std::unexpected(Divergence{fmt::format("replay divergence: recorded fetch {}, cast asked {}",
                                                      debug_string(f->req), debug_string(request))});
    return std::move(f->resp);
}

Replayed<HostAnswer<InvokeResponse>> replay_invoke(Recording& recording, const InvokeRequest& request) {
    auto e = next_recorded_effect(recording);
    if (!e) return std::unexpected(std::move(e).error());
    auto* i = std::get_if<recorded::Invoke>(&*e);
    if (!i)
        return std::unexpected(Divergence{
            fmt::format("replay divergence: recorded {}, cast asked invoke {}", debug_string(*e), debug_string(request))});
    // glint_max takes part in the comparison: asking with 501 where 500 was recorded diverges.
    if (!(i->req == request))
        return std::unexpected(Divergence{fmt::format("replay divergence: recorded invoke {}, cast asked {}",
                                                      debug_string(i->req), debug_string(request))});
    return std::move(i->resp);
}

Replayed<HostAnswer<Delegation>> replay_delegate(Recording& recording, const DelegateRequest& request) {
    auto e = next_recorded_effect(recording);
    if (!e) return std::unexpected(std::move(e).error());
    auto* d = std::get_if<recorded::Delegate>(&*e);
    if (!d)
        return std::unexpected(Divergence{
            fmt::format("replay divergence: recorded {}, cast asked delegate to {}", debug_string(*e), request.agent)});
    // The recorded entry keeps these as separate fields, not as a DelegateRequest, so they are
    // compared one by one. The prompt is compared but does not appear in the message.
    if (d->agent != request.agent || d->prompt != request.prompt || d->intent != request.intent)
        return std::unexpected(Divergence{
            fmt::format("replay divergence: recorded delegate to {} (intent {}), cast asked {} (intent {})", d->agent,
                        debug_string(d->intent), request.agent, debug_string(request.intent))});
    return std::move(d->reply);
}

// Has no inner host result, unlike the other replay functions: a matching request always yields a
// stream, and that stream ends without an error.
Replayed<std::unique_ptr<LlmStream>> replay_llm(Recording& recording, const LlmRequest& request) {
    auto e = next_recorded_effect(recording);
    if (!e) return std::unexpected(std::move(e).error());
    auto* l = std::get_if<recorded::Llm>(&*e);
    if (!l)
        return std::unexpected(Divergence{
            fmt::format("replay divergence: recorded {}, cast asked llm {}", debug_string(*e), debug_string(request))});
    if (!(l->req == request))
        return std::unexpected(Divergence{fmt::format("replay divergence: recorded llm {}, cast asked {}",
                                                      debug_string(l->req), debug_string(request))});
    // The stream takes over the chunks, so it stays usable after the entry and the recording are
    // gone.
    return std::make_unique<ReplayLlmStream>(std::move(l->chunks), std::move(l->served_by));
}

}  // namespace ornavel
