#pragma once
// A clock that only moves when asked. sleep_for advances it and runs the callbacks that fall due,
// so a scripted application can answer "later" in tests without threads.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace korvana::platform {

class VirtualClock final : public Clock {
public:
    Steady now() const override {
        std::lock_guard lock{m_mutex};
        return m_now;
    }
    System system_now() const override {
        std::lock_guard lock{m_mutex};
        return System{} + std::chrono::duration_cast<System::duration>(m_now.time_since_epoch());
    }
    void sleep_for(std::chrono::nanoseconds d) override {
        advance(d);
        m_slept += d;
    }
    // Moves time forward, firing due callbacks in time order (each sees now() at its own due time).
    void advance(std::chrono::nanoseconds d) {
        Steady end;
        {
            std::lock_guard lock{m_mutex};
            end = m_now + d;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock{m_mutex};
                auto it = m_due.begin();
                if (it == m_due.end() || it->first > end) break;
                m_now = it->first;
                fn = std::move(it->second);
                m_due.erase(it);
            }
            fn();
        }
        std::lock_guard lock{m_mutex};
        m_now = end;
    }
    // Jumps to any instant, backwards included (some clocks do).
    void set(Steady t) {
        std::lock_guard lock{m_mutex};
        m_now = t;
    }
    void at(std::chrono::nanoseconds from_now, std::function<void()> fn) {
        std::lock_guard lock{m_mutex};
        m_due.emplace(m_now + from_now, std::move(fn));
    }
    std::chrono::nanoseconds total_slept() const { return m_slept; }

private:
    mutable std::mutex m_mutex;
    Steady m_now{std::chrono::hours{1}};
    std::multimap<Steady, std::function<void()>> m_due;
    std::chrono::nanoseconds m_slept{0};
};

}  // namespace korvana::platform
