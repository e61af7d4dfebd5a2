#pragma once
// The windows besides the popover: the click-through burst overlay, the feedback and diagnostics
// windows, and the tray's request that the popover show its settings.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/app_ctx.h"
#include "platform/clock.h"
#include "shell/shell.h"

namespace korvana {

// One of the windows the tray opens.
struct PageWindow {
    const char* label;
    const char* page;
    const char* title;
    double width;   // logical pixels
    double height;
};
inline constexpr PageWindow feedback_window{"feedback", "feedback.html", "Korvana \u2014 send feedback", 460, 430};
inline constexpr PageWindow diagnostics_window{"diagnostics", "diag.html", "Korvana diagnostics", 580, 460};

inline constexpr const char* burst_label = "burst";
inline constexpr std::chrono::milliseconds burst_backstop{2200};

// `value` when it is "#" and 3 to 8 hexadecimal digits, else `fallback`.
std::string parse_burst_color(std::string_view value, std::string_view fallback);

struct BurstOrigin {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const BurstOrigin&) const = default;
};
// The point (cx, cy), physical screen pixels, in the monitor's logical pixels, rounded half away
// from zero. Any double is safe: the quotient is clamped to 32 bits and a scale that is not a
// positive finite number counts as 1.
BurstOrigin burst_origin(const shell::Monitor& monitor, double cx, double cy);

// window.__BURST__={x:…,y:…,c1:"…",c2:"…"}; (the colours already checked).
std::string burst_init_script(BurstOrigin origin, std::string_view c1, std::string_view c2);

// The burst overlay's window, built hidden: click-through-ready, borderless, over the whole of
// `monitor`, drawing from `origin` in the (already checked) colours.
shell::WindowSpec burst_window_spec(const shell::Monitor& monitor, BurstOrigin origin, std::string_view c1,
                                    std::string_view c2);

struct BurstDeps {
    platform::Clock& clock;
    std::function<void(std::function<void()>)> spawn;  // starts a detached thread
    std::shared_ptr<LogRing> log;
};
// The burst command's body. Main thread.
void burst(shell::Shell& app, const BurstDeps& deps, double cx, double cy, std::string_view c1, std::string_view c2);
// Closes whatever burst window exists, then tells every window the burst is over. Main thread.
void close_burst_window(shell::Shell& app);
// The backstop: sleeps 2.2 s on `clock`, then closes the burst on the main thread.
void burst_timer_thread(shell::Shell& app, platform::Clock& clock);

// Show and focus the window, or build it on the main loop first; the caller does not wait.
void open_feedback_window(shell::Shell& app);
void open_diagnostics_window(shell::Shell& app);

// Asks the popover page for its settings; opens the popover through `trigger_thread` (run on a
// detached thread) when it is not open.
void show_settings_in_popover(shell::Shell& app, AppCtx& ctx, std::function<void()> trigger_thread);

}  // namespace korvana
