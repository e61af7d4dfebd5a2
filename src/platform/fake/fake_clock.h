#pragma once
// A clock that moves only when the test moves it. sleep_for advances both clocks by the duration
// at once, so code that sleeps runs instantly and deterministically.
#include <mutex>

#include "platform/clock.h"

namespace korvana::platform {

class FakeClock final : public Clock {
public:
    FakeClock() = default;
    explicit FakeClock(System wall) : m_wall{wall} {}

    Steady now() const override {
        std::lock_guard lock{m_mutex};
        return m_steady;
    }
    System system_now() const override {
        std::lock_guard lock{m_mutex};
        return m_wall;
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::lock_guard lock{m_mutex};
        ++m_sleeps;
        advance_locked(d);
    }

    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock{m_mutex};
        advance_locked(d);
    }
    void set_system_now(System wall) {
        std::lock_guard lock{m_mutex};
        m_wall = wall;
    }
    int sleeps() const {
        std::lock_guard lock{m_mutex};
        return m_sleeps;
    }

private:
    void advance_locked(std::chrono::nanoseconds d) {
        m_steady += std::chrono::duration_cast<Steady::duration>(d);
        m_wall += std::chrono::duration_cast<System::duration>(d);
    }
    mutable std::mutex m_mutex;
    Steady m_steady{};
    System m_wall{};
    int m_sleeps = 0;
};

}  // namespace korvana::platform
