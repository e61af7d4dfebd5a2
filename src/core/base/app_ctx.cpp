#include "core/base/app_ctx.h"

#include <fmt/format.h>

#include "platform/files.h"

namespace korvana {

// A file that did not load at start may be the user's only copy of their settings: it is kept aside
// under a name of its own before the first save replaces it, and the save waits until it is.
Result<void> save_settings_locked(AppCtx& ctx, const Settings& s) {
    const std::string name = ctx.settings_path.filename().string();
    if (ctx.settings_load_failure) {
        auto kept = platform::keep_damaged_aside(ctx.settings_path);
        if (!kept && kept.error().code != ErrorCode::not_found) {
            write_log(ctx.log_ring, fmt::format("settings: {} could not be read ({}) nor kept aside ({}); not saved", name,
                                                *ctx.settings_load_failure, kept.error().message));
            return make_error(ErrorCode::unavailable, "cannot keep " + ctx.settings_path.string() + " aside");
        }
        if (kept)
            write_log(ctx.log_ring, fmt::format("settings: {} could not be read ({}); kept as {}", name,
                                                *ctx.settings_load_failure, kept->filename().string()));
        ctx.settings_load_failure.reset();
    }
    auto saved = save_settings(ctx.settings_path, s);
    if (!saved) write_log(ctx.log_ring, fmt::format("settings: {} could not be written ({})", name, saved.error().message));
    return saved;
}

}  // namespace korvana
