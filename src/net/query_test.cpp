/*
 * Pins the query reader's behaviour with two tables of named cases. The first feeds values
 * straight to percent_decode_value; the second sends whole targets through query_value, and so
 * through splitting, key matching and decoding together.
 */
#include "net/query.h"

#include <gtest/gtest.h>

namespace korvana::net {
namespace {

TEST(query, percent_decode_value) {
    struct Case { const char* name; std::string in; std::string out; };
    // In "%%41" the first percent is followed by "%4", which is not two hex digits, so it stays,
    // and "%41" then gives "A". The expected text with U+FFFD is broken before "b" because a \x
    // escape takes in every hex digit that follows it.
    const Case cases[] = {
        {"an escaped plus is a plus", "a%2Bb", "a+b"},
        {"a plain plus stays a plus, never a blank", "a+b", "a+b"},
        {"lower- and upper-case hex decode alike", "%4a%4A", "JJ"},
        {"a lone percent at the end", "%", "%"},
        {"one digit too few at the end", "%4", "%4"},
        {"non-hex digits", "%zz", "%zz"},
        {"percent before a multi-byte character", "%\xC3\xA9", "%\xC3\xA9"},
        {"an escape that is no UTF-8 in its place", "a%FFb", "a\xEF\xBF\xBD" "b"},
        {"escaped multi-byte text", "%C3%A9", "\xC3\xA9"},
        {"decoding continues after a literal percent", "%%41", "%A"},
        {"an escaped percent is not decoded twice", "%2541", "%41"},
        {"raw invalid UTF-8 is repaired too", "\xC3(", "\xEF\xBF\xBD("},
        {"empty", "", ""},
    };
    // The trace adds the row's name to a failure, which otherwise shows only the two strings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percent_decode_value(c.in), c.out);
    }
}

TEST(query, values_of_a_callback_target) {
    struct Case {
        const char* name;
        std::string target;
        std::optional<std::string> token;
        std::optional<std::string> state;
    };
    // nullopt means that no pair had the key, while "" means that the key came with nothing after
    // its "=". In "/cb?token=t?state=S" the query is just "token=t", so state is missing.
    // "%73tate" would decode to "state", but keys are compared as sent and it matches nothing.
    const Case cases[] = {
        {"both keys", "/cb?token=t&state=S", "t", "S"},
        {"either order among other keys", "/cb?x=1&state=S&y&token=t&z=2", "t", "S"},
        {"escapes decoded, plus kept", "/cb?token=a+b%2B%2b&state=S", "a+b++", "S"},
        {"a pair without '=' is no pair", "/cb?token&state=S", std::nullopt, "S"},
        {"a value keeps every further '='", "/cb?token=a=b==&state=S", "a=b==", "S"},
        {"a repeated key: the last wins", "/cb?state=A&token=t&state=B", "t", "B"},
        {"keys are case-sensitive and undecoded", "/cb?Token=t&%73tate=S", std::nullopt, std::nullopt},
        {"an empty value is a value", "/cb?token=&state=S", "", "S"},
        {"empty pairs are skipped", "/cb?&&token=t&&state=S&", "t", "S"},
        {"only empty pairs", "/cb?&&", std::nullopt, std::nullopt},
        {"no '?'", "/cb", std::nullopt, std::nullopt},
        {"an empty query", "/cb?", std::nullopt, std::nullopt},
        {"the query ends at a second '?'", "/cb?token=t?state=S", "t", std::nullopt},
        {"a fragment-looking '#' is part of the value", "/cb?token=t#x&state=S", "t#x", "S"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys are read from the same target, so a row also shows that one pair does not
        // disturb the other.
        EXPECT_EQ(query_value(c.target, "token"), c.token);
        EXPECT_EQ(query_value(c.target, "state"), c.state);
    }
}

}  // namespace
}  // namespace korvana::net
