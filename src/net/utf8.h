#pragma once
// The one UTF-8 decoder of the tree (the HTTP layer, the pipeline, the trigger, the page scheme):
// one definition of "valid text", of its repair and of "white space", so every part agrees.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvana::net {

bool is_valid_utf8(std::string_view bytes);

// Length of the longest prefix made of whole valid sequences: where an unfinished character at the
// end, or the first invalid byte, begins.
std::size_t valid_utf8_prefix(std::string_view bytes);

// Valid input comes back unchanged; every maximal invalid subsequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Strips characters of the Unicode White_Space property from both ends. Bytes that do not form a
// valid UTF-8 sequence are never taken as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t count_scalars(std::string_view text);

// Lower-cases the ASCII letters A to Z; every other byte is kept.
std::string ascii_lower(std::string_view text);

}  // namespace korvana::net
