#pragma once
// A run's streamed text on its way to the popover. At most one token event of the run travels at a
// time: what the run streams meanwhile is held and joined, and goes with the next event once the
// page has taken the one before. So a run that streams faster than the page draws sends one event per
// frame however many pieces it makes, and neither the main loop nor the page ever holds more than one
// of its token events.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana {

// Sends one event and calls `taken` once, later and from another call, when the page is ready for the
// run's next one (the shell's main loop calls it; never from inside the send).
using PacedEmit = std::function<void(const nlohmann::json& payload, std::function<void()> taken)>;

// One token event carries at most this much text; more waits for the next one. The page parses each
// event whole, so a page that fell behind gets its text in bounded pieces.
inline constexpr std::size_t max_token_event_bytes = std::size_t{1} << 20;

class TokenCoalescer {
public:
    // Tokens of `run_id`, sent while `generation` holds `g`; a superseded run's held text is dropped.
    TokenCoalescer(PacedEmit emit, std::string run_id, std::shared_ptr<const std::atomic<std::uint64_t>> generation,
                   std::uint64_t g);
    TokenCoalescer(const TokenCoalescer&) = delete;
    TokenCoalescer& operator=(const TokenCoalescer&) = delete;

    // The run's thread. Sends at once when none of the run's events is on its way, else holds it.
    void push(std::string_view text);
    // Sends everything held, in events of at most max_token_event_bytes, whether or not one is on its
    // way: before a failure, whose page keeps what streamed.
    void flush();
    // The run's end, its answer `final_text`: when all that streamed is where the answer starts, sends
    // the rest of the answer as for flush and answers true, so the done event needs no text and no
    // event holds more than max_token_event_bytes of it. Otherwise (the answer is not what streamed,
    // or the run was superseded) drops what is held and answers false: the done event carries the text.
    bool finish(std::string_view final_text);
    // Forgets what is held: an audio answer's, or a superseded run's, which is nobody's.
    void drop();

private:
    struct State;
    std::shared_ptr<State> m;  // shared with the `taken` callbacks still on their way
};

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary (the whole
// text when it fits); a first character longer than `limit` is taken whole.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

}  // namespace korvana
