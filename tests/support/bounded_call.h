#pragma once
// For a call that may never return: it runs on a thread of its own, and when it has not returned
// within the limit the test fails with `what` and the thread is left behind, so the test can end and
// take down what it started.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace korvana::testing {

template <typename Fn>
auto returns_within(std::chrono::milliseconds limit, const std::string& what, Fn fn) -> std::optional<decltype(fn())> {
    std::packaged_task<decltype(fn())()> task{std::move(fn)};
    auto result = task.get_future();
    std::thread runner{std::move(task)};
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << ": no return within " << limit.count() << " ms";
        runner.detach();
        return std::nullopt;
    }
    runner.join();
    return result.get();
}

}  // namespace korvana::testing
