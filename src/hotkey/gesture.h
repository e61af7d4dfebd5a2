#pragma once
// The double-Shift gesture and the popover's dismiss forwarding, as a pure state machine: the hook
// thread feeds each key in with the time it read it and sends what comes out. The gap between the two
// releases is measured by the display server's stamps on the keys when they carry them, so a hook
// thread that reads late (a starved process) neither stretches a quick double tap nor squeezes a slow
// one; the read time stands in for keys without a stamp.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/hook_backend.h"

namespace korvana::hotkey {

class Gesture {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::milliseconds max_gap{400};

    struct Out {
        bool escape = false;   // forward Escape to the consumer
        bool trigger = false;  // the gesture fired
        bool operator==(const Out&) const = default;
    };

    Out on_key(const platform::KeyEvent& key, TimePoint now, bool popover_open);
    // A pointer button press: forwarded only while the popover is open.
    static bool forwards_click(bool popover_open) { return popover_open; }

    bool armed() const { return m_pending.has_value(); }

private:
    struct Stamp {
        TimePoint read;
        std::optional<std::uint32_t> server_ms;
    };
    static TimePoint::duration gap(const Stamp& first, const Stamp& second);

    std::optional<Stamp> m_pending;
    // Raw input repeats releases of keys that are not down; those must not count as taps.
    std::array<bool, 256> m_down{};
};

}  // namespace korvana::hotkey
