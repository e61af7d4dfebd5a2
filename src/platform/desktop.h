#pragma once
// Top-level windows, the pointer, monitors and the user's idle time.
#include <cstdint>
#include <optional>
#include <string>

namespace korvana::platform {

using WindowId = std::uint64_t;  // 0 for none

struct ScreenPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const ScreenRect&) const = default;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The window with the keyboard focus (its top-level), 0 for none; while the focus follows the
    // pointer, the top-level under the pointer.
    virtual WindowId foreground() = 0;
    // The process that owns the window, 0 when unknown.
    virtual std::uint32_t window_pid(WindowId window) = 0;
    // The window's class name (WM_CLASS class part), empty when unknown.
    virtual std::string window_class(WindowId window) = 0;
    // Brings the window to the front and gives it the keyboard focus; best effort.
    virtual void force_foreground(WindowId window) = 0;
    // A window manager runs: it, not we, decides where the focus goes when a window hides.
    virtual bool has_window_manager() = 0;
    // No window manager runs and the keyboard focus follows the pointer (or is nowhere): then
    // `foreground` answers the top-level window under the pointer.
    virtual bool focus_follows_pointer() = 0;
    // Without a window manager, lets the keyboard focus follow the pointer again; best effort.
    virtual void return_focus_to_pointer() = 0;
    virtual std::optional<ScreenPoint> cursor() = 0;
    // The whole monitor nearest to the window (not its work area).
    virtual std::optional<ScreenRect> monitor_of(WindowId window) = 0;
    // Milliseconds since the user's last input, as the display server counts it.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
};

}  // namespace korvana::platform
