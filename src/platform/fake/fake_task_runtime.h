#pragma once
// A task runtime that only queues: the test decides when tasks run, on its own thread.
#include <deque>
#include <mutex>

#include "platform/tasks.h"

namespace korvana::platform {

class FakeTaskRuntime final : public TaskRuntime {
public:
    void spawn(Task task) override { push(std::move(task), false); }
    void spawn_blocking(Task task) override { push(std::move(task), true); }

    // Runs queued tasks, also those queued meanwhile, until none is left; returns how many ran.
    int run_all() {
        int ran = 0;
        while (run_one()) ++ran;
        return ran;
    }
    // Runs the first queued task only; false when none was queued.
    bool run_one() {
        Task task;
        {
            std::lock_guard lock{m_mutex};
            if (m_queue.empty()) return false;
            task = std::move(m_queue.front());
            m_queue.pop_front();
        }
        task();
        return true;
    }
    // Drops the queued tasks without running them (a background loop that a test drives itself, or a
    // runtime that lets go of its queue). They are destroyed outside the lock: what they hold may
    // act when it goes.
    std::size_t discard_pending() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock{m_mutex};
            dropped.swap(m_queue);
        }
        return dropped.size();
    }
    std::size_t pending() const {
        std::lock_guard lock{m_mutex};
        return m_queue.size();
    }
    int spawned() const { std::lock_guard lock{m_mutex}; return m_spawned; }
    int spawned_blocking() const { std::lock_guard lock{m_mutex}; return m_spawned_blocking; }

private:
    void push(Task task, bool blocking) {
        std::lock_guard lock{m_mutex};
        m_queue.push_back(std::move(task));
        ++(blocking ? m_spawned_blocking : m_spawned);
    }
    mutable std::mutex m_mutex;
    std::deque<Task> m_queue;
    int m_spawned = 0;
    int m_spawned_blocking = 0;
};

}  // namespace korvana::platform
