#include "platform/tasks.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace korvana::platform {
namespace {

TEST(tasks, every_task_runs_before_the_runtime_is_gone) {
    std::atomic<int> ran{0};
    {
        auto rt = make_thread_pool_runtime(2, 4);
        for (int i = 0; i < 50; ++i) rt->spawn([&] { ++ran; });
        for (int i = 0; i < 50; ++i) rt->spawn_blocking([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 100);
}

// A worker task still running when the runtime is destroyed hands work to the blocking pool, which
// hands work back: both pools must still be there, and both tasks run.
TEST(tasks, work_handed_across_the_pools_during_shutdown_still_runs) {
    std::atomic<int> ran{0};
    {
        auto rt = make_thread_pool_runtime(1, 2);
        TaskRuntime* r = rt.get();
        std::promise<void> running;
        rt->spawn([&, r] {
            running.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the destructor starts meanwhile
            r->spawn_blocking([&, r] {
                ++ran;
                r->spawn([&] { ++ran; });
            });
        });
        running.get_future().wait();
    }
    EXPECT_EQ(ran.load(), 2);
}

TEST(tasks, blocking_pool_runs_blocked_tasks_side_by_side) {
    auto rt = make_thread_pool_runtime(1, 3);
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    std::promise<void> all_met;
    // Three tasks that each wait for the other two: they finish only when three threads serve them.
    for (int i = 0; i < 3; ++i) {
        rt->spawn_blocking([&] {
            std::unique_lock lock{m};
            if (++arrived == 3) {
                cv.notify_all();
                all_met.set_value();
            }
            cv.wait(lock, [&] { return arrived == 3; });
        });
    }
    EXPECT_EQ(all_met.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

TEST(tasks, an_exception_in_a_task_does_not_stop_the_worker) {
    auto rt = make_thread_pool_runtime(1, 1);
    std::promise<int> after;
    ::testing::internal::CaptureStderr();
    rt->spawn([] { throw std::runtime_error("boom"); });
    rt->spawn([&] { after.set_value(7); });
    auto f = after.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(f.get(), 7);
    rt.reset();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("task failed: boom"), std::string::npos);
}

TEST(tasks, spawn_detached_runs_the_body_on_another_thread) {
    std::promise<std::thread::id> where;
    spawn_detached([&] { where.set_value(std::this_thread::get_id()); });
    auto f = where.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_NE(f.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace korvana::platform
