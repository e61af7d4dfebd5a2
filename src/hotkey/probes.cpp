#include "hotkey/probes.h"

#include <cmath>
#include <limits>

namespace korvana::hotkey {
namespace {

std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);  // truncates toward zero
}

// std::min/max would let a NaN in; a NaN never replaces what was accumulated.
double keep_min(double acc, double v) { return v < acc ? v : acc; }
double keep_max(double acc, double v) { return v > acc ? v : acc; }

// The process of the foreground window when it is another application's, else 0: no window, a
// window that names no process (nothing on the bus can be matched to it) or our own.
std::uint32_t foreground_app(ProbeDeps& deps) {
    auto w = deps.desktop.foreground();
    if (w == 0) return 0;
    auto pid = deps.desktop.window_pid(w);
    return pid == deps.own_pid ? 0 : pid;
}

}  // namespace

std::optional<platform::ScreenRect> union_rects(std::span<const double> a) {
    if (a.size() < 4) return std::nullopt;
    double min_left = std::numeric_limits<double>::max();
    double min_top = std::numeric_limits<double>::max();
    double max_right = std::numeric_limits<double>::lowest();
    double max_bottom = std::numeric_limits<double>::lowest();
    for (std::size_t i = 0; i + 4 <= a.size(); i += 4) {
        double left = a[i], top = a[i + 1], width = a[i + 2], height = a[i + 3];
        if (width < 0 || height <= 0) continue;
        min_left = keep_min(min_left, left);
        min_top = keep_min(min_top, top);
        max_right = keep_max(max_right, left + width);
        max_bottom = keep_max(max_bottom, top + height);
    }
    if (!(max_bottom > min_top)) return std::nullopt;
    return platform::ScreenRect{saturate(min_left), saturate(min_top), saturate(max_right - min_left),
                                saturate(max_bottom - min_top)};
}

bool is_editable(const platform::FocusedFacts& f) {
    // An element with the editable-text interface says itself whether it is read-only; that
    // answer wins over its role (a read-only entry is not replaceable).
    if (f.has_editable_text) return f.editable && !f.read_only;
    if (f.editable && !f.read_only) return true;
    return f.edit_role && !f.read_only;
}

std::optional<platform::ScreenRect> selection_bounds(ProbeDeps deps) {
    const auto pid = foreground_app(deps);
    if (pid == 0) return std::nullopt;
    auto boxes = deps.a11y.selection_boxes(pid);
    if (!boxes) return std::nullopt;
    return union_rects(*boxes);
}

Editable focused_is_editable(ProbeDeps deps) {
    const auto pid = foreground_app(deps);
    if (pid == 0) return {};
    const auto answer = deps.a11y.focused_facts(pid);
    return {answer.facts && is_editable(*answer.facts), answer.on_bus};
}

}  // namespace korvana::hotkey
