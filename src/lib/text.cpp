/*
 * Checks, trims and lower-cases text without using a locale. Validation and trimming both walk the
 * text with sequence_length, which decodes one character and answers its length in bytes, or 0 if
 * it is malformed. Trimming copies nothing: its result points into the caller's buffer, which must
 * outlive it.
 */
#include "lib/text.h"

#include <cstdint>

namespace korvana {

namespace {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Length of the sequence starting at s[i], 0 when it is not a well-formed UTF-8 sequence.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* out) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) { *out = c; return 1; }
    // The lead byte fixes the length. 80 to BF are continuation bytes, C0 and C1 could only begin
    // overlong forms, and F5 and up would pass U+10FFFF, so none of them may start a sequence.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    // Must come before the loop, which reads up to s[i + n - 1].
    if (i + n > s.size()) return 0;
    // Each continuation byte adds six bits: E2 80 83 goes 0x2, 0x80, 0x2003.
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *out = cp;
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: decode forward.
    std::size_t start = 0;
    char32_t cp;
    while (start < text.size()) {
        std::size_t n = sequence_length(text, start, &cp);
        if (n == 0 || !is_unicode_whitespace(cp)) break;
        start += n;
    }
    // Trailing: step back over continuation bytes to the start of the last character.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<std::uint8_t>(text[k]) & 0xC0) == 0x80) --k;
        std::size_t n = sequence_length(text, k, &cp);
        // The length must reach exactly to end. In the bytes 61 20 80 the step back lands on 20,
        // whose length 1 leaves the stray 80 uncovered, so trimming stops there.
        if (n == 0 || k + n != end || !is_unicode_whitespace(cp)) break;
        end = k;
    }
    return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace korvana
