#pragma once
// The asynchronous task runtime: worker threads for tasks and a pool for blocking work.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace korvana::platform {

class TaskRuntime {
public:
    using Task = std::function<void()>;
    virtual ~TaskRuntime() = default;
    // Short tasks that must not block for long (command bodies, background loops that sleep).
    virtual void spawn(Task task) = 0;
    // Work that blocks on I/O or runs long (a pipeline run, a sign-in wait, an upload).
    virtual void spawn_blocking(Task task) = 0;
};

// Thread pools: `workers` task threads and a blocking pool that grows up to `max_blocking`.
std::unique_ptr<TaskRuntime> make_thread_pool_runtime(std::size_t workers, std::size_t max_blocking);

// Starts a detached thread; a thread that cannot be started is a broken invariant and ends the process.
void spawn_detached(std::function<void()> body);

// The runtime's description of what escaped a task: "task failed: <what>". Never throws: when even
// the text cannot be made, it is "task failed" (short enough to need no allocation).
inline std::string task_failure_text(std::exception_ptr error) noexcept {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            return std::string{"task failed: "} + e.what();
        } catch (...) {
        }
    } catch (...) {
        try {
            return std::string{"task failed with an unknown exception"};
        } catch (...) {
        }
    }
    return "task failed";
}

// What the pools do with a failure nobody else took: one line on standard error.
inline void report_task_failure(const std::string& text) noexcept {
    std::fprintf(stderr, "[korvana] %s\n", text.c_str());
}

// The answer of a task whose caller is waiting for it (a page's call): every task that works
// towards it holds a copy, and copies share one answer. It always comes, exactly once: from the
// body; or, when the body throws, with the runtime's description of the failure; or, when the last
// copy goes without an answer (a task dropped unrun, a hand-off that never ran), with
// task_unanswered_text.
inline constexpr const char* task_unanswered_text = "task ended without answering";

template <typename T>
class TaskAnswer {
public:
    using Outcome = std::expected<T, std::string>;
    using Sink = std::function<void(Outcome)>;

    explicit TaskAnswer(Sink sink) : m_state{std::make_shared<State>(std::move(sink))} {}

    // The first answer reaches the sink; later ones are dropped.
    void operator()(Outcome outcome) const noexcept { m_state->give(std::move(outcome)); }
    bool answered() const noexcept { return m_state->done.load(); }

    // Runs `body`; what escapes it answers with the runtime's description (and is reported, as the
    // pool would have).
    template <typename Body>
    void run(Body&& body) const noexcept {
        try {
            std::forward<Body>(body)();
        } catch (...) {
            std::string text = task_failure_text(std::current_exception());
            report_task_failure(text);
            (*this)(std::unexpected(std::move(text)));
        }
    }

private:
    struct State {
        explicit State(Sink s) : sink{std::move(s)} {}
        ~State() { give(Outcome{std::unexpect, task_unanswered_text}); }
        void give(Outcome&& outcome) noexcept {
            if (done.exchange(true) || !sink) return;
            try {
                sink(std::move(outcome));
            } catch (...) {
                // A sink that throws has nobody left to tell.
            }
        }
        Sink sink;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> m_state;
};

// A task that runs body(answer) under the answer's guard (see TaskAnswer).
template <typename T, typename Body>
TaskRuntime::Task answering_task(TaskAnswer<T> answer, Body body) {
    return [answer = std::move(answer), body = std::move(body)]() mutable {
        answer.run([&] { body(answer); });
    };
}

}  // namespace korvana::platform
