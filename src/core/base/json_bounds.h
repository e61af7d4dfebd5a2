#pragma once
// Bounds on a JSON value from outside (a page's argument, the account's settings): how deep it
// nests and how long its text is. The check walks without recursion and stops at the first excess,
// so refusing a value costs no more than its bound, and whatever recurses over it later (a copy, a
// comparison, the writer) meets only a bounded depth.
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace korvana {

struct JsonBounds {
    std::size_t max_depth;  // containers on the deepest path: 1 for {"a": 1}, 0 for a scalar
    std::size_t max_bytes;  // of the text as written with `indent` blanks per level (0: compact)
    int indent = 0;
};

// Why `value` is out of bounds, or none: "nested deeper than {n} levels", "more than {n} bytes as
// JSON text", "holds text that is not valid UTF-8" (a string or a key).
std::optional<std::string> json_out_of_bounds(const nlohmann::json& value, const JsonBounds& bounds);

// A string as an error text shows it: quoted as JSON when short and valid UTF-8 ("\"yes\""), else
// by its size ("of 10485760 bytes"), so a refusal never echoes a value whole.
std::string quoted_or_sized(const std::string& text);

}  // namespace korvana
