// The burst overlay's page commands over the windows of the core.
#include "core/commands/commands.h"
#include "core/windows.h"
#include "platform/tasks.h"

namespace korvana::commands {

CommandResult burst(shell::Shell& app, AppCtx& ctx, double cx, double cy, const std::string& c1,
                    const std::string& c2) {
    BurstDeps deps{platform::system_clock(), platform::spawn_detached, ctx.log_ring};
    korvana::burst(app, deps, cx, cy, c1, c2);
    return nullptr;
}

CommandResult close_burst(shell::Shell& app) {
    // The call comes from the burst page itself: its view must outlive the answer, so the close
    // runs on the main loop after this handler has returned.
    shell::Shell* handle = &app;
    app.run_on_main([handle] { close_burst_window(*handle); });
    return nullptr;
}

}  // namespace korvana::commands
