#include "core/app.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>

#include "account/updater.h"
#include "build_info.h"
#include "core/base/app_ctx.h"
#include "core/base/process_start.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/commands/dispatcher.h"
#include "core/entry_points.h"
#include "core/settings_store.h"
#include "core/token/session_token.h"
#include "platform/files.h"
#include "platform/session_services.h"
#include "platform/tasks.h"
#include "runtime/artifact_cache.h"
#include "runtime/local_step.h"
#include "runtime/receipts_store.h"

namespace korvana {

bool is_acceptable_device_id(std::string_view id) {
    if (id.empty()) return false;
    // A header value carries no control character but the tab; and a page's request sends only
    // Latin-1 header text, as other bytes than ours, so the id stays within ASCII.
    for (unsigned char c : id)
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    return true;
}

std::string read_or_create_device_id(const std::filesystem::path& data_dir, std::optional<std::string>* not_kept) {
    auto path = data_dir / "device_id";
    if (auto text = platform::read_file(path); text && is_valid_utf8(*text)) {
        auto trimmed = trim_unicode_whitespace(*text);
        if (is_acceptable_device_id(trimmed)) return std::string{trimmed};
    }
    std::string id = new_uuid_v4();
    if (auto written = platform::write_file_atomic(path, id); !written && not_kept) *not_kept = written.error().message;
    return id;
}

namespace {

// Why nothing can be saved in the data directory, or none.
std::optional<std::string> data_dir_problem(const std::filesystem::path& dir, const Result<void>& created) {
    if (!created) return created.error().message;
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    return std::nullopt;
}

// What interrupted atomic writes of our own files left in the data directory and its file cache;
// answers how many went. Only names our writers use are looked at, before anything writes there.
std::size_t remove_interrupted_writes(const std::filesystem::path& data_dir) {
    auto own = [](std::string_view name) {
        return name == "settings.json" || name == "receipts.json" || name == "device_id";
    };
    auto cached_module = [](std::string_view name) {
        return name.ends_with(".wasm") && is_hex_name(name.substr(0, name.size() - 5));
    };
    return platform::remove_atomic_write_leftovers(data_dir, own) +
           platform::remove_atomic_write_leftovers(data_dir / "artifacts", cached_module);
}

// The session's services, checked once off the main thread; each missing one is said once.
void check_session_services(const AppEnvironment& env, const std::shared_ptr<LogRing>& log_ring) {
    if (env.check_session_bus) {
        if (auto bus = env.check_session_bus(); !bus) {
            write_log(log_ring, fmt::format("dbus: no session bus ({}); nothing can be signed in or stored and no tray "
                                            "icon is shown", bus.error().message));
            return;
        }
    }
    if (env.check_secret_service) {
        if (auto secrets = env.check_secret_service(); !secrets)
            write_log(log_ring, fmt::format("keyring: no Secret Service ({}); nothing can be signed in or stored",
                                            secrets.error().message));
    }
}

}  // namespace

void on_second_instance(shell::Shell&, std::vector<std::string>, std::string) {}

void token_warmup_thread() { (void)read_session_token(); }

Result<std::shared_ptr<const CommandContext>> setup_app(shell::Shell& app, const AppEnvironment& env) {
    platform::ignore_sigpipe();

    // The data directory, created private; a failure is logged once the log is open.
    auto resolved = app.app_data_dir();
    std::filesystem::path data_dir = resolved ? *resolved : env.folders->private_fallback_dir();
    std::optional<std::string> data_problem =
        data_dir_problem(data_dir, platform::create_private_directories(data_dir));
    const std::size_t leftovers = remove_interrupted_writes(data_dir);

    // The device id, read from the data directory or made there.
    std::optional<std::string> id_not_kept;
    std::string device_id = read_or_create_device_id(data_dir, &id_not_kept);

    // The stored settings, with the reason when the file could not be read.
    auto settings_path = data_dir / "settings.json";
    LoadedSettings loaded = load_settings_file(settings_path);
    Settings settings = std::move(loaded.settings);
    bool autostart = settings.autostart;

    // The log file and the in-memory ring. Without a file the lines still reach standard error and the ring.
    std::optional<std::string> log_problem;
    if (auto log_dir = app.app_log_dir()) {
        if (auto opened = init_log_file(*log_dir); !opened)
            log_problem = fmt::format("log: no log file in {} ({}); lines go to standard error only",
                                      log_dir->string(), opened.error().message);
    } else {
        log_problem = fmt::format("log: no log directory ({}); lines go to standard error only", log_dir.error().message);
    }
    auto log_ring = new_log_ring();

    // The process start time and the first lines of the log: version, build and service.
    set_process_start(std::chrono::system_clock::now());
    write_log(log_ring, fmt::format("starting Korvana {} on {} (build {} @ {})", build::version, build::os_name,
                                    build::build_id, build::build_epoch));
    write_log(log_ring, fmt::format("backend {}", env.backend_url));
    // What start-up found missing, after the first lines.
    if (log_problem) write_log(log_ring, *log_problem);
    if (data_problem || id_not_kept)
        write_log(log_ring, fmt::format("storage: data directory {} is not writable ({}); {}", data_dir.string(),
                                        data_problem ? *data_problem : *id_not_kept,
                                        id_not_kept ? "the device id is not kept" : "settings are not kept"));
    if (leftovers > 0)
        write_log(log_ring, fmt::format("storage: removed {} unfinished files of interrupted writes", leftovers));

    // The shared state: what start-up found, the flags false, the counter at 0.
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
    ctx->allow_loopback_fetch = env.allow_loopback_fetch;
    if (env.allow_loopback_fetch)
        write_log(log_ring, fmt::format("fetch: {}=1, so client steps may fetch from loopback addresses "
                                        "(for development only)", allow_loopback_fetch_variable));
    ctx->log_ring = log_ring;
    ctx->settings = std::move(settings);
    ctx->settings_load_failure = std::move(loaded.failure);

    // The session token's cache for this process, over the same store and service.
    set_session_token_cache(std::make_shared<TokenCache>(*env.credentials, env.app_identifier));

    // Each module's context over the shared state; the dispatcher and the tray hold them all.
    auto context = std::make_shared<CommandContext>();
    context->shell = &app;
    context->app = ctx;
    context->runtime = runtime_context(ctx);
    // Receipts held after a failed write go to receipts.json as soon as a write succeeds: on a timer
    // while any are held, and at the tray's Quit, so that a quit after space returned loses none.
    const LogSink receipts_log = [log_ring](std::string_view message) { write_log(log_ring, message); };
    auto receipts_retry = std::make_shared<HeldReceiptsRetry>(receipts_path(context->runtime), app.tasks(),
                                                              *env.clock, receipts_log);
    context->runtime.receipts_held = [receipts_retry] { receipts_retry->arm(); };
    context->hotkey = hotkey_context(app, ctx);
    context->account = account_context(app, ctx, env.updater);

    // Reads the session token once off the main thread; beside it, the check of the session's services.
    platform::spawn_detached(token_warmup_thread);
    if (env.check_session_bus || env.check_secret_service)
        platform::spawn_detached([env, log_ring] { check_session_services(env, log_ring); });

    // Settings synchronisation with the account, not awaited.
    app.tasks().spawn([sync = sync_context(context->account)] { sync_settings_with_account(sync); });

    // Launch at login as the settings say; a failure is logged, the user's choice stays stored.
    (void)apply_autostart(app, autostart, log_ring);

    // The tray icon and its menu.
    auto menu = TRY(build_tray_menu(app, *ctx, false));
    shell::TraySpec tray;
    tray.id = "main";
    tray.tooltip = "Korvana";
    tray.menu = std::move(menu);
    tray.menu_on_left_click = true;
    tray.icon = app.default_window_icon();
    tray.on_menu_event = [context](const std::string& item_id) { on_tray_menu_event(*context, item_id); };
    tray.on_no_host = [log_ring] { write_log(log_ring, "tray: no StatusNotifier host; no tray icon is shown"); };
    tray.on_quit = [receipts_retry, receipts_log] { (void)write_held_receipts_at(receipts_retry->path(), receipts_log); };
    TRY(app.create_tray(std::move(tray)));

    // The hotkey's hook, watchdog and consumer threads.
    if (env.start_hotkey) start_hotkey_threads(context->hotkey);

    // The update check loop, not awaited.
    app.tasks().spawn([account = context->account] { update_check_loop(account); });
    return context;
}

AppEnvironment default_app_environment() {
    AppEnvironment env;
    env.app_identifier = build::app_identifier;
    env.backend_url = build::backend_url;
    env.api_key = build::client_key;
    env.credentials = &platform::secret_service_store();
    env.folders = &platform::xdg_known_folders();
    env.check_session_bus = platform::check_session_bus;
    env.check_secret_service = platform::check_secret_service;
    env.web_origin = build::web_origin;
    env.opener = &platform::gio_url_opener();
    env.allow_loopback_fetch = loopback_fetch_switch_on();
    env.updater = std::make_shared<UpdaterEnvironment>(default_updater_environment());
    return env;
}

shell::AppSpec make_app_spec(AppEnvironment env, std::shared_ptr<StartedApp> started) {
    shell::AppSpec spec;
    spec.on_second_instance = on_second_instance;
    // A delivered hand-over logs nothing; one that is dropped is said, so a broken launcher shows.
    spec.on_handover_dropped = [started](shell::Shell&, const std::string& why) {
        auto ring = started->dispatcher ? started->dispatcher->context().app->log_ring : nullptr;
        write_log(ring, fmt::format("shell: dropped a hand-over from a second launch ({})", why));
    };
    spec.autostart_args = {};
    spec.invoke_handler = [started](shell::Invoke& call) {
        if (!started->dispatcher) {
            call.resolver.reject("Korvana is still starting");
            return true;
        }
        return started->dispatcher->handle(call);
    };
    spec.setup = [started, env = std::move(env)](shell::Shell& app) -> Result<void> {
        auto context = TRY(setup_app(app, env));
        started->dispatcher = std::make_unique<Dispatcher>(std::move(context));
        return {};
    };
    return spec;
}

shell::AppSpec make_app_spec() {
    return make_app_spec(default_app_environment(), std::make_shared<StartedApp>());
}

}  // namespace korvana
