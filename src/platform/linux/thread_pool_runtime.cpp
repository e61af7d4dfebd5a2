#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/tasks.h"

namespace korvana::platform {

namespace {

[[noreturn]] void die(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A task must not take its thread down with it; what escapes is reported and dropped. A task that
// owes someone an answer guards it itself (TaskAnswer), so nothing that reaches here was awaited.
void run_guarded(TaskRuntime::Task& task) noexcept {
    try {
        task();
    } catch (...) {
        report_task_failure(task_failure_text(std::current_exception()));
    }
}

// A queue served by threads; it starts `min` threads and adds one per waiting task up to `max`.
class Pool {
public:
    Pool(std::size_t min, std::size_t max) : m_max{max < 1 ? 1 : max} {
        for (std::size_t i = 0; i < min && i < m_max; ++i) start_thread();
    }
    ~Pool() {
        {
            std::lock_guard lock{m_mutex};
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads) t.join();
    }

    void push(TaskRuntime::Task task) {
        std::unique_lock lock{m_mutex};
        m_queue.push_back(std::move(task));
        if (m_idle < m_queue.size() && m_threads.size() < m_max) start_thread();
        lock.unlock();
        m_wake.notify_one();
    }

private:
    void start_thread() {
        try {
            m_threads.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            die("failed to spawn thread");
        }
    }
    void serve() {
        std::unique_lock lock{m_mutex};
        for (;;) {
            ++m_idle;
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            --m_idle;
            // Queued work still runs at shutdown: an accepted task is a promise to a caller.
            if (m_queue.empty()) return;
            auto task = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            run_guarded(task);
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<TaskRuntime::Task> m_queue;
    std::vector<std::thread> m_threads;
    std::size_t m_max;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

class ThreadPoolRuntime final : public TaskRuntime {
public:
    ThreadPoolRuntime(std::size_t workers, std::size_t max_blocking)
        : m_workers{workers < 1 ? 1 : workers, workers < 1 ? 1 : workers}, m_blocking{0, max_blocking} {}
    // A task may hand work to the other pool while the runtime winds down (a worker task starting a
    // blocking call, a blocking one reporting back on a worker). Nothing is stopped until neither pool
    // holds a queued or running task, so every such push still finds its pool.
    ~ThreadPoolRuntime() override {
        std::unique_lock lock{m_count_mutex};
        m_none_left.wait(lock, [&] { return m_outstanding == 0; });
    }
    void spawn(Task task) override { m_workers.push(counted(std::move(task))); }
    void spawn_blocking(Task task) override { m_blocking.push(counted(std::move(task))); }

private:
    Task counted(Task task) {
        {
            std::lock_guard lock{m_count_mutex};
            ++m_outstanding;
        }
        return [this, task = std::move(task)]() mutable {
            run_guarded(task);
            std::lock_guard lock{m_count_mutex};
            if (--m_outstanding == 0) m_none_left.notify_all();
        };
    }

    // Declared before the pools, so they outlive the pools' threads.
    std::mutex m_count_mutex;
    std::condition_variable m_none_left;
    std::size_t m_outstanding = 0;
    Pool m_workers;
    Pool m_blocking;
};

}  // namespace

std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t workers, std::size_t max_blocking) {
    return std::make_unique<ThreadPoolRuntime>(workers, max_blocking);
}

void spawn_detached(std::function<void()> body) {
    try {
        std::thread([body = std::move(body)]() mutable {
            TaskRuntime::Task task = std::move(body);
            run_guarded(task);
        }).detach();
    } catch (const std::system_error&) {
        die("failed to spawn thread");
    }
}

}  // namespace korvana::platform
