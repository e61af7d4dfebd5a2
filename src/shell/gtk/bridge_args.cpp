#include "shell/gtk/bridge_args.h"

#include <cmath>

namespace korvana::shell {

bool page_number_in_range(const nlohmann::json& args, std::string_view key, double lo, double hi) {
    if (!args.is_object()) return lo <= 0 && 0 <= hi;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return lo <= 0 && 0 <= hi;
    const double v = it->get<double>();
    return std::isfinite(v) && v >= lo && v <= hi;
}

}  // namespace korvana::shell
