#pragma once
// The epoch ticker: one thread that turns wall-clock milliseconds into engine epochs while at least one
// cast is running, and blocks (using no processor time) while none is.
#include <algorithm>
#include <atomic>
#include <limits>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace wasm {
class Engine;
}

namespace ornavel {

struct TickerState {
    std::atomic<std::uint64_t> active_casts{0};
    std::mutex mutex;  // guards no data: it only pairs with `wake`
    std::condition_variable wake;
    std::atomic<bool> shutdown{false};
};

// One pass of the ticker: `elapsed` since the last counted instant gives `ticks` whole milliseconds
// (capped at 2^32-1); the last instant moves on by exactly that, so the remainder carries to the next pass.
struct TickerPass {
    std::uint64_t ticks = 0;
    std::chrono::nanoseconds advance{0};  // what to add to the last counted instant
};
constexpr TickerPass ticker_pass(std::chrono::nanoseconds elapsed) {
    using namespace std::chrono;
    if (elapsed < milliseconds{1}) return {};
    const auto whole = static_cast<std::uint64_t>(duration_cast<milliseconds>(elapsed).count());
    const std::uint64_t ticks = std::min<std::uint64_t>(whole, std::numeric_limits<std::uint32_t>::max());
    return {ticks, duration_cast<nanoseconds>(milliseconds{static_cast<std::int64_t>(ticks)})};
}

// The thread body; returns at shutdown.
void epoch_ticker(std::shared_ptr<TickerState> ticker, std::shared_ptr<wasm::Engine> engine);

// One unit of `active_casts`, held by a cast from its first metered step to its end. The first unit wakes
// the idle ticker; the way down needs no notification (the ticker sees the count fall at its next pass).
class ActiveCastGuard {
public:
    explicit ActiveCastGuard(TickerState& ticker);
    ~ActiveCastGuard();
    ActiveCastGuard(const ActiveCastGuard&) = delete;
    ActiveCastGuard& operator=(const ActiveCastGuard&) = delete;

private:
    TickerState& m_ticker;
};

}  // namespace ornavel
