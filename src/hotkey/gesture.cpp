#include "hotkey/gesture.h"

namespace korvana::hotkey {

// A wrapping difference of two 32-bit millisecond stamps is unambiguous only within half the count's
// range (24.8 days); a first release read longer ago than that is timed by the read times.
Gesture::TimePoint::duration Gesture::gap(const Stamp& first, const Stamp& second) {
    // A clock that went backwards gives a zero gap.
    const auto read_gap = second.read > first.read ? second.read - first.read : TimePoint::duration::zero();
    constexpr std::chrono::milliseconds half_range{std::int64_t{1} << 31};
    if (!first.server_ms || !second.server_ms || read_gap >= half_range) return read_gap;
    const auto ms = static_cast<std::int32_t>(*second.server_ms - *first.server_ms);
    return std::chrono::milliseconds{ms > 0 ? ms : 0};
}

Gesture::Out Gesture::on_key(const platform::KeyEvent& key, TimePoint now, bool popover_open) {
    using platform::KeyKind;
    if (key.keycode < m_down.size()) {
        if (key.down) {
            m_down[key.keycode] = true;
        } else {
            if (!m_down[key.keycode]) return {};
            m_down[key.keycode] = false;
        }
    }
    const bool is_shift = key.kind == KeyKind::shift;
    const bool cancel = key.down && !is_shift;
    const bool tap = !key.down && is_shift;
    Out out;
    // Escape goes out before the tap logic; its key-down also cancels a pending tap.
    if (key.down && key.kind == KeyKind::escape && popover_open) out.escape = true;
    if (cancel) {
        m_pending.reset();
    } else if (tap) {
        const Stamp stamp{now, key.server_ms};
        if (!m_pending) {
            m_pending = stamp;
        } else if (gap(*m_pending, stamp) < max_gap) {
            m_pending.reset();
            out.trigger = true;
        } else {
            m_pending = stamp;  // this release starts a new gesture
        }
    }
    return out;
}

}  // namespace korvana::hotkey
