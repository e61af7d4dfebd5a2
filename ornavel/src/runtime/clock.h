#pragma once
// The monotonic clock casts measure compute and effect time with, behind a seam so tests can move time
// by hand instead of waiting for it.
#include <atomic>
#include <chrono>
#include <memory>

namespace ornavel {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The process's steady clock; one shared instance.
std::shared_ptr<Clock> steady_clock();

// Moves only when told to. Safe to advance from a host call while the cast reads it.
class ManualClock final : public Clock {
public:
    TimePoint now() const override { return TimePoint{std::chrono::nanoseconds{m_ns.load()}}; }
    void advance(std::chrono::nanoseconds d) { m_ns.fetch_add(d.count()); }

private:
    std::atomic<std::int64_t> m_ns{1'000'000'000};
};

}  // namespace ornavel
