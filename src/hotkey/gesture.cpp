#include "hotkey/gesture.h"

namespace korvana::hotkey {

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
        if (!m_pending) {
            m_pending = now;
        } else {
            // A clock that went backwards gives a zero gap.
            auto gap = now > *m_pending ? now - *m_pending : TimePoint::duration::zero();
            if (gap < max_gap) {
                m_pending.reset();
                out.trigger = true;
            } else {
                m_pending = now;  // this release starts a new gesture
            }
        }
    }
    return out;
}

}  // namespace korvana::hotkey
