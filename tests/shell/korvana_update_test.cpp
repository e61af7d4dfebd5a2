// Korvana updating itself: the real program, copied into a directory of its own, under X and a
// session bus of its own, against the dev service on the build's web origin. The tray's update
// entry is clicked over D-Bus: the check announces the release, the install replaces the file,
// the old process ends with 0 and the new one from the same path shows the tray.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <openssl/sha.h>

#include "build_info.h"
#include "dev_service.h"
#include "tests/support/files.h"
#include "tests/shell/test_support.h"
#include "tests/shell/tray_driver.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::find_tray;
using korvana::shell::testing::read_all;
using korvana::shell::testing::wait_exit;

using korvana::testing::read_whole_file;

// Gives 64 lower-case hex digits. Each byte is padded to two, so 0x0a becomes "0a", and buf holds
// those two digits and the terminating NUL.
std::string sha256_hex(std::string_view bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    std::string out;
    char buf[3];
    for (unsigned char c : d) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Polls `done` every 50 ms against the steady clock, so a change of the wall clock does not move
// the deadline. `done` runs repeatedly and may store what it found.
template <typename F> bool eventually(F done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and `done` runs at least once even with a limit of zero.
    return done();
}

// The tray's menu before an update is announced: seven entries and a separator.
constexpr std::size_t menu_entries = 8;

// --- processes ------------------------------------------------------------------------------

// A process started with exactly this argument (the relaunched program), none when there is none.
std::optional<pid_t> process_with_argument(const std::string& arg) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the all-digit entries of /proc are processes; names such as "self" or "meminfo" are
        // passed over, which also keeps std::stol below to digits.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_whole_file(entry.path() / "cmdline");
        std::size_t at = 0;
        // The arguments in cmdline are separated by NUL bytes. For "korvana\0--after-update=41\0"
        // the first round compares "korvana" (end is 7), the second starts at 8 and compares
        // "--after-update=41". Whole arguments are compared, so a search for 41 does not match
        // 412.
        while (at < cmdline.size()) {
            const std::size_t end = cmdline.find('\0', at);
            if (cmdline.substr(at, end - at) == arg) return static_cast<pid_t>(std::stol(name));
            // The last argument had no NUL after it; substr above has already taken it to the end
            // of the text.
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return std::nullopt;
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A child that has ended
// but was not waited for still counts as alive, so stop_child uses wait_exit instead.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ends a process that is not our child.
void end_foreign(pid_t pid) {
    ::kill(pid, SIGTERM);
    // Only a parent can wait for a process, so its end is polled for; SIGKILL follows if SIGTERM
    // has not worked within 10 s.
    if (!eventually([&] { return !alive(pid); }, 10s)) ::kill(pid, SIGKILL);
}

void stop_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 10s)) {
        ::kill(pid, SIGKILL);
        // Waits again after SIGKILL, so the killed child is collected too.
        wait_exit(pid, 10s);
    }
}

// The program copied into `dir`, so replacing it touches nothing of the build.
std::filesystem::path copy_program(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto exe = dir / "korvana";
    std::filesystem::copy_file(KORVANA_EXE, exe, std::filesystem::copy_options::overwrite_existing);
    ::chmod(exe.c_str(), 0755);
    return exe;
}

// The real program's bytes with a marker after its end, so the installed file is told apart.
std::string package_of_the_program() {
    // Bytes after the end of an executable are not part of what is loaded, so the package still
    // runs as the program. The pid makes its hash differ from one test process to another.
    return read_whole_file(KORVANA_EXE) + "\nkorvana update test package " + std::to_string(::getpid()) + "\n";
}

// The test's surroundings. port_lock is declared before service and so is destroyed after it: the
// port is given up only once the service has stopped. The destructor also runs when start returned
// false half way, hence its check of bus.
struct Session {
    korvana::shell::testing::BackendPortLock port_lock;
    korvana::devservice::DevService service{korvana::build::client_key};
    std::string dir;
    GDBusConnection* bus = nullptr;

    bool start(const std::string& name, std::string& why) {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
            why = "needs a session bus (dbus-run-session)";
            return false;
        }
        const std::string key_file = KORVANA_UPDATER_SECRET_KEY;
        if (key_file.empty()) {
            why = "this build has no development update key";
            return false;
        }
        ::unsetenv("DISPLAY");
        // DISPLAY is cleared first, so nothing here can pick up the display inherited from the
        // caller.
        korvana::shell::testing::ensure_display();
        dir = korvana::shell::testing::use_private_environment(name);
        if (auto refused = service.updates().load_secret_key(read_whole_file(key_file))) {
            why = *refused;
            return false;
        }
        const std::string origin = korvana::build::web_origin;
        // The origin must end in an explicit port: for one ending in ":8080" this gives 8080. The
        // search runs from the right because the scheme has a colon of its own.
        const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
        // Another free port would not do, since the origin is fixed in the build.
        if (service.start(port) != port) {
            why = "the build's web origin port is taken";
            return false;
        }
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        return bus != nullptr;
    }
    std::string log_file() const { return dir + "/state/" KORVANA_APP_ID "/logs/korvana.log"; }
    ~Session() {
        if (bus) g_object_unref(bus);
        service.stop();
    }
};

TEST(korvana_update, the_tray_checks_installs_and_the_new_program_takes_over) {
    Session s;
    std::string why;
    if (!s.start("korvana-update", why)) GTEST_SKIP() << why;
    const std::string package = package_of_the_program();
    ASSERT_EQ(s.service.updates().register_release("0.7.0", package), std::nullopt);
    const auto exe = copy_program(s.dir + "/opt");
    const std::string out = s.dir + "/old.out";
    const pid_t old = korvana::shell::testing::spawn_logged(exe.string(), {}, out);
    ASSERT_GT(old, 0);

    auto tray = find_tray(s.bus, old, menu_entries, 90s);
    // A failed ASSERT returns from the test at once, so the child is stopped before it.
    if (!tray) stop_child(old);
    ASSERT_TRUE(tray) << read_all(out);
    ASSERT_EQ(tray->title(), "Korvana");
    tray->click(tray->id_of("Check for updates\u2026"));
    const std::string install = "Install update v0.7.0 (restarts Korvana)";
    const bool announced = eventually([&] { return tray->has(install); });
    if (!announced) stop_child(old);
    ASSERT_TRUE(announced) << read_all(out);
    EXPECT_EQ(tray->title(), "Korvana \u2014 update v0.7.0 available");

    const auto clicked = std::chrono::steady_clock::now();
    tray->click(tray->id_of(install));
    const auto code = wait_exit(old, 120s);
    if (!code) stop_child(old);
    ASSERT_EQ(code, std::optional<int>{0}) << read_all(out);
    // Comparing hashes keeps a failure message to two short strings instead of two whole binaries.
    EXPECT_EQ(sha256_hex(read_whole_file(exe)), sha256_hex(package)) << "the file is the package";
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    std::optional<pid_t> next;
    // The relaunched program is not our child; it is recognised by the old pid in its argument.
    // The lambda keeps the pid it found in `next`.
    ASSERT_TRUE(eventually([&] { return (next = process_with_argument("--after-update=" + std::to_string(old))).has_value(); }, 30s))
        << read_all(out);
    // For a running file that was since replaced or removed, Linux appends " (deleted)" to this
    // link, so equality also shows that the process runs the file now at that path.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*next) + "/exe"), exe);
    auto new_tray = find_tray(s.bus, *next, menu_entries, 90s);
    const auto relaunched = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT, so the test goes on to end_foreign and leaves no process behind.
    EXPECT_TRUE(new_tray) << read_all(s.log_file());
    if (new_tray) {
        EXPECT_EQ(new_tray->title(), "Korvana");
    }
    std::printf("package %zu bytes; click to the relaunched tray %lld ms on loopback\n", package.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(relaunched - clicked).count()));
    const std::string log = read_all(s.log_file());
    EXPECT_NE(log.find("updater: 0.7.0 available"), std::string::npos) << log;
    EXPECT_NE(log.find("updater: installing 0.7.0 \u2014 Korvana will restart"), std::string::npos) << log;
    EXPECT_EQ(log.find("updater: install failed"), std::string::npos) << log;
    // The new process started after the old one ended, so it took the instance, not a hand-over.
    const auto starts = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log.find("starting Korvana", at)) != std::string::npos; ++at) ++n;
        return n;
    }();
    EXPECT_EQ(starts, 2u) << log;
    end_foreign(*next);
}

// As root a mode does not keep us out of a directory; the immutable attribute does.
bool make_read_only(const std::filesystem::path& dir, bool on) {
    ::chmod(dir.c_str(), on ? 0555 : 0755);
    // For an ordinary user the mode is enough. As root the result tells whether the attribute
    // could be changed, and the test is skipped if not.
    if (::geteuid() != 0) return true;
    return korvana::testing::set_immutable_attribute(dir, on);
}

TEST(korvana_update, a_directory_it_cannot_write_is_refused_and_it_runs_on) {
    Session s;
    std::string why;
    if (!s.start("korvana-update-ro", why)) GTEST_SKIP() << why;
    ASSERT_EQ(s.service.updates().register_release("0.7.0", package_of_the_program()), std::nullopt);
    const auto exe = copy_program(s.dir + "/ro");
    const std::string before = sha256_hex(read_whole_file(exe));
    if (!make_read_only(exe.parent_path(), true)) GTEST_SKIP() << "cannot make a directory read-only here";
    // Makes the directory writable again on every way out of the test from here, early returns of
    // ASSERT included.
    struct Restore {
        std::filesystem::path dir;
        ~Restore() { make_read_only(dir, false); }
    } restore{exe.parent_path()};
    const std::string out = s.dir + "/ro.out";
    const pid_t pid = korvana::shell::testing::spawn_logged(exe.string(), {}, out);
    ASSERT_GT(pid, 0);
    auto tray = find_tray(s.bus, pid, menu_entries, 90s);
    if (!tray) stop_child(pid);
    ASSERT_TRUE(tray) << read_all(out);
    tray->click(tray->id_of("Check for updates\u2026"));
    const std::string install = "Install update v0.7.0 (restarts Korvana)";
    ASSERT_TRUE(eventually([&] { return tray->has(install); })) << read_all(out);
    tray->click(tray->id_of(install));
    const std::string refused = "updater: install failed: cannot write the new version into " + exe.parent_path().string();
    EXPECT_TRUE(eventually([&] { return read_all(out).find(refused) != std::string::npos; }, 120s)) << read_all(out);
    EXPECT_EQ(sha256_hex(read_whole_file(exe)), before) << "the old file is intact";
    // Here the wait is meant to time out: an exit within that second fails the test.
    EXPECT_FALSE(wait_exit(pid, 1s)) << "still running";
    EXPECT_TRUE(tray->has(install)) << "the entry still offers the install";
    stop_child(pid);
}

}  // namespace
