/*
 * Builds the tray menu from a fixed set of entries and acts on the id of a clicked one. Items are
 * created through the shell and then picked by id into display order, so the ids tie building,
 * relabelling and dispatch together. A change of tester mode rebuilds the whole menu and swaps it
 * in only if the build succeeded. Whether ctx.update_version is set decides both the update
 * entry's label and whether a click on it checks or installs.
 */
#include "core/tray_menu.h"

#include <fmt/format.h>

#include "account/updater.h"
#include "build_info.h"
#include "core/base/diagnostics.h"
#include "core/entry_points.h"
#include "core/windows.h"
#include "hotkey/hotkey_start.h"
#include "platform/tasks.h"

namespace korvana {

namespace {

shell::MenuItem entry(std::string id, std::string text, bool enabled = true) {
    return shell::MenuItem{std::move(id), std::move(text), shell::MenuItem::Kind::normal, enabled};
}

}  // namespace

Result<shell::TrayMenu> build_tray_menu(shell::Shell& app, AppCtx& ctx, bool tester) {
    // Every entry is created whatever `tester` says, so a failing entry fails both menus alike.
    const shell::MenuItem wanted[] = {
        entry("version", fmt::format("Korvana v{}", build::version), false),
        entry("trigger", "Open"),
        entry("actions", "Manage actions\u2026"),
        entry("feedback", "Send feedback\u2026"),
        entry("settings", "Settings\u2026"),
        entry("diag", "Open diagnostics\u2026"),
        entry("update", update_label_check),
        entry("killhook", "Kill hotkey hook (test recovery)"),
        shell::MenuItem{"", "", shell::MenuItem::Kind::separator, true},
        shell::MenuItem{"quit", "Quit Korvana", shell::MenuItem::Kind::quit, true},
    };
    std::vector<shell::MenuItem> created;
    // The first refused entry ends the build with its error, so a partly filled menu is never
    // returned.
    for (const shell::MenuItem& w : wanted) created.push_back(TRY(app.create_menu_item(w)));

    // Display order: the separator comes before the kill entry.
    const char* order[] = {"version", "trigger", "actions", "feedback", "settings", "diag", "update", "", "killhook", "quit"};
    shell::TrayMenu menu;
    // The id "" picks the separator, the one item created with an empty id. Testers get all ten
    // entries; without diag and killhook eight remain.
    for (const char* id : order) {
        if (!tester && (std::string_view{id} == "diag" || std::string_view{id} == "killhook")) continue;
        for (const shell::MenuItem& c : created)
            if (c.id == id) menu.items.push_back(c);
    }
    {
        std::lock_guard lock{ctx.update_version_mutex};
        if (ctx.update_version)
            for (auto& item : menu.items)
                if (item.id == "update") item.text = update_label_install(*ctx.update_version);
    }
    {
        // Names the entry whose text can be changed later without a rebuild. The two mutexes are
        // taken one after the other, never nested.
        std::lock_guard lock{ctx.update_item_mutex};
        ctx.update_item = "update";
    }
    return menu;
}

void set_tester_mode_on(shell::Shell& app, AppCtx& ctx, bool is_tester) {
    // The exchange stores and compares in one step, so repeating the current value neither logs
    // nor rebuilds.
    if (ctx.tester_mode.exchange(is_tester) == is_tester) return;
    write_log(ctx.log_ring, fmt::format("tray: testing entries {}", is_tester ? "shown" : "hidden"));
    auto menu = build_tray_menu(app, ctx, is_tester);
    if (!menu) {
        write_log(ctx.log_ring, fmt::format("tray: rebuild failed ({})", menu.error().message));
        return;
    }
    (void)app.set_tray_menu("main", std::move(*menu));
}

TrayRoutes default_tray_routes() {
    return TrayRoutes{check_update_from_tray, install_update,
                      [](const HotkeyContext& hotkey) { run_trigger_for_app(hotkey); }};
}

// An id without a branch, such as "version", "" or "quit", falls through and does nothing.
void handle_tray_event(const CommandContext& c, const std::string& id, const TrayRoutes& routes) {
    shell::Shell& app = *c.shell;
    AppCtx& ctx = *c.app;
    if (id == "trigger") {
        // The thread can outlive this call, so the hotkey context and the route are captured by
        // value.
        platform::spawn_detached([hotkey = c.hotkey, run = routes.trigger] { run(hotkey); });
    } else if (id == "actions") {
        if (auto opened = open_dashboard_section(ctx, std::string{"installed"}); !opened)
            write_log(ctx.log_ring, fmt::format("tray: open dashboard failed ({})", opened.error()));
    } else if (id == "feedback") {
        open_feedback_window(app);
    } else if (id == "settings") {
        show_settings_in_popover(app, ctx, [hotkey = c.hotkey, run = routes.trigger] { run(hotkey); });
    } else if (id == "diag") {
        open_diagnostics_window(app);
    } else if (id == "update") {
        std::optional<std::string> version;
        {
            std::lock_guard lock{ctx.update_version_mutex};
            // Copied so that the lock is released before a task is spawned. Only its presence
            // matters here; the route is not given the version.
            version = ctx.update_version;
        }
        auto task = version ? routes.install_update : routes.check_update;
        app.tasks().spawn([account = c.account, task] { task(account); });
    } else if (id == "killhook") {
        kill_hook_debug_command(c.hotkey);
    }
}

void on_tray_menu_event(const CommandContext& c, const std::string& item_id) {
    handle_tray_event(c, item_id, default_tray_routes());
}

}  // namespace korvana
