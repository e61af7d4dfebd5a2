#include "net/utf8.h"

#include <gtest/gtest.h>

namespace korvana::net {
namespace {

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},              // NO-BREAK SPACE, IDEOGRAPHIC SPACE
        {"\xE2\x80\xA8x\xE2\x80\xAF", "x"},          // LINE SEPARATOR, NARROW NO-BREAK SPACE
        {"\xC2\x85x\x0B\x0C", "x"},                  // NEXT LINE, VT, FF
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // ZERO WIDTH SPACE is not White_Space
        {"\xFFx ", "\xFFx"},                         // invalid bytes are kept, never taken as space
        {" \xC3", "\xC3"},                           // a cut sequence at the end is not space
        {"   ", ""},
        {"", ""},
        {"é ", "é"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
    }
}

TEST(Utf8, LossyConversionReplacesEachIllFormedSubsequence) {
    struct Case {
        std::string in, out;
        bool valid;
    };
    const Case cases[] = {
        {"plain", "plain", true},
        {"h\xC3\xA9llo", "h\xC3\xA9llo", true},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
        {"\xE2\x82", "\xEF\xBF\xBD", false},                    // truncated 3-byte sequence: one mark
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // a surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},         // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // > U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
        EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    }
}

TEST(Utf8, ValidPrefixStopsWhereTheFirstWholeCharacterIsMissing) {
    struct Case {
        std::string in;
        std::size_t prefix;
    };
    const Case cases[] = {
        {"", 0},
        {"plain", 5},
        {"a\xC3", 1},                           // an unfinished character waits for its next byte
        {"x\xF0\x9F\x98", 1},
        {"\xE2\x82\xAC!", 4},
        {"ok\xED\xA0\x80", 2},                 // a surrogate
        {"\xC0\xAF", 0},                        // overlong
        {"a\x80" "b", 1},                         // a stray continuation byte
        {"\xF0\x9F\x98\x80\xFF", 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_utf8_prefix(c.in), c.prefix) << c.in;
        EXPECT_EQ(is_valid_utf8(c.in), c.prefix == c.in.size()) << c.in;
    }
}

TEST(Utf8, CountsScalarValuesNotBytes) {
    EXPECT_EQ(count_scalars("\xC3\xA9\xC3\xA9\xC3\xA9"), 3u);
    EXPECT_EQ(count_scalars("a\xF0\x9F\x98\x80"), 2u);
    EXPECT_EQ(count_scalars(""), 0u);
}

}  // namespace
}  // namespace korvana::net
