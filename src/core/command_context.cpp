#include "core/command_context.h"

#include "account/fault_report/fault_report_hook.h"
#include "core/base/client_secrets.h"
#include "core/token/session_token.h"

namespace korvana {

RuntimeContext runtime_context(const std::shared_ptr<AppCtx>& app) {
    RuntimeContext r;
    r.backend_url = app->backend_url;
    r.api_key = app->api_key;
    r.device_id = app->device_id;
    r.data_dir = app->data_dir;
    r.allow_loopback_fetch = app->allow_loopback_fetch;
    r.run_generation = app->run_generation;
    r.log_ring = app->log_ring;
    r.read_session_token = [] { return read_session_token(); };
    r.read_prefer_local = [app] {
        std::lock_guard lock{app->settings_mutex};
        return app->settings.prefer_local;
    };
    if (app->credentials) {
        const ClientSecrets store{*app};
        r.secrets.has_client_secret = [store](std::string_view host, std::string_view name) {
            return store.has_client_secret(host, name);
        };
        r.secrets.client_secrets_for_host = [store](std::string_view host) {
            return store.client_secrets_for_host(host);
        };
    }
    return r;
}

HotkeyContext hotkey_context(shell::Shell& shell, const std::shared_ptr<AppCtx>& app) {
    HotkeyContext h;
    h.shell = &shell;
    h.log_ring = app->log_ring;
    h.device_id = app->device_id;
    h.backend_url = app->backend_url;
    h.api_key = app->api_key;
    h.popover_open = app->popover_open;
    h.hotkey_ok = app->hotkey_ok;
    // AppCtx's own flags, shared with it: the hotkey reads what a sign-in and an install write.
    h.auth_in_progress = SharedFlag{app, &app->auth_in_progress};
    h.install_in_flight = SharedFlag{app, &app->install_in_flight};
    h.remember_paste_target = [app](PasteTarget target) {
        std::lock_guard lock{app->paste_target_mutex};
        app->paste_target = static_cast<std::int64_t>(target.window);
        app->paste_target_followed_pointer = target.followed_pointer;
    };
    h.paste_target = [app] {
        std::lock_guard lock{app->paste_target_mutex};
        return PasteTarget{static_cast<platform::WindowId>(app->paste_target), app->paste_target_followed_pointer};
    };
    h.read_settings = [app] {
        std::lock_guard lock{app->settings_mutex};
        return hotkey::TriggerSettings{app->settings.theme, app->settings.app_lang, app->settings.action_config,
                                       app->settings.prefer_local};
    };
    h.read_update_version = [app] {
        std::lock_guard lock{app->update_version_mutex};
        return app->update_version;
    };
    h.read_token = [] { return read_session_token(); };
    const WatchdogContext watchdog{app->backend_url, app->log_ring, &shell.tasks()};
    h.report_fault = [watchdog](hotkey::FaultReason reason) { queue_hotkey_fault_report(watchdog, reason); };
    return h;
}

AccountContext account_context(shell::Shell& shell, const std::shared_ptr<AppCtx>& app,
                               std::shared_ptr<UpdaterEnvironment> updater) {
    return AccountContext{&shell, app, std::move(updater)};
}

}  // namespace korvana
