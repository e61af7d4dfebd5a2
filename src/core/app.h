#pragma once
// The application as the shell runs it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/app_ctx.h"
#include "core/command_context.h"
#include "core/commands/dispatcher.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/known_folders.h"
#include "platform/url_opener.h"
#include "shell/shell.h"

namespace korvana {

struct UpdaterEnvironment;

// The single-instance callback, the command dispatcher and the setup hook, ready for the shell.
shell::AppSpec make_app_spec();

// What start-up takes from outside: the build's settings and the OS seams. Tests give their own.
struct AppEnvironment {
    std::string app_identifier;
    std::string backend_url;  // no trailing slash
    std::string api_key;
    platform::CredentialStore* credentials = nullptr;  // outlives the process's AppCtx
    const platform::KnownFolders* folders = nullptr;   // for the private fallback directory
    // Tests over a headless shell leave the desktop's keyboard and clipboard alone.
    bool start_hotkey = true;
    // Start-up checks of the session's services, each answering why one is missing; unset ones are
    // not made. Run off the main thread.
    std::function<Result<void>()> check_session_bus;
    std::function<Result<void>()> check_secret_service;
    std::string web_origin;                     // the product's web site, no trailing slash
    platform::UrlOpener* opener = nullptr;      // outlives the process's AppCtx
    // The self-updater's configuration and seams; none: no update check or install in this shell
    // (tests over the headless shell that do not exercise it).
    std::shared_ptr<UpdaterEnvironment> updater;
    // Client steps may fetch from loopback addresses; read once from the environment at start.
    bool allow_loopback_fetch = false;
    // What background retries wait on (the receipts held after a failed write); outlives the process's AppCtx.
    platform::Clock* clock = &platform::system_clock();
};

// The build-time settings with the Secret Service and the XDG folders.
AppEnvironment default_app_environment();

// What the application's start built: the dispatcher, which holds the command context. Empty until
// the start has run (page calls are then answered "Korvana is still starting"); main thread.
struct StartedApp {
    std::unique_ptr<Dispatcher> dispatcher;
};
// The shell's description of the application over `env`: its start fills `started`, which its
// handlers read.
shell::AppSpec make_app_spec(AppEnvironment env, std::shared_ptr<StartedApp> started);

// The setup hook: main thread, once, before any page call. Answers the context it built for the page
// commands and the tray, for the life of the process.
Result<std::shared_ptr<const CommandContext>> setup_app(shell::Shell& app, const AppEnvironment& env);

// A second launch hands over its arguments and working directory; they are dropped.
void on_second_instance(shell::Shell& app, std::vector<std::string> args, std::string cwd);

// Reads the session token once so the cache is warm before the first trigger.
void token_warmup_thread();

// The stored device id, trimmed, when it can travel in an HTTP header as it stands (ASCII without
// control characters other than the tab; blanks and any length are kept); otherwise a new UUID,
// written to the file. A failed write leaves its reason in `not_kept` (when given) and the new id is
// used all the same.
std::string read_or_create_device_id(const std::filesystem::path& data_dir,
                                     std::optional<std::string>* not_kept = nullptr);
bool is_acceptable_device_id(std::string_view id);

}  // namespace korvana
