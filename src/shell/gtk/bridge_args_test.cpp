/*
 * Checks the two functions that stand between a page's text and the shell: the reader of a posted
 * message and the range check of a window operation's numbers. Both are driven by tables of cases,
 * and the case at hand goes into the failure trace. The message tests build their input with two
 * small text helpers, so broken escapes and deep nesting reach the reader in the form a page would
 * send them.
 */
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
        // The floor of 0.5 puts 0 outside the range, so the cases with a missing key, a string or
        // an array come out false: each reads as 0, and 0 is below 0.5.
        EXPECT_EQ(page_number_in_range(c.args, "v", 0.5, max_window_extent), c.in_range);
    }
    // Where 0 lies inside the range, a missing number is the 0 the window operation reads.
    EXPECT_TRUE(page_number_in_range(json::object(), "x", -max_window_extent, max_window_extent));
    // The limits are symmetric: -32768 would still fit 16 signed bits, but it lies one below
    // -32767.
    EXPECT_FALSE(page_number_in_range(json{{"x", -32768}}, "x", -max_window_extent, max_window_extent));
}


// What the page's JSON.stringify writes for the message {kind, command, args}, keys in that order.
std::string invoke_text(const std::string& command, const std::string& args) {
    // Both parts are pasted in unescaped, so a case can put a broken escape into the command's
    // name as well as into the arguments.
    return R"({"kind":"invoke","command":")" + command + R"(","args":)" + args + "}";
}

// A depth of 3 gives [[[1]]]; each bracket is one level for the reader.
std::string nested_array(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Each refusal depends on where the reader stood when it stopped. An argument read whole is
// forgotten before the next name, so a bad second name is not blamed on the first argument.
TEST(bridge_message, text_no_reader_takes_and_deep_values_are_told_by_command_and_key) {
    struct Case { const char* name; std::string text; std::string refusal; };
    const std::string lone = "not valid text (a lone UTF-16 surrogate)";
    const Case cases[] = {
        {"a lone high surrogate", invoke_text("qr_matrix", R"({"text":"a\ud800b"})"),
         "invalid args `text` for command `qr_matrix`: " + lone},
        {"a reversed pair deep inside an argument, after a good one",
         invoke_text("set_settings", R"({"theme":"dark","actionConfig":{"a":["x","\udc00\ud800"]}})"),
         "invalid args `actionConfig` for command `set_settings`: " + lone},
        {"a high surrogate followed by a letter escape", invoke_text("log", R"({"message":"\ud83d\u0041"})"),
         "invalid args `message` for command `log`: " + lone},
        {"an argument's name", invoke_text("log", R"({"message":"ok","\ud800":1})"),
         "invalid args for command `log`: an argument's name is " + lone},
        {"the command's own name", invoke_text(R"(qr\udfff)", "{}"), "bridge: a command's name is " + lone},
        {"an argument past the depth", invoke_text("run_pipeline", R"({"runId":"r","steps":)" + nested_array(100) + "}"),
         "invalid args `steps` for command `run_pipeline`: nested deeper than 64 levels"},
        {"a message that is only depth", nested_array(100000), "bridge: malformed message (nested deeper than 64 levels)"},
        {"not JSON", R"({"kind":"invoke")", "bridge: malformed message"},
        {"text after the message", invoke_text("log", R"({"message":"x"})") + "x", "bridge: malformed message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_bridge_message(c.text);
        ASSERT_FALSE(read.has_value()) << read->dump();
        EXPECT_EQ(read.error(), c.refusal);
    }
}

TEST(bridge_message, a_good_message_reads_as_the_reader_would) {
    using nlohmann::json;
    const std::string texts[] = {
        invoke_text("log", R"({"message":"smile \ud83d\ude00 caf\u00e9","n":[1,2.5,null,true],"o":{}})"),
        invoke_text("run_pipeline", R"({"steps":)" + nested_array(61) + "}"),  // 64 levels with the two objects
        R"({"kind":"listen","event":"korvana-open"})",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        auto read = read_bridge_message(text);
        ASSERT_TRUE(read.has_value()) << read.error();
        // The library's plain parse is the yardstick: noting positions along the way must not
        // change the value that is built.
        EXPECT_EQ(*read, json::parse(text));
    }
    EXPECT_EQ(read_bridge_message(texts[0])->at("args").at("message"), "smile \xF0\x9F\x98\x80 caf\xC3\xA9");
}

}  // namespace
}  // namespace korvana::shell
