/*
 * Pins three text helpers by example: UTF-8 validation, trimming of Unicode white space and ASCII
 * lower-casing, with non-ASCII input spelled as byte escapes.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

namespace korvana {
namespace {

TEST(text, utf8_validation) {
    struct Case { const char* name; std::string text; bool valid; };
    // The refused rows are well-shaped sequences as well as broken ones: C0 AF would decode to
    // U+002F, which fits one byte, ED A0 80 to the surrogate U+D800, and F4 90 80 80 to U+110000,
    // one past the last code point.
    const Case cases[] = {
        {"ascii", "hello", true},
        {"empty", "", true},
        {"two-byte", "\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"lone continuation", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "\xE2\x82", false},
        {"0xFF", "a\xFF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(text, trims_unicode_white_space_at_both_ends_only) {
    struct Case { std::string in; std::string out; };
    const Case cases[] = {
        {"  abc \n", "abc"},
        {"\t\r\n", ""},
        {"", ""},
        {"a b", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
        {"\xE2\x80\x83x\xE2\x80\xA8", "x"},         // em space, line separator
        {"\xC3\xA9", "\xC3\xA9"},                   // a letter is kept
        {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},         // zero-width space is not white space
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
    // Only A to Z change: the bytes C3 89 of the capital accented letter stay, where full Unicode
    // lower-casing would give C3 A9.
    EXPECT_EQ(ascii_lower("API.Example.COM \xC3\x89"), "api.example.com \xC3\x89");
}

}  // namespace
}  // namespace korvana
