#pragma once
// The check the dispatcher's table of page commands passes at compile time (a static_assert beside
// the table), over any range of rows with a `name`.
#include <iterator>
#include <string_view>

namespace korvana {

// Empty when every row has a name and no two rows share one; otherwise what is wrong, for the first
// row found at fault.
template <class Rows>
constexpr std::string_view command_table_fault(const Rows& rows) {
    for (auto row = std::begin(rows); row != std::end(rows); ++row) {
        if (row->name.empty()) return "a row without a name";
        for (auto earlier = std::begin(rows); earlier != row; ++earlier)
            if (earlier->name == row->name) return "a name in two rows";
    }
    return {};
}

}  // namespace korvana
