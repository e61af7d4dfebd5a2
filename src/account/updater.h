#pragma once
// The self-updater: the periodic and tray checks with their announcement in the tray, and the
// verified install that replaces the program file, starts the new one and ends this process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "account/release_manifest.h"
#include "core/base/app_ctx.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "shell/shell.h"

namespace korvana {

// The last steps of an install, a seam so tests see them without replacing their own program.
class Installer {
public:
    virtual ~Installer() = default;
    // Makes the verified file `staged` (open read-write as `fd`) the program at `target`: mode 0755,
    // its data on disk, renamed over the target, the directory entry on disk.
    virtual Result<void> replace(int fd, const std::filesystem::path& staged, const std::filesystem::path& target) = 0;
    // Starts `target` with `args` in a session of its own, standard streams on /dev/null.
    virtual Result<void> relaunch(const std::filesystem::path& target, const std::vector<std::string>& args) = 0;
};

class ProcessExit {
public:
    virtual ~ProcessExit() = default;
    // The real one ends the process at once (no exit handler runs) and never returns.
    virtual void exit_now(int code) = 0;
};

Installer& system_installer();
ProcessExit& system_process_exit();

// What the updater is built from: the built-in configuration and the seams.
struct UpdaterEnvironment {
    std::string endpoint;         // the release document's URL
    std::string pubkey;           // base64 of the minisign public-key file
    std::string running_version;  // compared with the release's
    // The program file captured at start; empty: the one recorded by set_executable_path.
    std::filesystem::path executable;
    platform::Clock* clock = nullptr;  // the loop's sleeps and the download's silence
    Installer* installer = nullptr;
    ProcessExit* process_exit = nullptr;
    std::chrono::milliseconds request_timeout{30'000};  // the release document, whole
    std::chrono::milliseconds stall_limit{30'000};      // the package: to connect, then between bytes
    std::chrono::milliseconds install_limit{900'000};   // the whole install
    std::uint64_t max_package = 256ull * 1024 * 1024;
    std::chrono::seconds first_check{30};
    std::chrono::seconds check_interval{900};
};

// The build's own: the web origin's release document, the built-in key, the real clock and seams.
UpdaterEnvironment default_updater_environment();

enum class UpdateCheckKind { available, up_to_date, failed };
struct UpdateCheckOutcome {
    UpdateCheckKind kind = UpdateCheckKind::failed;
    std::string version;  // for available
};

// One check with its one log line.
UpdateCheckOutcome check_for_update(const AccountContext& account);
// The loop itself, on the calling thread: 30 s, then a check every 900 s after the last ended.
void run_update_check_loop(const AccountContext& account);
void show_update_available(const AccountContext& account, const std::string& version);
void reset_update_label(const AccountContext& account);
// The check of the tray entry, on the calling thread.
void run_tray_update_check(const AccountContext& account);
// The install on the calling thread: one at a time, bounded by install_limit.
void run_install_update(const AccountContext& account);
// The download, verification and install proper; returns only when nothing was installed.
// `cancel` stops it before anything irreversible.
void download_and_install_update(const AccountContext& account, const std::atomic<bool>& cancel);

// The entry points, each a background task on the blocking pool: the loop that never ends once
// started (nothing without an updater environment), and what the tray's update entry starts: one
// check, or the install of the known version.
void update_check_loop(const AccountContext& account);
void check_update_from_tray(const AccountContext& account);
void install_update(const AccountContext& account);

// start_update_from_popover's body: hides the popover, then starts the install.
void start_update_from_popover_command(const AccountContext& account);

// The tray's update entry, as the updater relabels it.
inline constexpr const char* update_label_check = "Check for updates\u2026";
// "Install update v{} (restarts Korvana)".
std::string update_label_install(std::string_view version);

// https, or http to a loopback host (the dev service).
bool is_update_url_allowed(std::string_view url);

// The trusted comment a release must carry: the manifest is unsigned, so a signature of an older
// release must not pass for a newer version.
std::string expected_trusted_comment(std::string_view version);

// `--after-update=<pid>` among the arguments, else none.
std::optional<int> after_update_pid(int argc, char** argv);
// Waits until the process is gone, at most `limit`; false when it still runs.
bool wait_for_process_exit(int pid, std::chrono::milliseconds limit);

}  // namespace korvana
