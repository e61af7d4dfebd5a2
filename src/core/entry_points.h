#pragma once
// What start-up, the settings store and the tray start: the tray menu and its handler (defined in the
// core), and from account and upkeep the settings synchronisation and the updater's tasks (declared
// with their modules).
#include <memory>
#include <string>

#include "account/sync/settings_sync.h"
#include "account/updater.h"
#include "core/base/app_ctx.h"
#include "core/command_context.h"
#include "shell/shell.h"

namespace korvana {

Result<shell::TrayMenu> build_tray_menu(shell::Shell& app, AppCtx& ctx, bool tester);
void on_tray_menu_event(const CommandContext& c, const std::string& item_id);

}  // namespace korvana
