#include "shell/gtk/bridge_args.h"

#include <limits>

#include <gtest/gtest.h>

namespace korvana::shell {
namespace {

TEST(bridge_args, page_numbers_are_range_checked_before_any_conversion) {
    using nlohmann::json;
    struct Case { const char* name; json args; bool in_range; };
    const Case cases[] = {
        {"an ordinary size", json{{"v", 320}}, true},
        {"a fraction", json{{"v", 12.5}}, true},
        {"the largest extent", json{{"v", 32767}}, true},
        {"one past it", json{{"v", 32768}}, false},
        {"far beyond any integer", json{{"v", 1e300}}, false},
        {"a huge unsigned integer", json{{"v", std::numeric_limits<std::uint64_t>::max()}}, false},
        {"below the floor", json{{"v", -1}}, false},
        {"infinity", json{{"v", std::numeric_limits<double>::infinity()}}, false},
        {"a string counts as missing", json{{"v", "9e99"}}, false},
        {"missing", json::object(), false},
        {"not an object", json::array({1}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page_number_in_range(c.args, "v", 0.5, max_window_extent), c.in_range);
    }
    // Where 0 lies inside the range, a missing number is the 0 the window operation reads.
    EXPECT_TRUE(page_number_in_range(json::object(), "x", -max_window_extent, max_window_extent));
    EXPECT_FALSE(page_number_in_range(json{{"x", -32768}}, "x", -max_window_extent, max_window_extent));
}

}  // namespace
}  // namespace korvana::shell
