#include "core/settings_store.h"

#include <fmt/format.h>

namespace korvana {

namespace {

// Under settings_mutex. A file that did not load at start may be the user's only copy of their
// settings: it is renamed aside before the first save replaces it, and the save waits until it is.
Result<void> save_locked(AppCtx& ctx, const Settings& s) {
    const std::string name = ctx.settings_path.filename().string();
    if (ctx.settings_load_failure) {
        auto bad = ctx.settings_path;
        bad += ".bad";
        std::error_code ec;
        std::filesystem::rename(ctx.settings_path, bad, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            write_log(ctx.log_ring, fmt::format("settings: {} could not be read ({}) nor kept aside ({}); not saved", name,
                                                *ctx.settings_load_failure, ec.message()));
            return make_error(ErrorCode::unavailable, "cannot keep " + ctx.settings_path.string() + " aside");
        }
        if (!ec)
            write_log(ctx.log_ring, fmt::format("settings: {} could not be read ({}); kept as {}", name,
                                                *ctx.settings_load_failure, bad.filename().string()));
        ctx.settings_load_failure.reset();
    }
    auto saved = save_settings(ctx.settings_path, s);
    if (!saved) write_log(ctx.log_ring, fmt::format("settings: {} could not be written ({})", name, saved.error().message));
    return saved;
}

}  // namespace

Result<void> commit_settings(AppCtx& ctx, Settings next) {
    std::lock_guard lock{ctx.settings_mutex};
    auto saved = save_locked(ctx, next);
    ctx.settings = std::move(next);
    return saved;
}

Result<bool> modify_settings(AppCtx& ctx, const std::function<bool(Settings&)>& change) {
    std::lock_guard lock{ctx.settings_mutex};
    Settings copy = ctx.settings;
    if (!change(copy)) return false;
    auto saved = save_locked(ctx, copy);
    ctx.settings = std::move(copy);
    if (!saved) return std::unexpected(saved.error());
    return true;
}

Settings current_settings(AppCtx& ctx) {
    std::lock_guard lock{ctx.settings_mutex};
    return ctx.settings;
}

void apply_autostart(shell::Shell& app, bool enabled, const std::shared_ptr<LogRing>& log_ring) {
    auto& facility = app.autostart();
    auto r = enabled ? facility.enable() : facility.disable();
    if (r) write_log(log_ring, fmt::format("autostart: {}", enabled ? "enabled" : "disabled"));
    else write_log(log_ring, fmt::format("autostart: {} failed: {}", enabled ? "enable" : "disable", r.error().message));
}

}  // namespace korvana
