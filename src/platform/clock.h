#pragma once
// Time as a facility, so timing logic runs on a virtual clock in tests.
#include <chrono>

namespace korvana::platform {

class Clock {
public:
    using Steady = std::chrono::steady_clock::time_point;
    using System = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual Steady now() const = 0;             // monotonic
    virtual System system_now() const = 0;      // wall clock
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The process's real clocks.
Clock& system_clock();

// A span in whole milliseconds, as the logs write it.
inline long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace korvana::platform
