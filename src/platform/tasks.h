#pragma once
// The asynchronous task runtime: worker threads for tasks and a pool for blocking work.
#include <cstddef>
#include <functional>
#include <memory>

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

}  // namespace korvana::platform
