#pragma once
// Text helpers shared by the core.
#include <string>
#include <string_view>

namespace korvana {

bool is_valid_utf8(std::string_view text);

// Removes Unicode white space at both ends. The text must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Lower-cases the ASCII letters A to Z; every other byte is kept.
std::string ascii_lower(std::string_view text);

}  // namespace korvana
