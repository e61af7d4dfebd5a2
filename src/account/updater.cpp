/*
 * Finds a newer release in the endpoint's document, downloads and verifies its package, renames it
 * over the program and relaunches. The background loop and the tray check share check_for_update,
 * which only reports an outcome; an install fetches the document afresh instead of reusing a
 * check's result. It runs on a detached thread that shares an InstallWork with its waiter, and
 * install_in_flight admits one at a time. Its order matters: envelope, download, package
 * signature, replace, relaunch, exit. The new process gets the old one's id in --after-update,
 * which after_update_pid reads and wait_for_process_exit can wait on.
 */
#include "account/updater.h"

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/minisign.h"
#include "build_info.h"
#include "core/base/process_start.h"
#include "hotkey/hide_paths.h"
#include "net/http.h"

extern char** environ;

namespace korvana {

namespace {

using namespace std::chrono_literals;

// Bounds the release document only; the package has its own limit in env.max_package.
constexpr std::size_t max_manifest = 1024 * 1024;

std::string user_agent() { return fmt::format("Korvana/{}", build::version); }

std::string tooltip_available(std::string_view version) {
    return fmt::format("Korvana \u2014 update v{} available", version);
}

// What a check and an install start from: a usable key and endpoint.
struct Checker {
    minisign::PublicKey key;
};

// A null `env` means a build without an updater, so callers dereference it only after this has
// succeeded. The key is parsed here, before any request, so a bad key is reported without touching
// the network.
Result<Checker> make_checker(const UpdaterEnvironment* env) {
    if (env == nullptr) return make_error(ErrorCode::unavailable, "no updater in this build");
    if (env->endpoint.empty()) return make_error(ErrorCode::invalid_argument, "no update endpoint is configured");
    if (!is_update_url_allowed(env->endpoint))
        return make_error(ErrorCode::invalid_argument,
                          fmt::format("the update endpoint {} is neither https nor on loopback", env->endpoint));
    auto key = minisign::parse_public_key(env->pubkey);
    if (!key) return make_error(ErrorCode::invalid_argument, fmt::format("bad update key: {}", key.error().message));
    return Checker{*key};
}

// The release document fetched and read: a newer release, none, or why not.
Result<std::optional<Release>> fetch_release(const UpdaterEnvironment& env, const std::atomic<bool>* cancel) {
    net::Request request;
    request.url = env.endpoint;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent()}};
    request.timeout = env.request_timeout;
    // A plain check passes null and is bounded by request_timeout alone. An install passes its
    // flag, so timing out also stops this request; the flag must outlive the fetch.
    if (cancel) request.cancelled = [cancel] { return cancel->load(); };
    auto response = net::fetch(request, max_manifest);
    if (!response) return std::unexpected(response.error());
    // 204 means there is no release to offer. It has to be handled before the parse below, where
    // an empty body would be reported as not being JSON.
    if (response->status == 204) return std::optional<Release>{};
    if (response->status < 200 || response->status > 299)
        return make_error(ErrorCode::unavailable,
                          fmt::format("no valid release document could be fetched (HTTP {})", response->status));
    auto document = nlohmann::json::parse(response->body, nullptr, false);
    if (document.is_discarded()) return make_error(ErrorCode::invalid_argument, "the release document is not JSON");
    auto manifest = TRY(read_release_manifest(document));
    return newer_release(manifest, env.running_version);
}

// A path set in the environment wins over the system's answer. When neither is known the result is
// empty, which fetch_verify_install turns into an error before it creates a file.
std::filesystem::path program_path(const UpdaterEnvironment& env) {
    if (!env.executable.empty()) return env.executable;
    return executable_path().value_or(std::filesystem::path{});
}

// Always eight hex digits at least, so a draw of 0x2a gives "0000002a". Uniqueness is not promised
// here: the O_EXCL open finds a clash and the caller draws again.
std::string random_suffix() {
    std::random_device rd;
    return fmt::format("{:08x}", rd());
}

// The staged package: a file only this attempt created, removed unless it was installed.
struct Staged {
    int fd = -1;
    std::filesystem::path path;
    // Set once the replace has succeeded. Until then every early return removes the staged file
    // through the destructor.
    bool keep = false;
    ~Staged() {
        if (fd >= 0) ::close(fd);
        if (!path.empty() && !keep) ::unlink(path.c_str());
    }
};

// One write may take only part of the bytes: if 60 of 100 go out, the loop goes on with the other
// 40. An interrupted write that returned -1 wrote nothing, so the same bytes are tried again.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return make_error(ErrorCode::unavailable, fmt::format("cannot write the package: {}", std::strerror(errno)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads at explicit offsets from 0, because the download has left the file position at the end.
// Reaching the end of the file before `size` bytes is an error, so a shortened file never gets as
// far as the signature check. The whole package is held in memory.
Result<std::vector<std::uint8_t>> read_back(int fd, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t at = 0;
    while (at < size) {
        const ssize_t n = ::pread(fd, bytes.data() + at, size - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return make_error(ErrorCode::unavailable, "cannot read the downloaded package back");
        at += static_cast<std::uint64_t>(n);
    }
    return bytes;
}

// Streams the package into `staged`, hashing it as it comes. Bounded by the silence and size limits.
Result<std::array<std::uint8_t, 64>> download(const UpdaterEnvironment& env, const Release& release, int fd,
                                              std::uint64_t& size, const std::atomic<bool>& cancel) {
    net::Request request;
    request.url = release.url;
    request.headers = {{"User-Agent", user_agent()}};
    // The whole-request bound is the install's own; silence is what ends a slow but live transfer.
    request.timeout = env.install_limit;
    platform::Clock& clock = *env.clock;
    // The silence is measured from here, so time spent connecting counts towards stall_limit as
    // well.
    auto last_progress = clock.now();
    bool stalled = false;
    // Two different reasons end the transfer through this one callback. `stalled` keeps them
    // apart, so the code after the transfer can name the silent server instead of reporting a
    // cancellation.
    request.cancelled = [&] {
        if (cancel.load()) return true;
        if (clock.now() - last_progress > env.stall_limit) stalled = true;
        return stalled;
    };
    minisign::Digest digest;
    std::optional<Error> failure;
    net::ResponseHandler handler;
    handler.on_status = [&](long status) {
        // 204 is a success without a body and would leave an empty package, so it is refused along
        // with the non-2xx answers.
        if (status >= 200 && status <= 299 && status != 204) return net::Flow::go_on;
        failure = Error{ErrorCode::unavailable, fmt::format("the package answered HTTP {}", status)};
        return net::Flow::stop;
    };
    handler.on_body = [&](std::string_view chunk) {
        last_progress = clock.now();
        // Tested before the write, so the file never grows past the limit. With a limit of 100 and
        // 90 bytes written, a chunk of 10 is accepted and one of 11 is refused.
        if (size + chunk.size() > env.max_package) {
            failure = Error{ErrorCode::invalid_argument, fmt::format("the package is larger than {} bytes", env.max_package)};
            return net::Flow::stop;
        }
        if (auto written = write_all(fd, chunk); !written) {
            failure = written.error();
            return net::Flow::stop;
        }
        // Hash and size move on only after the chunk is fully written, so both describe what the
        // file holds; read_back relies on that size.
        digest.update(chunk);
        size += chunk.size();
        return net::Flow::go_on;
    };
    auto outcome = net::perform(request, handler);
    if (!outcome) return std::unexpected(outcome.error());
    // A handler that stopped the transfer left its reason here, and it is reported ahead of the
    // transfer's own outcome.
    if (failure) return std::unexpected(*failure);
    if (*outcome == net::Outcome::cancelled) {
        if (stalled)
            return make_error(ErrorCode::unavailable,
                              fmt::format("no data from the package server for {} ms", env.stall_limit.count()));
        return make_error(ErrorCode::unavailable, "cancelled");
    }
    return digest.finish();
}

// Everything of an install after the check: returns only when nothing was installed.
Result<void> fetch_verify_install(const UpdaterEnvironment& env, const Checker& checker, const Release& release,
                                  const std::atomic<bool>& cancel) {
    // The package URL comes from the release document, so it must pass the same rule as the
    // endpoint did.
    if (!is_update_url_allowed(release.url))
        return make_error(ErrorCode::denied, fmt::format("the package URL {} is neither https nor on loopback", release.url));
    auto sig = minisign::parse_signature(release.signature);
    if (!sig) return make_error(ErrorCode::invalid_argument, fmt::format("bad signature: {}", sig.error().message));
    // Done before the download, so a signature that does not fit this version and platform costs
    // no transfer and leaves no file behind.
    TRY(minisign::verify_envelope(checker.key, *sig, expected_trusted_comment(release.version)));

    const std::filesystem::path target = program_path(env);
    if (target.empty()) return make_error(ErrorCode::not_found, "the program's own path is not known");
    const std::filesystem::path dir = target.parent_path();
    Staged staged;
    // Four names at most. Only a name already taken is worth another draw; an error such as a
    // missing permission would just repeat.
    for (int attempt = 0; attempt < 4 && staged.fd < 0; ++attempt) {
        // The staged file sits beside the program because rename cannot cross file systems.
        auto path = dir / fmt::format(".{}.update-{}", target.filename().string(), random_suffix());
        // O_EXCL refuses an existing file or link of that name. The mode stays 0600 until the
        // installer opens it up, so an unverified package is not executable.
        staged.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (staged.fd >= 0) staged.path = path;
        else if (errno != EEXIST) break;
    }
    if (staged.fd < 0)
        return make_error(ErrorCode::denied,
                          fmt::format("cannot write the new version into {}: {}", dir.string(), std::strerror(errno)));

    std::uint64_t size = 0;
    auto digest = TRY(download(env, release, staged.fd, size, cancel));
    // A prehashed signature covers the digest already computed during the download, while the
    // legacy kind covers the package bytes themselves and needs them all again.
    if (sig->prehashed) {
        TRY(minisign::verify_prehashed(checker.key, *sig, digest));
    } else {
        // The bytes that will be installed, read through the same descriptor: the path could be swapped.
        auto bytes = TRY(read_back(staged.fd, size));
        TRY(minisign::verify_legacy(checker.key, *sig, bytes));
    }
    // The last point where a cancellation still counts; nothing below looks at the flag.
    if (cancel.load()) return make_error(ErrorCode::unavailable, "cancelled");
    TRY(env.installer->replace(staged.fd, staged.path, target));
    // From here the file is the new version: stopping before the relaunch would leave no program running.
    staged.keep = true;
    // A file still open for writing cannot be executed (ETXTBSY).
    ::close(staged.fd);
    // Without this the destructor would close the same number again, which another thread may have
    // been given for a different file by then.
    staged.fd = -1;
    // A failure here does not undo the replace: the old process keeps running while the new
    // version waits on disk for the next start.
    if (auto started = env.installer->relaunch(target, {fmt::format("--after-update={}", ::getpid())}); !started)
        return make_error(started.error().code,
                          fmt::format("the new version is in place but did not start: {}", started.error().message));
    env.process_exit->exit_now(0);
    return {};
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

class SystemInstaller final : public Installer {
public:
    // Mode and contents are settled through the descriptor before the rename, so the program's
    // name never leads to a file that cannot be executed or whose data is not yet on disk. Each
    // failure up to and including the rename leaves the old program in place.
    Result<void> replace(int fd, const std::filesystem::path& staged, const std::filesystem::path& target) override {
        auto fail = [](const char* step) {
            return make_error(ErrorCode::unavailable, fmt::format("{}: {}", step, std::strerror(errno)));
        };
        if (::fchmod(fd, 0755) != 0) return fail("fchmod");
        if (::fsync(fd) != 0) return fail("fsync");
        if (::rename(staged.c_str(), target.c_str()) != 0) return fail("rename");
        // The rename itself must survive a power cut, or the old file may come back alone.
        const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // From the rename on the new version is in place, so trouble with syncing the directory is
        // not reported as a failed install.
        if (dir >= 0) {
            (void)::fsync(dir);
            ::close(dir);
        }
        return {};
    }

    // Starts the program in a session of its own with all three standard streams on /dev/null, so
    // it does not depend on the terminal or pipes of the process that is about to exit.
    Result<void> relaunch(const std::filesystem::path& target, const std::vector<std::string>& args) override {
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        for (int stream = 0; stream < 3; ++stream)
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
        std::vector<std::string> argv_text{target.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into argv_text, which must not grow or change from here until the
        // spawn has returned.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, target.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn returns its error number directly, so the text comes from rc and not from
        // errno.
        if (rc != 0) return make_error(ErrorCode::unavailable, fmt::format("posix_spawn: {}", std::strerror(rc)));
        return {};
    }
};

class SystemProcessExit final : public ProcessExit {
public:
    void exit_now(int code) override {
        // _exit runs no destructors or atexit handlers and flushes no stdio buffers, so buffered
        // output is written out first.
        std::fflush(nullptr);
        ::_exit(code);
    }
};

// Lets the detached worker and the waiting install agree on when the work has stopped.
struct InstallWork {
    // Guards `done`. `cancel` is atomic instead because the transfer polls it without taking this
    // lock.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::atomic<bool> cancel{false};
};

// Held as a local by run_install_update, so the flag is cleared on each way out, after the wait
// for the worker.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false); }
};

}  // namespace

// Built on first use and alive until the process ends, so the plain pointers in an
// UpdaterEnvironment stay valid.
Installer& system_installer() {
    static SystemInstaller installer;
    return installer;
}

ProcessExit& system_process_exit() {
    static SystemProcessExit exit;
    return exit;
}

// The executable is not set here, so program_path falls back to the path of the running program.
// Time and size limits keep the defaults of UpdaterEnvironment.
UpdaterEnvironment default_updater_environment() {
    UpdaterEnvironment env;
    env.endpoint = fmt::format("{}/updates/latest.json", build::web_origin);
    env.pubkey = build::updater_pubkey;
    env.running_version = build::version;
    env.clock = &platform::system_clock();
    env.installer = &system_installer();
    env.process_exit = &system_process_exit();
    return env;
}

bool is_update_url_allowed(std::string_view url) {
    if (url.starts_with("https://")) return url.size() > 8;
    if (!url.starts_with("http://")) return false;
    std::string_view rest = url.substr(7);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (rest.find('@') != std::string_view::npos) return false;  // user info could hide the real host
    std::string_view host = rest;
    if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    return is_loopback_host(host);
}

// For version 1.4.0 this is "korvana 1.4.0 " followed by update_platform. Signing has to use
// exactly this form, or each install fails at the envelope check.
std::string expected_trusted_comment(std::string_view version) {
    return fmt::format("korvana {} {}", version, update_platform);
}

// Failures are logged here and come back as a default outcome, on which neither the loop nor the
// tray check touches the label. `release` has two layers: the outer one tells whether the fetch
// worked, the inner one whether there is anything newer.
UpdateCheckOutcome check_for_update(const AccountContext& account) {
    auto log_ring = account.app->log_ring;
    const auto& env = account.updater;
    if (auto checker = make_checker(env.get()); !checker) {
        write_log(log_ring, fmt::format("updater: unavailable: {}", checker.error().message));
        return {};
    }
    auto release = fetch_release(*env, nullptr);
    if (!release) {
        write_log(log_ring, fmt::format("updater: check failed: {}", release.error().message));
        return {};
    }
    if (!*release) {
        write_log(log_ring, "updater: already on the latest version");
        return {UpdateCheckKind::up_to_date, {}};
    }
    write_log(log_ring, fmt::format("updater: {} available", (*release)->version));
    return {UpdateCheckKind::available, (*release)->version};
}

void show_update_available(const AccountContext& account, const std::string& version) {
    AppCtx& ctx = *account.app;
    shell::Shell& app = *account.shell;
    {
        std::lock_guard lock{ctx.update_version_mutex};
        // The loop finds the same release at every interval; the remembered version keeps it from
        // setting the same label and tooltip again.
        if (ctx.update_version == version) return;
        ctx.update_version = version;
    }
    std::optional<std::string> item;
    {
        // The item is copied out under its own lock, so no mutex is held during the shell calls,
        // and the two mutexes are never held together.
        std::lock_guard lock{ctx.update_item_mutex};
        item = ctx.update_item;
    }
    if (item) (void)app.set_menu_item_text(*item, update_label_install(version));
    (void)app.set_tray_tooltip("main", tooltip_available(version));
}

void reset_update_label(const AccountContext& account) {
    AppCtx& ctx = *account.app;
    shell::Shell& app = *account.shell;
    {
        std::lock_guard lock{ctx.update_version_mutex};
        // With no version announced the label is still the plain one, so the usual up-to-date
        // check ends here.
        if (!ctx.update_version) return;
        ctx.update_version.reset();
    }
    std::optional<std::string> item;
    {
        std::lock_guard lock{ctx.update_item_mutex};
        item = ctx.update_item;
    }
    if (item) (void)app.set_menu_item_text(*item, update_label_check);
    (void)app.set_tray_tooltip("main", "Korvana");
}

void run_update_check_loop(const AccountContext& account) {
    const auto& env = account.updater;
    if (!env) return;
    platform::Clock& clock = *env->clock;
    // The first wait comes before any request. After it a failed check simply leaves things as
    // they are until the next interval.
    clock.sleep_for(env->first_check);
    for (;;) {
        auto outcome = check_for_update(account);
        if (outcome.kind == UpdateCheckKind::available) show_update_available(account, outcome.version);
        else if (outcome.kind == UpdateCheckKind::up_to_date) reset_update_label(account);
        clock.sleep_for(env->check_interval);
    }
}

void run_tray_update_check(const AccountContext& account) {
    auto outcome = check_for_update(account);
    if (outcome.kind == UpdateCheckKind::available) {
        show_update_available(account, outcome.version);
    } else if (outcome.kind == UpdateCheckKind::up_to_date) {
        write_log(account.app->log_ring, "updater: checked from the tray \u2014 already on the latest version");
    }
}

void download_and_install_update(const AccountContext& account, const std::atomic<bool>& cancel) {
    const auto& log_ring = account.app->log_ring;
    const auto& env = account.updater;
    auto checker = make_checker(env.get());
    if (!checker) {
        write_log(log_ring, fmt::format("updater: unavailable: {}", checker.error().message));
        return;
    }
    auto release = fetch_release(*env, &cancel);
    // Once the install has timed out, its line has been said; the stopped work adds none.
    if (cancel.load()) return;
    if (!release) {
        write_log(log_ring, fmt::format("updater: check failed: {}", release.error().message));
        return;
    }
    if (!*release) {
        write_log(log_ring, "updater: nothing to install");
        return;
    }
    const Release& r = **release;
    write_log(log_ring, fmt::format("updater: downloading {}", r.version));
    // Said before the work begins, because a successful install ends the process and leaves no
    // later moment to log it.
    write_log(log_ring, fmt::format("updater: installing {} \u2014 Korvana will restart", r.version));
    auto installed = fetch_verify_install(*env, *checker, r, cancel);
    if (!installed && !cancel.load())
        write_log(log_ring, fmt::format("updater: install failed: {}", installed.error().message));
}

// Runs on the blocking pool and holds its thread until the worker has finished, even after the
// time limit. The exchange lets exactly one caller turn the flag from false to true; others log
// and return.
void run_install_update(const AccountContext& account) {
    AppCtx& ctx = *account.app;
    bool idle = false;
    if (!ctx.install_in_flight.compare_exchange_strong(idle, true)) {
        write_log(ctx.log_ring, "updater: an install is already in progress \u2014 ignoring this click");
        return;
    }
    ClearOnExit release{ctx.install_in_flight};
    // Without an updater the worker ends quickly with its "unavailable" line, so the 15 minutes
    // used here are only a fallback.
    const auto limit = account.updater ? account.updater->install_limit : std::chrono::milliseconds{900'000};
    auto work = std::make_shared<InstallWork>();
    // The thread takes copies of the account and of the shared pointer, so it does not depend on
    // this function's locals.
    platform::spawn_detached([account, work] {
        download_and_install_update(account, work->cancel);
        std::lock_guard lock{work->mutex};
        work->done = true;
        work->done_cv.notify_all();
    });
    std::unique_lock lock{work->mutex};
    // The predicate also covers a worker that finished before the wait began, and wake-ups without
    // a cause.
    if (work->done_cv.wait_for(lock, limit, [&] { return work->done; })) return;
    write_log(ctx.log_ring, "updater: install timed out \u2014 try again");
    // The flag stays set until the work has stopped, or a second install could start beside it.
    work->cancel.store(true);
    // This wait has no limit of its own and relies on the worker polling `cancel`. An install
    // already past its last look at the flag still goes through and ends the process while this
    // waits.
    work->done_cv.wait(lock, [&] { return work->done; });
}

// The entry points start the work on the blocking pool: a check waits on the network for up to
// 30 s and the loop sleeps for the life of the process, neither of which may hold a task worker.
void update_check_loop(const AccountContext& account) {
    // Checked here as well as in the loop, so a build without an updater takes no pool thread.
    if (!account.updater) return;
    account.shell->tasks().spawn_blocking([account] { run_update_check_loop(account); });
}

void check_update_from_tray(const AccountContext& account) {
    account.shell->tasks().spawn_blocking([account] { run_tray_update_check(account); });
}

void install_update(const AccountContext& account) {
    account.shell->tasks().spawn_blocking([account] { run_install_update(account); });
}

// "--after-update=4242" gives 4242. "42x" fails because the parse stops before the end, and 0, 1
// and negative numbers are refused; after a bad value the search goes on with the next argument.
std::optional<int> after_update_pid(int argc, char** argv) {
    constexpr std::string_view prefix = "--after-update=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!arg.starts_with(prefix)) continue;
        arg.remove_prefix(prefix.size());
        int pid = 0;
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), pid);
        if (ec == std::errc{} && end == arg.data() + arg.size() && pid > 1) return pid;
    }
    return std::nullopt;
}

// Works for a process that is not a child, which waitpid could not wait for: a pidfd becomes
// readable when its process ends. False means the limit passed or the wait itself failed, so the
// process may still be running.
bool wait_for_process_exit(int pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool gone = false;
    for (;;) {
        // Worked out again on each round, so an interrupted poll does not extend the limit. Less
        // than a whole millisecond left counts as none.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) {
            gone = true;
            break;
        }
        if (rc < 0 && errno != EINTR) break;
    }
    ::close(fd);
    return gone;
}

std::string update_label_install(std::string_view version) {
    return fmt::format("Install update v{} (restarts Korvana)", version);
}

// Goes through install_update like any other install, so the one-at-a-time rule holds here too,
// and the work runs on the blocking pool, not on the calling thread.
void start_update_from_popover_command(const AccountContext& account) {
    account.app->popover_open->store(false);
    hide_and_notify(*account.shell);
    write_log(account.app->log_ring, "updater: install requested from the popover");
    install_update(account);
}
}  // namespace korvana
