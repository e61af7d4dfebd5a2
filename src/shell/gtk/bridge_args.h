#pragma once
// Numbers a page sends with a window operation. A double outside an integer type's range is
// undefined behaviour to convert, so each is checked before it becomes pixels.
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana::shell {

// Window sizes and positions beyond what X11 can carry (16-bit coordinates) are refused.
inline constexpr double max_window_extent = 32767;

// True when args[key] is a number within [lo, hi]; a missing key reads as 0.
bool page_number_in_range(const nlohmann::json& args, std::string_view key, double lo, double hi);

}  // namespace korvana::shell
