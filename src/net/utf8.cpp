/*
 * Checks, repairs, trims and counts UTF-8 text on top of one strict decoder, sequence_length.
 * Where it returns 0, to_valid_utf8 asks invalid_length how many bytes one replacement mark
 * covers, while count_scalars moves on by a single byte. No state is kept between calls, and the
 * scanning loops either advance by at least one byte or stop, so they end on malformed input too.
 */
#include "net/utf8.h"

#include <cstdint>

namespace korvana::net {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there are not one.
std::size_t sequence_length(std::string_view text, std::size_t i, char32_t* out) {
    // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and pass
    // as ASCII.
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    // min is the smallest code point that needs this length, so E0 80 80 (0) fails as overlong. ED
    // A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *out = cp;
    return len;
}

// How many bytes of an invalid sequence at text[i] form one maximal ill-formed subsequence
// (the bytes that could start a valid sequence but stop short), so each gets one U+FFFD.
std::size_t invalid_length(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    // Bounds for the second byte only. The narrower ones below shut out the overlong forms,
    // surrogates and too large values that sequence_length rejects after decoding.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    // The lead byte always counts, so the result is at least 1 and the caller moves on. A cut E2
    // 82 gives 2 and one mark; in ED A0 80 the A0 is above 0x9F, so each of the three bytes gets
    // its own.
    std::size_t k = 1;
    for (; k < len && i + k < text.size(); ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    return k;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    char32_t cp = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Fast path over ASCII runs; stream lines are mostly ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequence_length(bytes, i, &cp);
        // This is the start of the bad sequence, not the byte that broke it: "a\xC3" gives 1.
        if (n == 0) return i;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

std::string to_valid_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    char32_t cp = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, &cp);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalid_length(bytes, i);
        }
    }
    return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    char32_t cp = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = sequence_length(text, begin, &cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes back).
        std::size_t start = end - 1;
        // Stopping at begin keeps the step back out of what the first loop has already trimmed.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t n = sequence_length(text, start, &cp);
        // The sequence must reach exactly to end. In a space followed by a stray 0x80, the space
        // decodes with length 1 but 2 bytes were stepped over, so nothing is trimmed.
        if (n != end - start || !is_white_space(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    char32_t cp = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        const std::size_t n = sequence_length(text, i, &cp);
        // Unlike the repair, this counts bad bytes singly: a cut E2 82 counts as 2 but is repaired
        // to one mark.
        i += n == 0 ? 1 : n;
    }
    return count;
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    // Bytes of multi-byte characters all lie outside A to Z, so valid UTF-8 stays valid and the
    // length does not change.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace korvana::net
