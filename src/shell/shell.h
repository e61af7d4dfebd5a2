#pragma once
// What the application asks of the desktop shell: windows by label, events to pages, the tray,
// the main thread and the plug-in slots. Implemented by gtk/ (real) and
// headless/ (records what it is asked, for tests).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/autostart.h"
#include "platform/result.h"
#include "platform/tasks.h"
#include "shell/invoke.h"
#include "shell/types.h"

namespace korvana::shell {

// The pace of a page's frames: a paced producer sends at most one event per frame (emit_paced_to).
inline constexpr std::chrono::milliseconds page_frame{16};

// A window built on demand with one of our pages.
struct WindowSpec {
    std::string label;
    std::string page;             // path in the asset table, for example "burst.html"
    std::string title;
    double width = 800;           // logical pixels
    double height = 600;
    std::optional<Position> position;     // physical pixels
    std::optional<Size> physical_size;    // physical pixels; wins over width/height
    bool transparent = false;
    // A popup (override-redirect) window: no window-manager placement, decoration or focus.
    bool popup = false;
    bool decorations = true;
    bool focus = true;            // takes the keyboard focus when shown
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool visible = true;
    bool resizable = true;
    std::string init_script;      // runs before the page's own scripts
    // The page's scripts may use the clipboard without a user gesture (a copy once an upload lands).
    bool page_clipboard = false;
};

struct MenuItem {
    enum class Kind { normal, separator, quit };
    std::string id;
    std::string text;  // shown as it is: no mnemonics, an underscore stays an underscore
    Kind kind = Kind::normal;
    bool enabled = true;
};

struct TrayMenu {
    std::vector<MenuItem> items;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    TrayMenu menu;
    std::optional<Icon> icon;
    bool menu_on_left_click = true;
    std::function<void(const std::string& item_id)> on_menu_event;  // main thread
    // Main thread, at most once: no StatusNotifier host took the icon, so nothing shows in the tray.
    std::function<void()> on_no_host;
    // Main thread: the quit entry was chosen; runs before the main loop is told to end.
    std::function<void()> on_quit;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Windows. Main thread only unless noted; other threads go through run_on_main.
    virtual bool window_exists(std::string_view label) const = 0;  // any thread
    virtual Result<void> build_window(const WindowSpec& spec) = 0;
    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> set_focus(std::string_view label) = 0;
    virtual Result<void> close(std::string_view label) = 0;
    virtual Result<bool> is_focused(std::string_view label) const = 0;
    virtual Result<Rect> outer_rect(std::string_view label) const = 0;
    virtual Result<void> set_position(std::string_view label, Position p) = 0;
    virtual Result<void> set_size(std::string_view label, Size s) = 0;
    virtual Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
    // The native window id (an X window), 0 when none.
    virtual std::uint64_t native_handle(std::string_view label) const = 0;
    // Whether a transparent window shows what lies below it (a compositing manager runs); without
    // one its transparent pixels come out black.
    virtual bool supports_transparency() const { return false; }

    // Monitors.
    virtual std::optional<Monitor> monitor_from_point(double x, double y) const = 0;
    virtual std::optional<Monitor> primary_monitor() const = 0;
    virtual std::optional<Monitor> current_monitor(std::string_view label) const = 0;

    // Events to pages; the payload is data, never script text. Any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
    // emit_to for a producer that paces itself by the page: `ready` runs once on the main thread
    // when the page has handled the event and at least page_frame has passed since it was sent, or
    // as soon as the window cannot take it (gone, not listening yet, its page ended). A producer that
    // sends its next event only then keeps one of its events on the way and one per frame at most.
    // This fallback calls `ready` once the event has been queued.
    virtual void emit_paced_to(std::string_view label, std::string_view event, const nlohmann::json& payload,
                               std::function<void()> ready) {
        emit_to(label, event, payload);
        run_on_main(std::move(ready));
    }
    // For records with a declared key order (the open payload): a shell that can should send the
    // keys as they stand; this fallback re-sorts them.
    virtual void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
        emit(event, nlohmann::json::parse(payload.dump()));
    }

    // Tray. Main thread; the setters may be called from any thread and apply on the main thread.
    // An entry as the shell will show it, or why it cannot: menus are made of created entries.
    virtual Result<MenuItem> create_menu_item(MenuItem item) { return item; }
    virtual Result<void> create_tray(TraySpec spec) = 0;
    virtual Result<void> set_tray_menu(std::string_view tray_id, TrayMenu menu) = 0;
    virtual Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) = 0;
    virtual Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) = 0;
    virtual std::optional<Icon> default_window_icon() const = 0;

    // The main loop.
    virtual void run_on_main(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
    virtual void exit(int code) = 0;

    // Plug-in slots and runtime services.
    virtual platform::Autostart& autostart() = 0;
    virtual platform::TaskRuntime& tasks() = 0;
    virtual Result<std::filesystem::path> app_data_dir() const = 0;
    virtual Result<std::filesystem::path> app_log_dir() const = 0;
};

// How the application is assembled before the shell runs it.
struct AppSpec {
    // Single instance: a second launch hands over its arguments and working directory, then exits 0.
    std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    // Main thread: a hand-over the running instance dropped (malformed, too large), and why.
    std::function<void(Shell&, const std::string& why)> on_handover_dropped;
    std::vector<std::string> autostart_args;
    InvokeHandler invoke_handler;
    std::function<Result<void>(Shell&)> setup;  // main thread, before any page call is served
};

}  // namespace korvana::shell
