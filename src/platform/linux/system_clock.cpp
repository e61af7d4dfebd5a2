/*
 * Backs the Clock interface with the standard library's steady and wall clocks and a sleep that
 * blocks the calling thread.
 */
#include <thread>

#include "platform/clock.h"

namespace korvana::platform {

namespace {

class SystemClock final : public Clock {
public:
    Steady now() const override { return std::chrono::steady_clock::now(); }
    System system_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& system_clock() {
    // Built on the first call, then shared.
    static SystemClock clock;
    return clock;
}

}  // namespace korvana::platform
