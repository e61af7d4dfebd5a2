#pragma once
// What the page commands and the tray's entries work with, built once by start-up (setup_app) from what
// it opened. The dispatcher holds it and hands it to each command, and the tray's handler holds it too:
// nothing looks it up.
#include <memory>

#include "core/base/app_ctx.h"
#include "shell/shell.h"

namespace korvana {

struct CommandContext {
    shell::Shell* shell = nullptr;  // windows, tray, events and the task runtime; outlives every command
    std::shared_ptr<AppCtx> app;    // the shared state
};

}  // namespace korvana
