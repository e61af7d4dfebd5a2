#pragma once
// Values of a raw request target's query, read the way the browser sign-in's callback needs: nothing
// is decoded before the split, keys are compared as sent, and "+" stays "+".
#include <optional>
#include <string>
#include <string_view>

namespace korvana::net {

// The text between the target's first "?" and the next "?" (or the end); empty without a "?".
std::string_view query_of(std::string_view target);

// The decoded value of the last "key=value" pair of the target's query whose key is exactly `key`.
// Pairs are split at "&" and at their first "="; a pair without "=" is no pair.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// "%" and two hexadecimal digits become their byte; every other byte ("+" included) stays as it is;
// the result is read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode_value(std::string_view value);

}  // namespace korvana::net
