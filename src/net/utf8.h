#pragma once
// UTF-8 helpers shared by the HTTP layer and the pipeline: one definition of "valid text" and of
// "white space" so the stream reader and the error mappers agree.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvana::net {

bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged; every maximal invalid subsequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Strips characters of the Unicode White_Space property from both ends. Bytes that do not form a
// valid UTF-8 sequence are never taken as white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values; an invalid byte counts as one.
std::size_t count_scalars(std::string_view text);

}  // namespace korvana::net
