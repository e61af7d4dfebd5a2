#include "core/base/json_bounds.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvana {
namespace {

using nlohmann::json;

json nested(std::size_t depth) {
    json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
    return v;
}

// The byte bound is the length of the text the writer makes, compact or indented: a value of
// exactly that length passes, one byte less does not.
TEST(json_bounds, the_size_is_that_of_the_written_text) {
    const json values[] = {
        json::object(),
        json::array(),
        json{{"a1", {{"tone", "warm"}, {"n", -12}, {"big", 18446744073709551615u}}}, {"b", json::array({1.5, true, nullptr})}},
        json{{"q\"uote\\", "line\nbreak\ttab\x01"}, {"\xC3\xA9t\xC3\xA9", json::array({json::object(), json::array()})}},
        json::array({json::array({json::array({"deep", 0})}), 3e300, false}),
        json("a lone string"),
        json(7),
    };
    for (const auto& v : values) {
        for (int indent : {0, 2, 4}) {
            SCOPED_TRACE(v.dump() + " indent " + std::to_string(indent));
            const std::size_t n = v.dump(indent == 0 ? -1 : indent).size();  // the writer's -1 is compact
            EXPECT_EQ(json_out_of_bounds(v, {64, n, indent}), std::nullopt);
            EXPECT_EQ(json_out_of_bounds(v, {64, n - 1, indent}), fmt::format("more than {} bytes as JSON text", n - 1));
        }
    }
}

TEST(json_bounds, depth_and_text_are_refused_before_anything_recurses) {
    EXPECT_EQ(json_out_of_bounds(json(5), {0, 100}), std::nullopt) << "a scalar nests nothing";
    EXPECT_EQ(json_out_of_bounds(nested(32), {32, 1 << 20}), std::nullopt);
    EXPECT_EQ(json_out_of_bounds(nested(33), {32, 1 << 20}), "nested deeper than 32 levels");
    // Far deeper than any recursion over it would survive, and its text far past the bound too: the
    // depth is what is said, found on the way down without reading the rest.
    json deep = nested(200000);
    EXPECT_EQ(json_out_of_bounds(deep, {32, 64}), "nested deeper than 32 levels");
    // Broken text, in a value or in a key, deep or at the top.
    EXPECT_EQ(json_out_of_bounds(json{{"k", json::array({"ok", std::string("caf\xC3")})}}, {32, 1 << 20}),
              "holds text that is not valid UTF-8");
    EXPECT_EQ(json_out_of_bounds(json{{std::string("\xFF"), 1}}, {32, 1 << 20}), "holds text that is not valid UTF-8");
    EXPECT_EQ(json_out_of_bounds(json(std::string("\xED\xA0\x80")), {32, 1 << 20}),
              "holds text that is not valid UTF-8") << "an encoded surrogate is no text";
    // Many small members past the bound stop the walk as soon as the count passes it.
    json wide = json::array();
    for (int i = 0; i < 100000; ++i) wide.push_back(i);
    EXPECT_EQ(json_out_of_bounds(wide, {32, 1000}), "more than 1000 bytes as JSON text");
}

}  // namespace
}  // namespace korvana
