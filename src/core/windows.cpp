/*
 * Opens the feedback and diagnostics windows and runs the burst, a transparent overlay that covers
 * one monitor and lets clicks through. A burst replaces any earlier overlay, turns the physical
 * point into scaled coordinates within its monitor, hands these and two colours to the page in an
 * init script, and starts a timer that closes the window. Giving up on a burst emits the same done
 * event as closing one, so a listener hears of the end even if nothing was shown.
 */
#include "core/windows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/tasks.h"

namespace korvana {

namespace {

constexpr const char* burst_done = "korvana-burst-done";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives the distance from the monitor's edge in scaled units, rounded and kept within 32 bits. A
// point at 2500 on a monitor starting at 1920 with scale 2 gives (2500 - 1920) / 2 = 290; 1e300
// ends up as 2147483647.
std::int64_t to_origin(double physical, std::int32_t edge, double scale) {
    double v = (physical - static_cast<double>(edge)) / scale;
    // Converting a double outside the integer's range is undefined behaviour; JSON allows 1e300.
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    if (!(v >= lo)) v = lo;  // NaN lands here too
    if (v > hi) v = hi;
    return static_cast<std::int64_t>(std::round(v));
}

void open_page_window(shell::Shell& app, const PageWindow& page) {
    if (app.window_exists(page.label)) {
        (void)app.show(page.label);
        (void)app.set_focus(page.label);
        return;
    }
    // The posted lambda runs after this function has returned, so it copies the page and keeps a
    // plain pointer to the shell, which must still exist by then.
    shell::Shell* handle = &app;
    // GTK is main-thread only, so the build is posted to the main loop rather than run on a thread;
    // two quick requests both post, and the second finds the label taken and ends silently.
    app.run_on_main([handle, page] {
        shell::WindowSpec spec;
        spec.label = page.label;
        spec.page = page.page;
        spec.title = page.title;
        spec.width = page.width;
        spec.height = page.height;
        spec.decorations = true;
        spec.visible = false;
        if (!handle->build_window(spec)) return;
        (void)handle->show(page.label);
        (void)handle->set_focus(page.label);
    });
}

}  // namespace

std::string parse_burst_color(std::string_view value, std::string_view fallback) {
    // The length includes the '#', so three to eight hex digits pass: "#fff" is kept, while "#ff"
    // and "#ggg" give the fallback. Testing the size first keeps front() from being called on an
    // empty view.
    bool ok = value.size() >= 4 && value.size() <= 9 && value.front() == '#';
    for (std::size_t i = 1; ok && i < value.size(); ++i) ok = is_hex_digit(value[i]);
    return std::string{ok ? value : fallback};
}

BurstOrigin burst_origin(const shell::Monitor& monitor, double cx, double cy) {
    double scale = monitor.scale_factor;
    // The scale is a divisor, so zero, a negative number, NaN or infinity is replaced by 1.
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    return {to_origin(cx, monitor.position.x, scale), to_origin(cy, monitor.position.y, scale)};
}

std::string burst_init_script(BurstOrigin origin, std::string_view c1, std::string_view c2) {
    // Doubled braces are fmt's escape for single ones. The colours go between the quotes
    // unescaped, so they must have been through parse_burst_color, which lets only '#' and hex
    // digits through from its input.
    return fmt::format("window.__BURST__={{x:{},y:{},c1:\"{}\",c2:\"{}\"}};", origin.x, origin.y, c1, c2);
}

// The event goes out even when the window is already gone, so listeners may get it more than once.
void close_burst_window(shell::Shell& app) {
    if (app.window_exists(burst_label)) (void)app.close(burst_label);
    app.emit(burst_done, nullptr);
}

void burst_timer_thread(shell::Shell& app, platform::Clock& clock) {
    clock.sleep_for(burst_backstop);
    shell::Shell* handle = &app;
    app.run_on_main([handle] { close_burst_window(*handle); });
}

shell::WindowSpec burst_window_spec(const shell::Monitor& monitor, BurstOrigin origin, std::string_view c1,
                                    std::string_view c2) {
    shell::WindowSpec spec;
    spec.label = burst_label;
    spec.page = "burst.html";
    spec.title = "Korvana";
    spec.init_script = burst_init_script(origin, c1, c2);
    // Position and size both come from the monitor, so the overlay's corner is the point the
    // origin is measured from.
    spec.position = monitor.position;
    spec.physical_size = monitor.size;
    spec.popup = true;
    spec.transparent = true;
    spec.decorations = false;
    spec.focus = false;
    spec.always_on_top = true;
    spec.skip_taskbar = true;
    spec.resizable = false;
    // Stays hidden until burst has made it click-through.
    spec.visible = false;
    return spec;
}

void burst(shell::Shell& app, const BurstDeps& deps, double cx, double cy, std::string_view c1_in,
           std::string_view c2_in) {
    // Frees the label, which the new window is about to take.
    if (app.window_exists(burst_label)) (void)app.close(burst_label);
    // Without a compositor the "transparent" overlay paints black over the whole monitor.
    if (!app.supports_transparency()) {
        write_log(deps.log, "burst: no click-through (no compositing manager); skipping");
        app.emit(burst_done, nullptr);
        return;
    }
    auto monitor = app.monitor_from_point(cx, cy);
    // A point that lies on no monitor falls back to the primary one, and the origin is then
    // measured from that monitor's edge.
    if (!monitor) monitor = app.primary_monitor();
    if (!monitor) {
        app.emit(burst_done, nullptr);
        return;
    }
    const BurstOrigin origin = burst_origin(*monitor, cx, cy);
    const std::string c1 = parse_burst_color(c1_in, "#7c5cff");
    const std::string c2 = parse_burst_color(c2_in, "#9a9aa6");

    if (auto built = app.build_window(burst_window_spec(*monitor, origin, c1, c2)); !built) {
        write_log(deps.log, fmt::format("burst: window failed ({})", built.error().message));
        app.emit(burst_done, nullptr);
        return;
    }
    // A burst that cannot let the mouse through is never shown: it would swallow the user's clicks.
    if (auto through = app.set_ignore_cursor_events(burst_label, true); !through) {
        write_log(deps.log, fmt::format("burst: no click-through ({}); skipping", through.error().message));
        close_burst_window(app);
        return;
    }
    (void)app.show(burst_label);
    shell::Shell* handle = &app;
    platform::Clock* clock = &deps.clock;
    // The timer sleeps, so it needs a thread other than the main one. It holds plain pointers, so
    // the shell and the clock must outlive the wait.
    deps.spawn([handle, clock] { burst_timer_thread(*handle, *clock); });
}

void open_feedback_window(shell::Shell& app) { open_page_window(app, feedback_window); }
void open_diagnostics_window(shell::Shell& app) { open_page_window(app, diagnostics_window); }

void show_settings_in_popover(shell::Shell& app, AppCtx& ctx, std::function<void()> trigger_thread) {
    app.emit_to("popover", "korvana-show-settings", nullptr);
    // An open popover needs only the event; a closed one is also triggered, on a detached thread
    // so that the caller does not wait.
    if (!ctx.popover_open->load()) platform::spawn_detached(std::move(trigger_thread));
}

}  // namespace korvana
