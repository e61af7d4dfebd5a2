/*
 * Keeps the settings in memory and on disk in step by saving first and assigning only on success,
 * under one mutex, and switches launch at login.
 */
#include "core/settings_store.h"

#include <fmt/format.h>

namespace korvana {

Result<void> commit_settings(AppCtx& ctx, Settings next) {
    std::lock_guard lock{ctx.settings_mutex};
    auto saved = save_settings_locked(ctx, next);
    if (saved) ctx.settings = std::move(next);
    return saved;
}

// `change` runs with the mutex held, so other readers and writers wait until it returns.
Result<bool> modify_settings(AppCtx& ctx, const std::function<bool(Settings&)>& change) {
    std::lock_guard lock{ctx.settings_mutex};
    Settings copy = ctx.settings;
    if (!change(copy)) return false;
    if (auto saved = save_settings_locked(ctx, copy); !saved) return std::unexpected(saved.error());
    ctx.settings = std::move(copy);
    return true;
}

Settings current_settings(AppCtx& ctx) {
    std::lock_guard lock{ctx.settings_mutex};
    return ctx.settings;
}

AutostartOutcome apply_autostart(shell::Shell& app, bool enabled, const std::shared_ptr<LogRing>& log_ring) {
    auto& facility = app.autostart();
    auto r = enabled ? facility.enable() : facility.disable();
    if (r) {
        write_log(log_ring, fmt::format("autostart: {}", enabled ? "enabled" : "disabled"));
        return {enabled, std::nullopt};
    }
    write_log(log_ring, fmt::format("autostart: {} failed: {}", enabled ? "enable" : "disable", r.error().message));
    auto state = facility.is_enabled();
    // Enabling fails and the state cannot be read: `!enabled` answers false, not there.
    return {state ? *state : !enabled, r.error().message};
}

}  // namespace korvana
