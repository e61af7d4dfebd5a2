#include "runtime/token_coalescer.h"

#include <mutex>

namespace korvana {

struct TokenCoalescer::State {
    PacedEmit emit;
    std::string run_id;
    std::shared_ptr<const std::atomic<std::uint64_t>> generation;
    std::uint64_t g = 0;

    std::mutex mutex;
    std::string held;     // streamed, not sent yet
    std::string streamed;  // all the run streamed: sent and held
    bool on_way = false;  // an event of the run is with the page and not taken yet

    bool current() const { return generation->load() == g; }

    // Sends the next piece of what is held. Called with the lock held, so the run's own later events
    // (a failure after its flush) cannot overtake a piece sent from the main loop's `taken`.
    static void send_locked(const std::shared_ptr<State>& s) {
        const std::size_t n = utf8_cut(s->held, max_token_event_bytes);
        nlohmann::json payload = {{"ev", "token"}, {"runId", s->run_id}, {"t", s->held.substr(0, n)}};
        if (n == s->held.size()) std::string().swap(s->held);  // a long answer's buffer goes with it
        else s->held.erase(0, n);
        s->on_way = true;
        s->emit(payload, [s] { taken(s); });
    }

    static void taken(const std::shared_ptr<State>& s) {
        std::lock_guard lock{s->mutex};
        s->on_way = false;
        if (!s->current()) {
            std::string().swap(s->held);
            return;
        }
        if (!s->held.empty()) send_locked(s);
    }
};

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t n = limit;
    // Back off over continuation bytes to the start of the character the limit falls in.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    if (n > 0) return n;
    n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    return n;
}

TokenCoalescer::TokenCoalescer(PacedEmit emit, std::string run_id,
                               std::shared_ptr<const std::atomic<std::uint64_t>> generation, std::uint64_t g)
    : m{std::make_shared<State>()} {
    m->emit = std::move(emit);
    m->run_id = std::move(run_id);
    m->generation = std::move(generation);
    m->g = g;
}

void TokenCoalescer::push(std::string_view text) {
    std::lock_guard lock{m->mutex};
    if (!m->current()) {
        std::string().swap(m->held);
        return;
    }
    m->held.append(text);
    m->streamed.append(text);
    if (!m->on_way) State::send_locked(m);
}

void TokenCoalescer::flush() {
    std::lock_guard lock{m->mutex};
    if (!m->current()) {
        std::string().swap(m->held);
        return;
    }
    while (!m->held.empty()) State::send_locked(m);
}

bool TokenCoalescer::finish(std::string_view final_text) {
    std::lock_guard lock{m->mutex};
    const bool goes_on = m->current() && final_text.starts_with(m->streamed);
    if (goes_on) m->held.append(final_text.substr(m->streamed.size()));
    std::string().swap(m->streamed);
    if (!goes_on) {
        std::string().swap(m->held);
        return false;
    }
    while (!m->held.empty()) State::send_locked(m);
    return true;
}

void TokenCoalescer::drop() {
    std::lock_guard lock{m->mutex};
    std::string().swap(m->held);
    std::string().swap(m->streamed);
}

}  // namespace korvana
