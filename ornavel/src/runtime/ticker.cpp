/*
 * Drives engine epochs from a steady clock: the ticker thread waits on a condition variable until
 * an ActiveCastGuard raises the shared cast count, then ticks until that count is back at zero or
 * shutdown is set.
 */
#include "ornavel/src/runtime/ticker.h"

#include <limits>
#include <thread>

#include "wasm/engine.h"

namespace ornavel {
void epoch_ticker(std::shared_ptr<TickerState> ticker, std::shared_ptr<wasm::Engine> engine) {
    using clock = std::chrono::steady_clock;
    for (;;) {
        {
            std::unique_lock lock{ticker->mutex};
            ticker->wake.wait(lock, [&] {
                return ticker->shutdown.load() || ticker->active_casts.load() != 0;
            });
        }
        if (ticker->shutdown.load()) return;
        // Taken afresh after each wait, so idle time doesn't turn into ticks for the next cast.
        auto last = clock::now();
        while (!ticker->shutdown.load() && ticker->active_casts.load() != 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds{1'000'000});
            const TickerPass pass = ticker_pass(clock::now() - last);
            last += pass.advance;
            if (pass.ticks != 0) engine->increment_epoch(pass.ticks);  // the whole pass in one atomic add
        }
    }
}

ActiveCastGuard::ActiveCastGuard(TickerState& ticker) : m_ticker{ticker} {
    // The lock comes after the add: a ticker that has just seen zero but isn't waiting yet still
    // holds the mutex, so it can't miss the notification.
    if (m_ticker.active_casts.fetch_add(1) == 0) {
        std::lock_guard lock{m_ticker.mutex};
        m_ticker.wake.notify_all();
    }
}

ActiveCastGuard::~ActiveCastGuard() { m_ticker.active_casts.fetch_sub(1); }

}  // namespace ornavel
