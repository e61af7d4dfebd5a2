#pragma once
// What start-up, the settings store and the tray start in other modules: settings synchronisation,
// the tray menu and its handler, the hotkey threads and the updater's tasks. Those not in this build
// yet are defined in entry_points_pending.cpp to do nothing, and each module replaces its
// definitions when it lands.
#include <memory>
#include <string>

#include "lib/app_ctx.h"
#include "shell/shell.h"

namespace korvana {

// Background task; the handle outlives it.
void sync_settings_with_account(shell::Shell& app);
// Background task that never ends once present.
void update_check_loop(shell::Shell& app);
// Background tasks the tray's update entry starts: one check, or the install of the known version.
void check_update_from_tray(shell::Shell& app);
void install_update(shell::Shell& app);
Result<shell::TrayMenu> build_tray_menu(shell::Shell& app, bool tester);
void on_tray_menu_event(shell::Shell& app, const std::string& item_id);
void start_hotkey_threads(shell::Shell& app, SharedFlag popover_open, SharedFlag hotkey_ok,
                          std::shared_ptr<LogRing> log_ring);

}  // namespace korvana
