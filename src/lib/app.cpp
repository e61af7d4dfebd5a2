/*
 * Builds the spec that the shell runs and, in its setup hook, brings up the process state in a
 * fixed order. Directory, device id, settings and log come first, then the shared context is
 * filled and managed, and the background work, tray and hotkey threads start after that because
 * they depend on it. Commands enter through the invoke handler, which turns them away until setup
 * has succeeded. Trouble with the data directory or the device id file does not stop startup,
 * while a failing tray menu or tray ends setup with an error.
 */
#include "lib/app.h"

#include <fmt/format.h>

#include "build_info.h"
#include "lib/app_ctx.h"
#include "lib/dispatcher.h"
#include "lib/entry_points.h"
#include "lib/process_start.h"
#include "lib/settings_store.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "token/session_token.h"

namespace korvana {

// Accepts 1 to 64 bytes of visible ASCII, so a blank, a control character or any byte of a
// multi-byte UTF-8 character refuses the whole id. A 36-character UUID passes.
bool is_acceptable_device_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7E) return false;
    return true;
}

// A file holding "abc" and a line feed yields abc and is left as it is. A missing file, or one
// holding "a b", leads to a new UUID that replaces the content.
std::string read_or_create_device_id(const std::filesystem::path& data_dir) {
    auto path = data_dir / "device_id";
    if (auto text = platform::read_file(path); text && is_valid_utf8(*text)) {
        auto trimmed = trim_unicode_whitespace(*text);
        if (is_acceptable_device_id(trimmed)) return std::string{trimmed};
    }
    std::string id = new_uuid_v4();
    (void)platform::write_file_atomic(path, id);
    // Returned even when the write failed; the id then lasts for this process, and the next start
    // creates another.
    return id;
}

void on_second_instance(shell::Shell&, std::vector<std::string>, std::string) {}

// Must start after set_session_token_cache, so that the read finds the cache in place. Its result
// is dropped.
void token_warmup_thread() { (void)read_session_token(); }

// env.credentials is dereferenced unconditionally and must not be null; env.folders is needed only
// when the shell yields no data directory.
Result<void> setup_app(shell::Shell& app, const AppEnvironment& env) {
    // By default SIGPIPE ends the process when it writes to a closed pipe or socket; ignored, the
    // write returns an error instead.
    platform::ignore_sigpipe();

    // 1. Data directory, created privately; a failure shows later as writes that fail quietly.
    auto resolved = app.app_data_dir();
    std::filesystem::path data_dir = resolved ? *resolved : env.folders->private_fallback_dir();
    (void)platform::create_private_directories(data_dir);

    // 2. Device id.
    std::string device_id = read_or_create_device_id(data_dir);

    // 3. Settings.
    auto settings_path = data_dir / "settings.json";
    Settings settings = load_settings(settings_path);
    // Copied out now because settings is moved into the context before apply_autostart runs.
    bool autostart = settings.autostart;

    // 5, 6. Log file and ring.
    if (auto log_dir = app.app_log_dir()) init_log_file(*log_dir);
    auto log_ring = new_log_ring();

    // 8-10. The first lines of the process.
    set_process_start(std::chrono::system_clock::now());
    write_log(log_ring, fmt::format("starting Korvana {} on {} (build {} @ {})", build::version, build::os_name,
                                    build::build_id, build::build_epoch));
    write_log(log_ring, fmt::format("backend {}", env.backend_url));

    // 4, 7, 11. AppCtx; the flags start false, the counter at 0.
    auto ctx = std::make_shared<AppCtx>();
    ctx->backend_url = env.backend_url;
    ctx->device_id = std::move(device_id);
    ctx->api_key = env.api_key;
    ctx->settings_path = settings_path;
    ctx->data_dir = data_dir;
    ctx->app_identifier = env.app_identifier;
    ctx->credentials = env.credentials;
    ctx->web_origin = env.web_origin;
    ctx->opener = env.opener;
    ctx->log_ring = log_ring;
    ctx->settings = std::move(settings);
    SharedFlag popover_open = ctx->popover_open;
    SharedFlag hotkey_ok = ctx->hotkey_ok;

    // The session token's cache for this process, over the same store and service.
    set_session_token_cache(std::make_shared<TokenCache>(*env.credentials, env.app_identifier));

    // 12. From here commands and tasks reach the shared state.
    app.manage(ctx);

    // 13. Token warm-up.
    platform::spawn_detached(token_warmup_thread);

    // 14. Settings synchronisation, not awaited.
    shell::Shell* handle = &app;
    // The task can outlive this function, so it captures the pointer by value; the shell itself
    // must outlive the task.
    app.tasks().spawn([handle] { sync_settings_with_account(*handle); });

    // 15. Launch at login as the settings say.
    apply_autostart(app, autostart, log_ring);

    // 16. Tray.
    auto menu = TRY(build_tray_menu(app, false));
    shell::TraySpec tray;
    tray.id = "main";
    tray.tooltip = "Korvana";
    tray.menu = std::move(menu);
    tray.menu_on_left_click = true;
    tray.icon = app.default_window_icon();
    tray.on_menu_event = [handle](const std::string& item_id) { on_tray_menu_event(*handle, item_id); };
    TRY(app.create_tray(std::move(tray)));

    // 17. Hotkey threads.
    if (env.start_hotkey) start_hotkey_threads(app, popover_open, hotkey_ok, log_ring);

    // 18. Update check loop, not awaited.
    app.tasks().spawn([handle] { update_check_loop(*handle); });
    return {};
}

// start_hotkey is not assigned here, so it keeps the default that AppEnvironment gives it.
AppEnvironment default_app_environment() {
    AppEnvironment env;
    env.app_identifier = build::app_identifier;
    env.backend_url = build::backend_url;
    env.api_key = build::client_key;
    env.credentials = &platform::secret_service_store();
    env.folders = &platform::xdg_known_folders();
    env.web_origin = build::web_origin;
    env.opener = &platform::gio_url_opener();
    return env;
}

// Both lambdas share one heap slot for the shell pointer, since they run after this function has
// returned.
shell::AppSpec make_app_spec(AppEnvironment env) {
    // The dispatcher needs the shell, which the AppSpec meets first in setup.
    auto shell_ptr = std::make_shared<shell::Shell*>(nullptr);
    shell::AppSpec spec;
    spec.on_second_instance = on_second_instance;
    spec.autostart_args = {};
    spec.invoke_handler = [shell_ptr](shell::Invoke& call) {
        // The slot is null before and during setup, and stays null if setup fails.
        if (*shell_ptr == nullptr) {
            call.resolver.reject("Korvana is still starting");
            return true;
        }
        return handle_invoke(**shell_ptr, call);
    };
    spec.setup = [shell_ptr, env = std::move(env)](shell::Shell& app) {
        auto r = setup_app(app, env);
        // Filled only on success, so a command never reaches the dispatcher with a half-built
        // context.
        if (r) *shell_ptr = &app;
        return r;
    };
    return spec;
}

shell::AppSpec make_app_spec() { return make_app_spec(default_app_environment()); }

}  // namespace korvana
