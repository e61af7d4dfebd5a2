// The updater over the headless shell against the dev service's update endpoint: the check and its
// log lines, the tray texts, the loop's timing on a virtual clock, and every way an install ends.
#include "account/updater.h"

#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/minisign.h"
#include "core/commands/commands.h"
#include "core/test_app.h"
#include "core/tray_menu.h"
#include "dev_service.h"
#include "platform/fake/temp_dir.h"
#include "tests/support/files.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using korvana::testing::read_whole_file;
using korvana::testing::write_whole_file;

// One key pair for the whole run, made by the real minisign.
struct TestKey {
    platform::TempDir dir;
    std::string pub_b64, secret;
    TestKey() {
        const auto pub = dir / "k.pub", sec = dir / "k.key";
        // The -W flag creates the key without a password, so neither this command nor a later use
        // of the secret key stops at a prompt. Output is discarded, which leaves the exit status
        // as the only sign of failure.
        const std::string cmd = "minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
        // The whole public key file is encoded, comment line included, not just its key line. The
        // "a key that is not one" case below imitates this shape with a two-line text whose second
        // line is no key.
        pub_b64 = minisign::to_base64(read_whole_file(pub));
        secret = read_whole_file(sec);
    }
};
const TestKey& test_key() {
    // The pair is made on first use and then shared, so minisign runs once however many fixtures
    // are built. The object is never deleted, which keeps it valid through static destruction. If
    // the constructor throws, the static stays uninitialised and the next call tries again.
    static TestKey* key = new TestKey();
    return *key;
}

// Records the installer steps in order while the file replacement is still done by the system
// installer, so tests can check the bytes on disk. Relaunching is only recorded unless a test asks
// for it, which lets most packages be plain bytes that could not be started.
class RecordingInstaller final : public Installer {
public:
    Result<void> replace(int fd, const std::filesystem::path& staged, const std::filesystem::path& target) override {
        {
            // The step is recorded before the attempt, so even a replacement that fails shows up
            // in steps(). The inner block releases the mutex before the file work starts, and
            // steps() never has to wait for that work.
            std::lock_guard lock{m_mutex};
            m_steps.push_back("replace");
        }
        return system_installer().replace(fd, staged, target);
    }
    Result<void> relaunch(const std::filesystem::path& target, const std::vector<std::string>& args) override {
        {
            std::lock_guard lock{m_mutex};
            m_steps.push_back("relaunch " + target.filename().string());
            m_args = args;
        }
        // The installed file really started (a shell script that ends at once), so a descriptor
        // still open for writing on it (ETXTBSY) shows.
        if (really_relaunch) return system_installer().relaunch(target, args);
        return {};
    }
    // Set this before the install begins, since it is read without the mutex.
    bool really_relaunch = false;
    std::vector<std::string> steps() const {
        std::lock_guard lock{m_mutex};
        return m_steps;
    }
    std::vector<std::string> args() const {
        std::lock_guard lock{m_mutex};
        return m_args;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_steps, m_args;
};

// Stands in for ending the process. Unlike a real exit, exit_now returns to its caller, so the
// test lives on to inspect the result. The initial -1 means that no exit was requested, which
// keeps it distinct from the successful code 0.
class RecordingExit final : public ProcessExit {
public:
    void exit_now(int code) override { m_code.store(code); }
    int code() const { return m_code.load(); }

private:
    std::atomic<int> m_code{-1};
};

constexpr const char* old_program = "#!/bin/sh\n# the program as it was\n";

// Builds repeatable content that differs by seed, so a test can tell its own package from another
// one. As 31 and 251 share no factor, the pattern repeats only after 251 bytes. With seed 'a' (97)
// it starts 97, 128, 159, and at index 9 the offset wraps to 279 % 251 = 28, giving 125.
std::string package_bytes(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 31) % 251);
    return bytes;
}

// One complete setup per test: the dev service, a program file to be replaced, and an app wired to
// both through env. Member order matters. exe is built from bin, and installer and exit are
// declared before app, so they are still alive while app is destroyed; env points at both of them.
struct Updater {
    devservice::DevService service{"unused-client-key"};
    platform::TempDir bin;
    std::filesystem::path exe = bin / "korvana";
    RecordingInstaller installer;
    RecordingExit exit;
    testing_support::TestApp app;
    std::shared_ptr<UpdaterEnvironment> env = std::make_shared<UpdaterEnvironment>();

    Updater() {
        // start returns the port, or a negative number on failure. It has to come first, because
        // the endpoint below is built from the running service's base URL.
        if (service.start(0) < 0) throw std::runtime_error("dev service did not start");
        (void)service.updates().load_secret_key(test_key().secret);
        write_whole_file(exe, old_program);
        ::chmod(exe.c_str(), 0755);
        env->endpoint = service.base_url() + "/updates/latest.json";
        env->pubkey = test_key().pub_b64;
        // The tests' version choices are relative to this one: 0.7.0 and 0.7.1 count as newer, and
        // a release of 0.6.4 counts as up to date. It also appears in the User-Agent header.
        env->running_version = "0.6.4";
        env->executable = exe;
        // The real clock is the default. The loop tests swap in a LoopClock before start(), as
        // otherwise they would really sleep for minutes.
        env->clock = &platform::system_clock();
        env->installer = &installer;
        env->process_exit = &exit;
    }
    // The service stops before the members are destroyed, so no request is being served while app,
    // env and the program directory go away.
    ~Updater() { service.stop(); }

    // Kept apart from the constructor so that a test can change env or arrange releases first. The
    // app shares the same environment object and takes it over here, before it starts.
    void start() {
        app.updater = env;
        if (!app.start()) throw std::runtime_error("start failed");
        // Start-up queued the sync and the periodic loop; tests drive the updater themselves.
        app.tasks.discard_pending();
    }
    // Returns the updater's and the triggers' log lines in order and leaves out the rest of the
    // app's logging. Tests compare the whole list, so an extra line fails them as surely as a
    // missing one.
    std::vector<std::string> updater_lines() const {
        std::vector<std::string> out;
        for (auto& m : app.log_messages())
            if (m.starts_with("updater: ") || m.starts_with("trigger: ")) out.push_back(m);
        return out;
    }
    // Drops the calls that begin with "menu " and keeps the others, so the tests see the item and
    // tooltip changes made after the menu exists.
    std::vector<std::string> tray_calls() const {
        std::vector<std::string> out;
        for (auto& c : app.shell->tray_calls())
            if (!c.starts_with("menu ")) out.push_back(c);
        return out;
    }
    // Files left in the program's directory besides the program.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(bin.path()))
            if (e.path() != exe) out.push_back(e.path().filename().string());
        return out;
    }
    std::vector<std::string> request_paths() const {
        std::vector<std::string> out;
        for (auto& r : service.requests()) out.push_back(r.path);
        return out;
    }
};

// --- the check -------------------------------------------------------------------------------

TEST(update_check, outcomes_against_the_dev_service) {
    // A service is started and stopped just to learn a port number on which nothing listens any
    // more. The "closed port" case uses it to get a refused connection.
    int closed_port = 0;
    {
        devservice::DevService gone{"k"};
        closed_port = gone.start(0);
        gone.stop();
    }
    // arrange runs on a fresh fixture before the app starts, so it may alter the service or env.
    // line is only a prefix because some messages end in text from the system or a library; the
    // closed port case therefore stops right after "check failed: ".
    struct Case {
        const char* name;
        std::function<void(Updater&)> arrange;
        UpdateCheckKind kind;
        const char* line;  // a prefix of the one line logged
    };
    const Case cases[] = {
        {"nothing released: 204", [](Updater&) {}, UpdateCheckKind::up_to_date, "updater: already on the latest version"},
        {"a newer release", [](Updater& u) { u.service.updates().register_release("0.7.0", "pkg"); },
         UpdateCheckKind::available, "updater: 0.7.0 available"},
        {"the running release", [](Updater& u) { u.service.updates().register_release("0.6.4", "pkg"); },
         UpdateCheckKind::up_to_date, "updater: already on the latest version"},
        {"status 500", [](Updater& u) { u.service.updates().set_manifest_script({{"status", 500}}); },
         UpdateCheckKind::failed, "updater: check failed: no valid release document could be fetched (HTTP 500)"},
        {"a redirect is not followed", [](Updater& u) { u.service.updates().set_manifest_script({{"status", 302}, {"body", "{}"}}); },
         UpdateCheckKind::failed, "updater: check failed: no valid release document could be fetched (HTTP 302)"},
        {"not JSON", [](Updater& u) { u.service.updates().set_manifest_script({{"body", "<html>oops</html>"}}); },
         UpdateCheckKind::failed, "updater: check failed: the release document is not JSON"},
        {"JSON that is no manifest", [](Updater& u) { u.service.updates().set_manifest_script({{"body", R"({"version":7})"}}); },
         UpdateCheckKind::failed, "updater: check failed: the release document has no \"version\" string"},
        {"no entry for linux-x86_64",
         [](Updater& u) {
             // The version offered is newer than the running 0.6.4, so an "already up to date"
             // answer cannot hide the missing platform entry that this case is about.
             u.service.updates().set_manifest_script(
                 {{"body", R"({"version":"0.7.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})"}});
         },
         UpdateCheckKind::failed, "updater: check failed: release 0.7.0 has no entry for linux-x86_64"},
        {"closed port",
         [closed_port](Updater& u) { u.env->endpoint = fmt::format("http://127.0.0.1:{}/updates/latest.json", closed_port); },
         UpdateCheckKind::failed, "updater: check failed: "},
        {"no key", [](Updater& u) { u.env->pubkey = ""; }, UpdateCheckKind::failed,
         "updater: unavailable: bad update key: no update key is configured"},
        {"a key that is not one", [](Updater& u) { u.env->pubkey = minisign::to_base64("untrusted comment: x\nAAAA\n"); },
         UpdateCheckKind::failed, "updater: unavailable: bad update key: "},
        {"plain http to another host", [](Updater& u) { u.env->endpoint = "http://korvana.test/updates/latest.json"; },
         UpdateCheckKind::failed, "updater: unavailable: the update endpoint http://korvana.test/updates/latest.json is "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Updater u;
        c.arrange(u);
        u.start();
        auto outcome = check_for_update(u.app.context().account);
        EXPECT_EQ(outcome.kind, c.kind);
        auto lines = u.updater_lines();
        // This must be an ASSERT, because the next line reads lines[0]. It also holds the check to
        // exactly one log line per outcome, including the cases where the configuration is
        // refused.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        if (c.kind == UpdateCheckKind::available) {
            EXPECT_EQ(outcome.version, "0.7.0");
        }
    }
}

TEST(update_check, sends_only_accept_and_user_agent) {
    Updater u;
    u.start();
    store_session_token("secret-token");  // signed in: still no identity on this request
    (void)check_for_update(u.app.context().account);
    auto requests = u.service.requests();
    // Exactly one request proves that the check fetches the release document and nothing else, so
    // the header checks below cover all the traffic of a check.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/updates/latest.json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Korvana/0.6.4");
    // Each of these headers must be absent, not merely empty of the stored token. Any header that
    // identifies the user or device and is added to the shared request code should be added to
    // this list too.
    for (const char* identity : {"x-api-key", "Authorization", "x-device-id", "Cookie"})
        EXPECT_FALSE(requests[0].header(identity)) << identity;
}

// --- the announcement and the loop -------------------------------------------------------------

// A virtual clock for the loop: sleeps move it and are recorded; the loop ends by an exception after
// the planned number of sleeps (it never ends by itself).
class LoopClock final : public platform::Clock {
public:
    // An empty type that does not derive from std::exception, so a handler for std::exception
    // inside the loop would not swallow it and the loop would still end.
    struct Stop {};
    explicit LoopClock(int sleeps) : m_left{sleeps} {}
    Steady now() const override {
        std::lock_guard lock{m_mutex};
        return m_now;
    }
    // Wall time is derived from the virtual steady time and starts at the epoch, so both clocks
    // move together and nothing depends on the real date.
    System system_now() const override { return System{} + (now().time_since_epoch()); }
    void sleep_for(std::chrono::nanoseconds d) override {
        {
            // The sleep is recorded and the time moved before the count is checked, so the sleep
            // that throws is in the list as well. With LoopClock{2} the counter goes 1, 0, -1: two
            // sleeps return, the third throws, and sleeps() holds three entries.
            std::lock_guard lock{m_mutex};
            m_sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
            m_now += d;
        }
        if (--m_left < 0) throw Stop{};
    }
    // Moves time without recording a sleep, which is how a test models work that takes time, such
    // as a slow check.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lock{m_mutex};
        m_now += d;
    }
    std::vector<std::chrono::seconds> sleeps() const {
        std::lock_guard lock{m_mutex};
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    Steady m_now{};
    std::vector<std::chrono::seconds> m_sleeps;
    int m_left;
};

TEST(update_loop, checks_at_30_s_then_900_s_after_each_check_ended) {
    Updater u;
    LoopClock clock{2};  // 30 s, 900 s, then the third sleep stops the loop
    u.env->clock = &clock;
    std::vector<std::chrono::seconds> check_starts;
    // The handler runs while the check is waiting for its answer, so the 5 s it adds fall inside
    // the check, between its start and its end.
    u.service.updates().on_request([&](const std::string& path) {
        if (path != "/updates/latest.json") return;
        check_starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()));
        clock.advance(5s);  // each check takes 5 s
    });
    u.start();
    EXPECT_THROW(run_update_check_loop(u.app.context().account), LoopClock::Stop);
    // The handler refers to clock and check_starts, which are destroyed before u because they were
    // declared after it, while the service runs until u goes. Removing it here keeps a late
    // request from touching dead locals.
    u.service.updates().on_request(nullptr);
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::seconds>{30s, 900s, 900s}));
    // The first check starts at 30 s and ends at 35 s, and 900 s later the second starts at 935 s.
    // A period counted from the start of a check would give 930 s instead.
    EXPECT_EQ(check_starts, (std::vector<std::chrono::seconds>{30s, 935s}));
}

TEST(update_loop, tray_texts_follow_what_each_check_finds) {
    // Each round's answer, and the tray calls it leads to.
    struct Round {
        const char* answer;  // "0.7.0" a release, "204", "500"
        std::vector<std::string> calls;
    };
    const std::string install_070 = "item update Install update v0.7.0 (restarts Korvana)";
    const std::vector<Round> rounds = {
        {"204", {}},  // nothing recorded: a reset calls nothing, not even the tooltip
        {"0.7.0", {install_070, "tooltip main Korvana \u2014 update v0.7.0 available"}},
        {"0.7.0", {}},  // found again: relabelled once only
        {"500", {}},    // a failed check changes nothing
        {"0.7.1", {"item update Install update v0.7.1 (restarts Korvana)", "tooltip main Korvana \u2014 update v0.7.1 available"}},
        {"204", {"item update Check for updates\u2026", "tooltip main Korvana"}},
        {"204", {}},
    };
    Updater u;
    // One sleep comes before each check, so seven allowed sleeps give seven checks, and the eighth
    // sleep ends the loop.
    LoopClock clock{static_cast<int>(rounds.size())};
    u.env->clock = &clock;
    std::size_t round = 0;
    std::vector<std::vector<std::string>> seen;
    std::size_t calls_before = 0;
    // Clears the previous round's answer before setting the new one. For "204" nothing is set at
    // all, because a service with no release gives that answer by itself.
    auto arrange = [&](std::size_t i) {
        u.service.updates().reset();
        const std::string a = rounds[i].answer;
        if (a == "500") u.service.updates().set_manifest_script({{"status", 500}});
        else if (a != "204") u.service.updates().register_release(a, "pkg");
    };
    u.service.updates().on_request([&](const std::string&) {
        // The previous round's calls are complete once the next check asks; this one's answer is
        // set before it is served.
        auto calls = u.tray_calls();
        // tray_calls() returns the full history, so each round is the slice added since the
        // previous request. The first request has no round before it, and the request of round 1
        // stores the calls of round 0.
        if (round > 0) seen.emplace_back(calls.begin() + static_cast<long>(calls_before), calls.end());
        calls_before = calls.size();
        // The guard keeps an unplanned extra request from reading past the table. Such a request
        // still adds a slice to seen, so the size check after the loop reports it.
        if (round < rounds.size()) arrange(round);
        ++round;
    });
    u.start();
    EXPECT_THROW(run_update_check_loop(u.app.context().account), LoopClock::Stop);
    u.service.updates().on_request(nullptr);
    auto calls = u.tray_calls();
    // Seven requests have closed only six rounds, because a round is closed by the request after
    // it. The last slice is therefore taken here, once the loop has stopped.
    seen.emplace_back(calls.begin() + static_cast<long>(calls_before), calls.end());
    ASSERT_EQ(seen.size(), rounds.size());
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        SCOPED_TRACE(fmt::format("round {} ({})", i, rounds[i].answer));
        EXPECT_EQ(seen[i], rounds[i].calls);
    }
    // The version is shared state guarded by this mutex. The final 204 rounds must have cleared
    // it, since a version left behind would make the next tray click install instead of check.
    std::lock_guard lock{u.app.ctx->update_version_mutex};
    EXPECT_FALSE(u.app.ctx->update_version.has_value());
}

TEST(update_tray, a_check_that_finds_nothing_logs_two_lines_and_leaves_the_texts) {
    Updater u;
    u.start();
    u.app.shell->click_tray_item("main", "update");
    // The click only queues the work. Nothing reaches the log or the tray until run_all has run
    // the queued task on this thread.
    u.app.tasks.run_all();
    EXPECT_EQ(u.updater_lines(), (std::vector<std::string>{
                                     "updater: already on the latest version",
                                     "updater: checked from the tray \u2014 already on the latest version"}));
    EXPECT_TRUE(u.tray_calls().empty());

    // A release found from the tray is announced; the next click installs instead of checking.
    u.service.updates().register_release("0.7.0", package_bytes(1000, 'a'));
    u.app.shell->click_tray_item("main", "update");
    u.app.tasks.run_all();
    EXPECT_EQ(u.tray_calls(), (std::vector<std::string>{"item update Install update v0.7.0 (restarts Korvana)",
                                                        "tooltip main Korvana \u2014 update v0.7.0 available"}));
    u.app.shell->click_tray_item("main", "update");
    u.app.tasks.run_all();
    // The relaunch is only recorded here, so the package can be arbitrary bytes. Exit code 0 shows
    // that the install went through to its last step.
    EXPECT_EQ(u.exit.code(), 0);
    EXPECT_EQ(read_whole_file(u.exe), package_bytes(1000, 'a'));
}

// --- the install ----------------------------------------------------------------------------

TEST(update_install, every_way_it_ends_without_installing_clears_the_flag) {
    struct Case {
        const char* name;
        std::function<void(Updater&)> arrange;
        const char* last_line;  // prefix
    };
    // The lambdas below capture this by reference, so it has to be declared before the table and
    // outlive it.
    const std::string pkg = package_bytes(50'000, 'p');
    const Case cases[] = {
        {"no key", [](Updater& u) { u.env->pubkey = ""; }, "updater: unavailable: bad update key: no update key is configured"},
        {"check fails", [](Updater& u) { u.service.updates().set_manifest_script({{"status", 503}}); },
         "updater: check failed: no valid release document could be fetched (HTTP 503)"},
        {"nothing newer", [](Updater&) {}, "updater: nothing to install"},
        {"a flipped byte", [&](Updater& u) { u.service.updates().register_release("0.7.0", pkg, {{"sign", "flipped"}}); },
         "updater: install failed: the package's signature does not verify"},
        {"a flipped byte, legacy signature",
         [&](Updater& u) { u.service.updates().register_release("0.7.0", pkg, {{"sign", "flipped"}, {"legacy", true}}); },
         "updater: install failed: the package's signature does not verify"},
        {"another key", [&](Updater& u) { u.service.updates().register_release("0.7.0", pkg, {{"sign", "other-key"}}); },
         "updater: install failed: signed with key "},
        {"an old release's signature offered as 0.7.0",
         [&](Updater& u) { u.service.updates().register_release("0.7.0", pkg, {{"sign", "other-comment"}}); },
         "updater: install failed: the signature is for \"korvana 0.6.3 linux-x86_64\", not \"korvana 0.7.0 linux-x86_64\""},
        {"the package route fails", [&](Updater& u) { u.service.updates().register_release("0.7.0", pkg, {{"status", 500}}); },
         "updater: install failed: the package answered HTTP 500"},
        {"a package over the size limit",
         [&](Updater& u) {
             // The package has 50,000 bytes, five times the limit set here, so the size rule must
             // end the install although the signature would verify.
             u.env->max_package = 10'000;
             u.service.updates().register_release("0.7.0", pkg);
         },
         "updater: install failed: the package is larger than 10000 bytes"},
        {"a package server that goes silent",
         [&](Updater& u) {
             // The service's pause of 3,000 ms is ten times the allowed silence, so the stall
             // limit fires long before data could resume.
             u.env->stall_limit = 300ms;
             u.service.updates().register_release("0.7.0", pkg, {{"trickle_bps", 100'000}, {"stall_ms", 3000}});
         },
         "updater: install failed: no data from the package server for 300 ms"},
        {"no program path", [&](Updater& u) {
             u.env->executable = "";
             u.service.updates().register_release("0.7.0", pkg);
         }, "updater: install failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Updater u;
        c.arrange(u);
        u.start();
        run_install_update(u.app.context().account);
        // A flag left set would make later install attempts be ignored as already in progress, so
        // it has to be cleared on each failing path, including those that end before a download
        // starts.
        EXPECT_FALSE(u.app.ctx->install_in_flight.load());
        auto lines = u.updater_lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
        EXPECT_EQ(u.exit.code(), -1);
        // No "replace" was even attempted. These failures are all found before the program file is
        // touched, which is why the old bytes below are still in place.
        EXPECT_TRUE(u.installer.steps().empty());
        EXPECT_EQ(read_whole_file(u.exe), old_program) << "the old program is intact";
        EXPECT_TRUE(u.leftovers().empty()) << "the staged download is removed";
    }
}

TEST(update_install, installs_the_checked_bytes_and_relaunches) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
        Updater u;
        u.installer.really_relaunch = true;
        // The script ends at its second line, so the shell never reaches the 300,000 pattern bytes
        // behind it. That makes the package both startable and large enough to be a real transfer.
        const std::string pkg = "#!/bin/sh\nexit 0\n" + package_bytes(300'000, legacy ? 'l' : 'e');
        u.service.updates().register_release("0.7.0", pkg, {{"legacy", legacy}});
        std::vector<std::string> lines_at_package_request;
        u.service.updates().on_request([&](const std::string& path) {
            // Copies the log as it stands when the package is requested. This proves that both
            // lines are written before the download begins, and the later comparison proves that a
            // successful install adds none.
            if (path.starts_with("/updates/pkg/")) lines_at_package_request = u.updater_lines();
        });
        u.start();
        run_install_update(u.app.context().account);
        u.service.updates().on_request(nullptr);
        EXPECT_EQ(lines_at_package_request,
                  (std::vector<std::string>{"updater: downloading 0.7.0",
                                            "updater: installing 0.7.0 \u2014 Korvana will restart"}));
        EXPECT_EQ(u.updater_lines(), lines_at_package_request) << "nothing more is logged";
        EXPECT_EQ(u.installer.steps(), (std::vector<std::string>{"replace", "relaunch korvana"}));
        // The new program is handed the pid of the process that starts it, so it can wait for that
        // process to end. after_update_pid reads this argument back.
        EXPECT_EQ(u.installer.args(), (std::vector<std::string>{fmt::format("--after-update={}", ::getpid())}));
        EXPECT_EQ(u.exit.code(), 0);
        EXPECT_EQ(read_whole_file(u.exe), pkg);
        struct stat st{};
        ASSERT_EQ(::stat(u.exe.c_str(), &st), 0);
        // The mask keeps the permission and special bits and drops the file type, so the check
        // also fails if a setuid, setgid or sticky bit appears.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_TRUE(u.leftovers().empty());
    }
}

TEST(update_install, a_manifest_newer_than_the_recorded_version_installs_the_newer) {
    Updater u;
    u.service.updates().register_release("0.7.1", package_bytes(2000, 'n'));
    u.start();
    {
        // The inner block releases the mutex before the click, so that the queued task can lock
        // it. The recorded version is what turns this click into an install rather than a check.
        std::lock_guard lock{u.app.ctx->update_version_mutex};
        u.app.ctx->update_version = "0.7.0";
    }
    u.app.shell->click_tray_item("main", "update");
    u.app.tasks.run_all();
    EXPECT_EQ(u.updater_lines(), (std::vector<std::string>{"updater: downloading 0.7.1",
                                                           "updater: installing 0.7.1 \u2014 Korvana will restart"}));
    EXPECT_EQ(read_whole_file(u.exe), package_bytes(2000, 'n'));
    std::lock_guard lock{u.app.ctx->update_version_mutex};
    EXPECT_EQ(u.app.ctx->update_version, "0.7.0") << "the install never touches the recorded version";
}

// A slow but live transfer is not cut by the 30 s request limit that the release document has.
TEST(update_install, a_slow_package_is_bounded_by_silence_not_by_the_request_limit) {
    Updater u;
    // The release document has its limit to come back in even on a busy machine; the package takes
    // twice that at least, however fast the machine.
    u.env->request_timeout = 2s;
    u.env->stall_limit = 2s;
    const std::string pkg = package_bytes(32'000, 's');
    // At 8,000 bytes per second the 32,000 bytes outlast the 2 s request limit. If that limit also
    // applied to the package, the transfer would be cut about halfway, near 16,000 bytes.
    u.service.updates().register_release("0.7.0", pkg, {{"trickle_bps", 8'000}});  // about four seconds
    u.start();
    run_install_update(u.app.context().account);
    EXPECT_EQ(u.exit.code(), 0) << ::testing::PrintToString(u.updater_lines());
    EXPECT_EQ(read_whole_file(u.exe), pkg);
}

// Waits until `done` holds, up to a generous limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(update_install, the_time_limit_stops_the_transfer_and_frees_the_flag_only_after_it) {
    Updater u;
    // Long enough for the release document and the start of the download on a busy machine; the
    // package would take 100 s.
    u.env->install_limit = 4s;
    u.service.updates().register_release("0.7.0", package_bytes(200'000, 't'), {{"trickle_bps", 2'000}});
    // The download carries a transfer limit of the same length, counted from its own start: a late
    // release document puts that end 1.5 s after the install's, so a thread woken late on a busy
    // machine cannot let the download's end come first.
    u.service.updates().on_request([](const std::string& path) {
        if (path == "/updates/latest.json") std::this_thread::sleep_for(1500ms);
    });
    u.start();
    const auto started = std::chrono::steady_clock::now();
    run_install_update(u.app.context().account);
    u.service.updates().on_request(nullptr);
    // The reading was taken just before the call, so a shorter time would mean the install had
    // ended for some reason other than its own limit.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(u.app.ctx->install_in_flight.load());
    // The worker had stopped: its staged file is gone and it added no line of its own.
    EXPECT_TRUE(u.leftovers().empty());
    EXPECT_EQ(u.updater_lines(),
              (std::vector<std::string>{"updater: downloading 0.7.0", "updater: installing 0.7.0 \u2014 Korvana will restart",
                                        "updater: install timed out \u2014 try again"}));
    // The service can notice the dropped connection a little after the client has returned, so
    // this is polled. Requiring exactly one download also rules out a second attempt.
    EXPECT_TRUE(eventually([&] {
        auto d = u.service.updates().downloads();
        return d.size() == 1 && d[0].aborted;
    })) << "the transfer was dropped";
    EXPECT_FALSE(u.service.updates().downloads()[0].completed);
    EXPECT_TRUE(u.installer.steps().empty());
    EXPECT_EQ(u.exit.code(), -1);
    EXPECT_EQ(read_whole_file(u.exe), old_program);
}

TEST(update_install, a_second_click_during_an_install_is_ignored) {
    Updater u;
    // Four seconds of transfer: the second click, a few steps on this thread, comes well inside them.
    const std::string pkg = package_bytes(80'000, 'c');
    u.service.updates().register_release("0.7.0", pkg, {{"trickle_bps", 20'000}});
    u.start();
    // run_install_update returns only when the install has ended, so it needs its own thread to
    // leave this one free for the second click.
    std::thread first([&] { run_install_update(u.app.context().account); });
    // A download seen by the service means the first install already holds the flag. Clicking
    // earlier could let the second request win.
    ASSERT_TRUE(eventually([&] { return !u.service.updates().downloads().empty(); }));
    // The popover's button and a trigger meanwhile.
    auto answer = u.app.shell->invoke("start_update_from_popover");
    u.app.tasks.run_all();
    ASSERT_TRUE(answer->answer && answer->answer->ok);
    // The ignored attempt must not clear a flag it did not set, or a third click would start
    // another install beside the running one.
    EXPECT_TRUE(u.app.ctx->install_in_flight.load()) << "the running install keeps the flag";
    first.join();
    EXPECT_EQ(u.updater_lines(), (std::vector<std::string>{
                                     "updater: downloading 0.7.0",
                                     "updater: installing 0.7.0 \u2014 Korvana will restart",
                                     "updater: install requested from the popover",
                                     "updater: an install is already in progress \u2014 ignoring this click"}));
    EXPECT_EQ(u.exit.code(), 0);
    EXPECT_EQ(read_whole_file(u.exe), pkg);
    // One install makes two steps, "replace" and "relaunch"; a second one would have made four.
    EXPECT_EQ(u.installer.steps().size(), 2u) << "installed once";
}

TEST(update_install, the_popover_route_hides_first_even_during_a_sign_in) {
    Updater u;
    u.start();
    shell::WindowSpec popover;
    popover.label = "popover";
    popover.page = "index.html";
    ASSERT_TRUE(u.app.shell->build_window(popover));
    ASSERT_TRUE(u.app.shell->show("popover"));
    u.app.ctx->popover_open->store(true);
    // A sign-in in progress must not keep the popover open or block the install request.
    u.app.ctx->auth_in_progress.store(true);
    auto answer = u.app.shell->invoke("start_update_from_popover");
    ASSERT_TRUE(answer->answer && answer->answer->ok);
    // The command answers with null at once and does not report how the install ends. The outcome
    // is visible only in the log and the installed program.
    EXPECT_TRUE(answer->answer->value.is_null());
    EXPECT_FALSE(u.app.ctx->popover_open->load());
    EXPECT_FALSE(u.app.shell->window("popover")->visible);
    bool hidden_event = false;
    // The result is accumulated over the whole list, since other events may come before or after
    // the one looked for.
    for (auto& e : u.app.shell->emitted()) hidden_event |= e.event == "korvana-hidden" && e.target == "popover";
    EXPECT_TRUE(hidden_event);
    EXPECT_EQ(u.updater_lines(), std::vector<std::string>{"updater: install requested from the popover"})
        << "the install itself waits for the task runtime";
    EXPECT_EQ(u.app.tasks.pending(), 1u);
    u.app.tasks.run_all();
    EXPECT_EQ(u.updater_lines().back(), "updater: nothing to install");
    EXPECT_FALSE(u.app.ctx->install_in_flight.load());
}

// As root a mode cannot keep us out, so the directory is made immutable as well.
struct ReadOnlyDir {
    std::filesystem::path dir;
    bool immutable = false;
    explicit ReadOnlyDir(std::filesystem::path d) : dir{std::move(d)} {
        ::chmod(dir.c_str(), 0555);
        if (::geteuid() == 0) immutable = set_immutable(true);
    }
    ~ReadOnlyDir() {
        // The attribute has to go first, because the mode of an immutable directory cannot be
        // changed, not even by root.
        if (immutable) set_immutable(false);
        ::chmod(dir.c_str(), 0755);
    }
    bool set_immutable(bool on) {
        return korvana::testing::set_immutable_attribute(dir, on);
    }
    // True only for root on a file system where the attribute could not be set. For another user
    // mode 0555 is enough and this returns false, so the test runs.
    bool writable() const { return ::access(dir.c_str(), W_OK) == 0 && !immutable && ::geteuid() == 0; }
};

TEST(update_install, a_directory_we_cannot_write_is_named_and_the_program_stays) {
    Updater u;
    u.service.updates().register_release("0.7.0", package_bytes(5000, 'r'));
    u.start();
    ReadOnlyDir ro{u.bin.path()};
    if (ro.writable()) GTEST_SKIP() << "this file system cannot make a directory read-only for root";
    run_install_update(u.app.context().account);
    ASSERT_FALSE(u.updater_lines().empty());
    // The expected reason depends on what blocks the write: the immutable attribute gives
    // "Operation not permitted", while missing mode bits give "Permission denied".
    EXPECT_EQ(u.updater_lines().back(),
              fmt::format("updater: install failed: cannot write the new version into {}: {}", u.bin.path().string(),
                          ::geteuid() == 0 ? "Operation not permitted" : "Permission denied"));
    EXPECT_EQ(read_whole_file(u.exe), old_program);
    EXPECT_EQ(u.exit.code(), -1);
    EXPECT_FALSE(u.app.ctx->install_in_flight.load());
}

TEST(update_install, system_installer_replaces_through_the_descriptor) {
    platform::TempDir dir;
    const auto target = dir / "prog", staged = dir / ".prog.update";
    write_whole_file(target, "old");
    // The staged file starts private with mode 0600, so the 0755 found at the end must come from
    // replace and not from how the file was created.
    const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ASSERT_TRUE(system_installer().replace(fd, staged, target));
    ::close(fd);
    EXPECT_EQ(read_whole_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(staged));
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Relaunching something that is not a program fails without starting anything.
    write_whole_file(dir / "not-a-program", "x");
    // relaunch has to report the failed start as an error to its caller, because the updater ends
    // the running process after a successful relaunch.
    EXPECT_FALSE(system_installer().relaunch(dir / "not-a-program", {}));
}

TEST(update_urls, https_or_http_on_loopback_only) {
    struct Case { const char* url; bool ok; };
    const Case cases[] = {
        {"https://korvana.test/updates/pkg/korvana-0.7.0", true}, {"http://127.0.0.1:8787/updates/pkg/x", true},
        {"http://127.9.9.9/x", true}, {"http://localhost:1/x", true}, {"http://[::1]:8787/x", true},
        {"http://korvana.test/x", false}, {"http://127.0.0.1.evil.test/x", false}, {"http://127.0.0.1@evil.test/x", false},
        {"ftp://127.0.0.1/x", false}, {"file:///etc/passwd", false}, {"https://", false}, {"HTTP://127.0.0.1/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_update_url_allowed(c.url), c.ok);
    }
}

TEST(after_update, waits_for_the_old_process) {
    const char* args[] = {"korvana", "--after-update=4242", nullptr};
    EXPECT_EQ(after_update_pid(2, const_cast<char**>(args)), 4242);
    // A single call covers three refusals, since accepting any one of them would return a value:
    // trailing characters after the number, pid 1, and an empty number.
    const char* bad[] = {"korvana", "--after-update=42x", "--after-update=1", "--after-update=", nullptr};
    EXPECT_EQ(after_update_pid(4, const_cast<char**>(bad)), std::nullopt);

    // A child that ends after 300 ms: the wait returns once it has, well before its limit.
    const pid_t child = ::fork();
    if (child == 0) {
        ::usleep(300'000);
        ::_exit(0);
    }
    const auto started = std::chrono::steady_clock::now();
    // The child is not reaped until the waitpid below, so when it ends it stays behind as a
    // zombie. The wait must count that as ended; a bare test for whether the pid exists would run
    // to the 20 s limit.
    EXPECT_TRUE(wait_for_process_exit(child, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    ::waitpid(child, nullptr, 0);
    // By now the child has been reaped and its pid is gone, which must also count as ended rather
    // than as an error.
    EXPECT_TRUE(wait_for_process_exit(child, 1s)) << "a process already gone";

    // One that does not end in time.
    const pid_t stays = ::fork();
    if (stays == 0) {
        ::pause();
        ::_exit(0);
    }
    // The child sleeps until a signal comes, so only the 200 ms limit can end this wait. It is
    // then killed and reaped so that it does not outlive the test.
    EXPECT_FALSE(wait_for_process_exit(stays, 200ms));
    ::kill(stays, SIGKILL);
    ::waitpid(stays, nullptr, 0);
}

}  // namespace
}  // namespace korvana
