#pragma once
// The tray icon's menu: its entries, the tester switch and what each entry does.
#include <functional>
#include <string>

#include "core/base/app_ctx.h"
#include "core/command_context.h"
#include "shell/shell.h"

namespace korvana {

// Where the entries lead outside this module; tests give recording ones.
struct TrayRoutes {
    std::function<void(const AccountContext&)> check_update;   // background task body
    std::function<void(const AccountContext&)> install_update; // background task body
    std::function<void(const HotkeyContext&)> trigger;         // body of a detached thread
};
// The updater's tasks and the manual trigger.
TrayRoutes default_tray_routes();

// What on_tray_menu_event does, with the routes given. Main thread.
void handle_tray_event(const CommandContext& c, const std::string& item_id, const TrayRoutes& routes);

// set_tester_mode's body: main thread.
void set_tester_mode_on(shell::Shell& app, AppCtx& ctx, bool is_tester);

}  // namespace korvana
