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
        for (;;) {
            Task task;
            {
                std::lock_guard lock{m_mutex};
                if (m_queue.empty()) return ran;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            task();
            ++ran;
        }
    }
    // Drops the queued tasks without running them (a background loop that a test drives itself).
    std::size_t discard_pending() {
        std::lock_guard lock{m_mutex};
        const std::size_t n = m_queue.size();
        m_queue.clear();
        return n;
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
