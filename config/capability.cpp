/*
 * Defines which shell operations pages may call, as one capability that ties a list of window
 * labels to a list of operation names. build_context stores the result in the shell context, and
 * the table in config_test.cpp pins its answers for granted and refused calls.
 */
#include "config/app_config.h"

namespace korvana::config {

shell::CommandAuthority make_command_authority() {
    shell::WindowCapability cap;
    cap.identifier = "window";
    // Labels match exactly, so "popoverx" gets nothing. A new window that needs shell operations
    // must have its label added here, or even event.listen is refused to it, as happens for
    // "burst".
    cap.windows = {"popover", "feedback", "diagnostics"};
    // Refuses a page that is not the application's own, even inside a listed window.
    cap.local_pages_only = true;
    // An operation missing from this list is refused: window.show, window.create and updater.check
    // are left out, so pages cannot call them.
    cap.granted = {
        // application: read-only identity and listeners
        "app.name", "app.version", "app.identifier", "app.shell_version", "app.bundle_type",
        "app.register_listener", "app.remove_listener",
        // events
        "event.listen", "event.unlisten", "event.emit", "event.emit_to",
        // windows: read-only queries and the maximize toggle
        "window.list", "window.scale_factor", "window.inner_position", "window.outer_position",
        "window.inner_size", "window.outer_size", "window.is_fullscreen", "window.is_minimized",
        "window.is_maximized", "window.is_focused", "window.is_decorated", "window.is_resizable",
        "window.is_maximizable", "window.is_minimizable", "window.is_closable", "window.is_visible",
        "window.is_enabled", "window.is_always_on_top", "window.title", "window.theme",
        "window.current_monitor", "window.primary_monitor", "window.available_monitors",
        "window.monitor_from_point", "window.cursor_position", "window.toggle_maximize",
        // web views: read-only and the developer-tools toggle
        "webview.list", "webview.position", "webview.size", "webview.toggle_devtools",
        // paths, images, menus, tray, resources
        "path.resolve_directory", "path.join", "path.dirname", "path.basename", "path.extname",
        "image.from_bytes", "image.size", "image.rgba",
        "menu.new", "menu.append", "menu.remove", "menu.popup", "menu.set_text", "menu.set_enabled",
        "tray.new", "tray.set_icon", "tray.set_menu", "tray.set_tooltip", "tray.set_title",
        "resources.close",
        // the four window operations that change the window
        "window.close", "window.set_position", "window.set_size", "window.start_dragging",
    };
    shell::CommandAuthority authority;
    authority.capabilities.push_back(std::move(cap));
    return authority;
}

}  // namespace korvana::config
