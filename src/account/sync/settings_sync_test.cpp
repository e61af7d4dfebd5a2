/*
 * Pins the pure functions of the settings sync, with no network, token or settings file involved.
 * Each test walks a table of named cases, and SCOPED_TRACE puts the case's name into a failure.
 * The tables cover the choice between push, adopt and nothing, the strict JSON comparison that
 * choice rests on, and the exact bytes a push would send. A change to one of those rules should
 * show up here as a single failing row.
 */
#include "account/sync/settings_sync.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana {
namespace {

using nlohmann::json;
using Kind = SyncDecision::Kind;

// Wraps a configuration the way sync_snapshot does; the nested braces make a one-member object,
// not an array.
json doc(json action_config) { return json{{"action_config", std::move(action_config)}}; }

TEST(settings_sync, decision_rows) {
    const json filled = doc({{"a", {{"x", 1}}}});
    const json other = doc({{"b", {{"y", 2}}}});
    const json empty = doc(json::object());
    struct Case {
        const char* name;
        bool dirty;
        json local;
        std::optional<json> account;
        Kind kind;
    };
    // The number in a name groups the rows by the rule that decides them, in the order
    // decide_action_config_sync tests them. In the extra-member row the account has two members
    // and the local snapshot one, so the whole documents differ although their action_config is
    // the same.
    const Case cases[] = {
        {"1: dirty pushes, whatever the account holds", true, empty, other, Kind::push},
        {"1: dirty pushes without an account document", true, filled, std::nullopt, Kind::push},
        {"2: no account document", false, filled, std::nullopt, Kind::nothing},
        {"3: a different non-empty account configuration is adopted", false, filled, other, Kind::adopt},
        {"3: over an empty local one", false, empty, other, Kind::adopt},
        {"3: an extra member makes equal configurations differ", false, filled,
         json{{"action_config", filled["action_config"]}, {"v", 2}}, Kind::adopt},
        {"4: the account's equals the local document", false, filled, filled, Kind::nothing},
        {"5: an empty account configuration and a non-empty local one", false, filled, empty, Kind::push},
        {"5: an account without action_config", false, filled, json{{"v", 1}}, Kind::push},
        {"5: an account action_config that is no object", false, filled, doc(json::array({1})), Kind::push},
        {"6: both empty", false, empty, empty, Kind::nothing},
        {"6: an account action_config that is no object, nothing local", false, empty, doc("x"), Kind::nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decide_action_config_sync(c.dirty, c.local, c.account);
        EXPECT_EQ(d.kind, c.kind);
        // Only an adopt carries the account's document, and it must be the whole document, since
        // run_settings_sync takes action_config out of it.
        if (c.kind == Kind::adopt) {
            EXPECT_EQ(d.account, *c.account);
        }
    }
}

TEST(settings_sync, json_equality) {
    struct Case {
        const char* name;
        json a, b;
        bool equal;
    };
    // The row with -1 guards against a wrap: cast to unsigned, -1 would become
    // 18446744073709551615 and match the other side.
    const Case cases[] = {
        {"1 and 1.0 differ", json(1), json(1.0), false},
        {"1.0 and 1.0", json(1.0), json(1.0), true},
        {"signed and unsigned 1 are equal", json(std::int64_t{1}), json(std::uint64_t{1}), true},
        {"-1 is not the largest unsigned", json(std::int64_t{-1}), json(~std::uint64_t{0}), false},
        {"member order does not matter", json::parse(R"({"a":1,"b":2})"), json::parse(R"({"b":2,"a":1})"), true},
        {"a missing member", json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
        {"array order matters", json::parse("[1,2]"), json::parse("[2,1]"), false},
        {"nested 1 and 1.0 differ", json::parse(R"({"a":[{"x":1}]})"), json::parse(R"({"a":[{"x":1.0}]})"), false},
        {"nested equal", json::parse(R"({"a":[{"x":1,"y":null}]})"), json::parse(R"({"a":[{"y":null,"x":1}]})"), true},
        {"strings byte for byte", json("a"), json("A"), false},
        {"null and false", json(nullptr), json(false), false},
        {"empty object and empty array", json::object(), json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_equal(c.a, c.b), c.equal);
        // Both directions are tried because the mixed signed and unsigned branch first picks which
        // side is which.
        EXPECT_EQ(json_equal(c.b, c.a), c.equal);
    }
}

TEST(settings_sync, snapshot_bytes) {
    struct Case {
        const char* name;
        json action_config;
        std::string text;
    };
    // Byte order puts "Z" (0x5A) before "z" (0x7A), and "~" (0x7E) before "é", whose first byte is
    // 0xC3. The stray byte 0xFF comes out as U+FFFD, the three bytes EF BF BD.
    const Case cases[] = {
        {"members in byte order at every depth, compact",
         json::parse(R"({"b":{"z":1,"Z":[{"y":1.5,"x":null}]},"a":true,"é":"","~":0})"),
         R"({"action_config":{"a":true,"b":{"Z":[{"x":null,"y":1.5}],"z":1},"~":0,"é":""}})"},
        {"an array is sent as {}", json::array({1, 2}), R"({"action_config":{}})"},
        {"a string is sent as {}", json("x"), R"({"action_config":{}})"},
        {"null is sent as {}", json(nullptr), R"({"action_config":{}})"},
        {"invalid UTF-8 is repaired, not thrown over", json{{"k", std::string("a\xFF")}},
         "{\"action_config\":{\"k\":\"a\xEF\xBF\xBD\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.action_config = c.action_config;
        s.theme = "light";  // nothing else travels
        EXPECT_EQ(sync_document_text(sync_snapshot(s)), c.text);
    }
}

}  // namespace
}  // namespace korvana
