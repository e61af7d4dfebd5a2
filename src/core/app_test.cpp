/*
 * Runs the application's start-up over a headless shell in temporary directories and checks what
 * it leaves behind: the shared context, the files on disk, the log lines and the callbacks given
 * to the shell. A test arranges a TestApp's fields and files first, calls start(), and then reads
 * ctx, since start-up is what fills it. A restart is played by a second TestApp pointed at the
 * first one's data directory. Work handed to the task runtime waits in app.tasks until run_all().
 * The session token and the process start time belong to the whole process, so tests that store a
 * token clear it again.
 */
#include "core/app.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <sys/stat.h>

#include <fmt/format.h>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/single_instance.h"

#include "tests/support/uuid.h"

#include "build_info.h"
#include "core/base/client_secrets.h"
#include "core/base/process_start.h"
#include "core/settings_store.h"
#include "core/test_app.h"
#include "dev_service.h"
#include "platform/files.h"
#include "runtime/receipts_store.h"

namespace korvana {
namespace {

using testing_support::TestApp;

using korvana::testing::is_uuid_v4;

// The first log line start-up must write. The build id and epoch come from the build, but the
// version is spelled out here, so a version bump has to change this text too or every test that
// compares with it fails.
std::string start_line() {
    return fmt::format("starting Korvana 0.6.4 on linux (build {} @ {})", build::build_id, build::build_epoch);
}

// Takes the data and log directories from the XDG lookup over a temporary home, so the paths
// checked below come from the real folder rules and the user's own files stay untouched.
TEST(start, headless_start_in_a_temporary_home) {
    TestApp app;
    auto home = app.root / "home";
    auto folders = platform::make_xdg_known_folders({home.string(), "", "", app.root.path().string(), ::getuid()});
    shell::HeadlessShell::Options o;
    o.autostart = &app.autostart;
    o.tasks = &app.tasks;
    o.data_dir = folders->app_data_dir(testing_support::test_identifier);
    o.log_dir = folders->app_log_dir(testing_support::test_identifier);
    ASSERT_TRUE(app.start_with(std::move(o)).has_value());

    ASSERT_NE(app.ctx, nullptr) << "start-up made AppCtx";
    auto messages = app.log_messages();
    // Fatal, because the next lines index the first two entries.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], start_line());
    EXPECT_EQ(messages[1], "backend http://127.0.0.1:1");
    EXPECT_TRUE(process_start().has_value());

    auto data = home / ".local/share" / testing_support::test_identifier;
    auto log_file = home / ".local/state" / testing_support::test_identifier / "logs" / "korvana.log";
    // An unreadable log file becomes an empty string, which fails the comparison below with a
    // message instead of ending the test here.
    auto file_lines = platform::read_file(log_file).value_or("");
    auto ring = log_snapshot(app.ctx->log_ring);
    // The file must open with the ring's first two entries, in the same order and each closed by a
    // newline. This shows that no early line is lost before the file is opened.
    EXPECT_TRUE(file_lines.starts_with(ring[0] + "\n" + ring[1] + "\n")) << file_lines;

    // First start: a device id, default settings, and no settings.json until the first save.
    auto id = platform::read_file(data / "device_id").value_or("");
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    EXPECT_EQ(app.ctx->device_id, id);
    EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));
    EXPECT_EQ(app.ctx->settings, Settings{});
    EXPECT_EQ(app.ctx->settings_path, data / "settings.json");
    struct stat st{};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: 0700 gives the
    // owner full access and group and others none, which matters as the device id is kept here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(app.ctx->backend_url, testing_support::test_backend);
    EXPECT_EQ(app.ctx->api_key, testing_support::test_key);
    EXPECT_FALSE(app.ctx->popover_open->load());
    EXPECT_FALSE(app.ctx->hotkey_ok->load());
    EXPECT_EQ(app.ctx->run_generation->load(), 0u);

    // The launch-at-login setting (on by default) is applied and logged; the tray is there.
    EXPECT_EQ(app.autostart.calls(), std::vector<std::string>{"enable"});
    EXPECT_NE(std::find(messages.begin(), messages.end(), "autostart: enabled"), messages.end());
    auto trays = app.shell->trays();
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0].id, "main");
    EXPECT_EQ(trays[0].tooltip, "Korvana");
    EXPECT_TRUE(trays[0].menu_on_left_click);
    // Settings sync and the update loop are handed to the task runtime, not run inline.
    EXPECT_EQ(app.tasks.spawned(), 2);
    // The warm-up read the (empty) store once.
    EXPECT_EQ(session_token_cache()->state(), TokenCache::State::known_absent);
    EXPECT_EQ(app.store.gets(), 1);
}

TEST(start, stored_device_id_rules) {
    // The version of a UUID is the first digit of its third group. Here that group is 169f, so
    // this is version 1 and the checker must refuse it; otherwise the UUID checks below would
    // prove little.
    ASSERT_FALSE(is_uuid_v4("0f8fad5b-d9cb-169f-a165-70867728950e")) << "the checker itself tells versions apart";
    // `kept` is the id expected from the file's content; nullopt means the content is refused and
    // a new UUID has to take its place.
    struct Case { const char* name; std::string content; std::optional<std::string> kept; };
    // The rows with a NUL or a control byte pass an explicit length, since a string built from a
    // bare literal stops at the first NUL. The DEL row splits its literal because a hex escape
    // takes every hex digit that follows, and the letter b is one.
    const Case cases[] = {
        {"trimmed and kept", "  abc \n", "abc"},
        {"a UUID is kept", "0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"64 characters are kept", std::string(64, 'x'), std::string(64, 'x')},
        {"65 characters are kept", std::string(65, 'x'), std::string(65, 'x')},
        {"300 characters are kept", std::string(300, 'x') + "\n", std::string(300, 'x')},
        {"an inner blank is kept", "my laptop\n", "my laptop"},
        {"an inner tab is kept", "my\tlaptop", "my\tlaptop"},
        {"punctuation is kept", "host:ws-7 (lab)/2", "host:ws-7 (lab)/2"},
        {"only white space", " \t\r\n ", std::nullopt},
        {"empty", "", std::nullopt},
        {"not UTF-8", "ab\xFF", std::nullopt},
        {"a line break inside", "ab\ncd", std::nullopt},
        {"a carriage return inside", "ab\rcd", std::nullopt},
        {"a control character", std::string("a\x01", 2), std::nullopt},
        {"a NUL", std::string("a\0b", 3), std::nullopt},
        {"DEL", "a\x7F" "b", std::nullopt},
        {"non-ASCII: a page's request cannot carry it as the same bytes", "caf\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so an id written by one case is not found by the next.
        platform::TempDir dir;
        ASSERT_TRUE(platform::write_file_atomic(dir / "device_id", c.content).has_value());
        auto id = read_or_create_device_id(dir.path());
        auto file = platform::read_file(dir / "device_id").value();
        // A kept id is trimmed only in the answer: "  abc \n" yields "abc" while the file keeps
        // its blanks and newline. A refused one is overwritten, and the file then holds exactly
        // the new id with nothing after it.
        if (c.kept) {
            EXPECT_EQ(id, *c.kept);
            EXPECT_EQ(file, c.content) << "the file is left as it is";
        } else {
            EXPECT_TRUE(is_uuid_v4(id)) << id;
            EXPECT_EQ(file, id);
        }
    }
}

// An installation's own id with a blank in it is its identity: it survives start-up twice and is what
// the account service hears.
TEST(start, a_device_id_with_a_blank_survives_a_restart_and_is_sent_as_it_stands) {
    TestApp app;
    // The directory has to exist before the id can be planted in it, and both steps come before
    // start(), which reads the file.
    ASSERT_TRUE(platform::create_private_directories(app.data_dir).has_value());
    ASSERT_TRUE(platform::write_file_atomic(app.data_dir / "device_id", "my laptop\n").has_value());
    ASSERT_TRUE(app.start().has_value());
    EXPECT_EQ(app.ctx->device_id, "my laptop");

    // The service is given the same key the test application uses. Port 0 asks the system for a
    // free port, so the real address is known only after start() and is taken from base_url()
    // below.
    devservice::DevService service{testing_support::test_key};
    ASSERT_GT(service.start(0), 0);
    TestApp again;
    // Both fields are set before start(), which copies them into the context. `app` stays in scope
    // throughout, as its directory is the one in use.
    again.data_dir = app.data_dir;
    again.backend_url = service.base_url();
    ASSERT_TRUE(again.start().has_value());
    EXPECT_EQ(again.ctx->device_id, "my laptop");
    EXPECT_EQ(platform::read_file(app.data_dir / "device_id").value_or(""), "my laptop\n") << "never rewritten";

    // Start-up's own tasks are drained first, so the second run_all() below is left with the work
    // of the invoked run.
    again.tasks.run_all();  // what start-up queued
    // A single step for the server, so the run has to call the service and its request headers can
    // be inspected.
    const nlohmann::json server_step = {{"venue", "server"}};
    auto run = again.shell->invoke("run_pipeline", nlohmann::json{{"runId", "r1"}, {"actionId", "uppercase"},
                                                                  {"steps", nlohmann::json::array({server_step})},
                                                                  {"input", "ab"}});
    again.tasks.run_all();
    ASSERT_EQ(run->answers, 1);
    // Start-up may send requests of its own, so only those for a run's segment count. Comparing
    // the whole vector checks two things at once: exactly one such request was made, and its
    // header carried the id with the blank intact. A missing header would show up as nullopt.
    std::vector<std::optional<std::string>> sent;
    for (const auto& r : service.requests())
        if (r.path == "/v1/runs/segment") sent.push_back(r.header("x-device-id"));
    service.stop();
    EXPECT_EQ(sent, (std::vector<std::optional<std::string>>{"my laptop"}));
}

TEST(start, the_device_id_survives_a_restart_and_settings_are_read) {
    TestApp app;
    ASSERT_TRUE(platform::create_private_directories(app.data_dir).has_value());
    // Both values differ from what a first start would give or do: with autostart false the
    // launch-at-login entry must be disabled, where the default enables it.
    ASSERT_TRUE(platform::write_file_atomic(app.data_dir / "settings.json",
                                            R"({"theme":"light","autostart":false})").has_value());
    ASSERT_TRUE(app.start().has_value());
    std::string first = app.ctx->device_id;
    EXPECT_EQ(app.ctx->settings.theme, "light");
    EXPECT_EQ(app.autostart.calls(), std::vector<std::string>{"disable"});

    TestApp again;
    again.data_dir = app.data_dir;
    ASSERT_TRUE(again.start().has_value());
    EXPECT_EQ(again.ctx->device_id, first);
}

TEST(start, unresolvable_directories_use_the_private_fallback_and_no_log_file) {
    TestApp app;
    // An empty path stands for a directory the shell could not resolve. With both cleared, data
    // moves to the fallback directory, while logging has no such substitute and stays in memory.
    app.data_dir.clear();
    app.log_dir.clear();
    ASSERT_TRUE(app.start().has_value());
    EXPECT_EQ(app.ctx->data_dir, app.root / "fallback");
    EXPECT_EQ(app.ctx->settings_path, app.root / "fallback" / "settings.json");
    EXPECT_TRUE(std::filesystem::exists(app.root / "fallback" / "device_id"));
    EXPECT_EQ(log_file_path(), std::nullopt);
    EXPECT_EQ(app.log_messages().at(0), start_line()) << "the ring still gets every line";
}

TEST(start, an_unwritable_data_directory_still_starts_with_a_fresh_id_each_time) {
    TestApp app;
    // A regular file takes the place of a parent directory, so creating root/file/data fails
    // whatever the user's rights are. Removing write permission would not stop a test run as root.
    ASSERT_TRUE(platform::write_file_atomic(app.root / "file", "x").has_value());
    app.data_dir = app.root / "file" / "data";
    ASSERT_TRUE(app.start().has_value());
    TestApp again;
    again.data_dir = app.data_dir;
    ASSERT_TRUE(again.start().has_value());
    EXPECT_TRUE(is_uuid_v4(app.ctx->device_id));
    // Nothing could be stored by the first start, so the second, over the same path, has to make
    // its own id.
    EXPECT_NE(app.ctx->device_id, again.ctx->device_id);
}

// The lines of `messages` that begin with `prefix`.
std::vector<std::string> lines_with(const std::vector<std::string>& messages, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (m.starts_with(prefix)) out.push_back(m);
    return out;
}

TEST(start, what_is_missing_is_said_once_after_the_first_lines) {
    // The subjects start-up may complain about. Each case allows a line for at most one of them
    // and requires silence on the rest, so a check that reports too much fails as well.
    const std::vector<std::string> prefixes = {"storage: ", "log: ", "dbus: ", "keyring: "};
    struct Case {
        const char* name;
        std::function<void(TestApp&)> arrange;
        std::string prefix;   // empty: nothing is missing
        std::string contains;
    };
    auto blocker = [](TestApp& app) { ASSERT_TRUE(platform::write_file_atomic(app.root / "file", "x").has_value()); };
    const Case cases[] = {
        {"all there", [](TestApp&) {}, "", ""},
        {"data directory not writable",
         [&](TestApp& app) { blocker(app); app.data_dir = app.root / "file" / "data"; },
         "storage: data directory ", "/file/data is not writable (not a directory: "},
        {"log directory not writable",
         [&](TestApp& app) { blocker(app); app.log_dir = app.root / "file" / "logs"; },
         "log: no log file in ", "/file/logs (not a directory: "},
        {"log directory unresolvable", [](TestApp& app) { app.log_dir.clear(); }, "log: no log directory (", ""},
        {"no session bus",
         [](TestApp& app) {
             app.check_session_bus = [] { return make_error(ErrorCode::unavailable, "no address"); };
             // This check succeeds, so the missing bus must be reported by the dbus line alone,
             // with no keyring line beside it.
             app.check_secret_service = [] { return Result<void>{}; };
         },
         "dbus: no session bus (no address); nothing can be signed in or stored and no tray icon is shown", ""},
        {"no Secret Service",
         [](TestApp& app) {
             app.check_session_bus = [] { return Result<void>{}; };
             app.check_secret_service = [] { return make_error(ErrorCode::unavailable, "not provided"); };
         },
         "keyring: no Secret Service (not provided); nothing can be signed in or stored", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        c.arrange(app);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(app.start().has_value()) << "start-up goes on";
        // The service checks run beside start-up.
        for (int i = 0; i < 1000 && !c.prefix.empty() && lines_with(app.log_messages(), c.prefix).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The capture ends only after the wait, so it includes lines written by the checks that
        // run off the main thread. The wait stops at the first matching line or after 1000 rounds
        // of 10 ms, about ten seconds; a case that expects no line skips it.
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto messages = app.log_messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0], start_line());
        for (const auto& p : prefixes) {
            const auto found = lines_with(messages, p);
            if (!c.prefix.empty() && c.prefix.starts_with(p)) {
                // Exactly one line: a fault noticed at several points of start-up must still be
                // said once.
                ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(messages);
                EXPECT_TRUE(found[0].starts_with(c.prefix)) << found[0];
                EXPECT_NE(found[0].find(c.contains), std::string::npos) << found[0];
                EXPECT_NE(err.find(found[0]), std::string::npos) << "standard error has it too";
            } else {
                EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
            }
        }
    }
}

TEST(start, a_dropped_hand_over_and_a_missing_tray_host_are_logged) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    // Calls the handlers directly, as the shell would. The hand-over comes first and the tray
    // callback second, which fixes the last two log lines checked below.
    app.spec.on_handover_dropped(*app.shell, "malformed");
    auto trays = app.shell->trays();
    ASSERT_EQ(trays.size(), 1u);
    ASSERT_TRUE(trays[0].on_no_host);
    trays[0].on_no_host();
    auto messages = app.log_messages();
    EXPECT_EQ(lines_with(messages, "shell: dropped a hand-over").size(), 1u);
    EXPECT_EQ(messages.at(messages.size() - 2), "shell: dropped a hand-over from a second launch (malformed)");
    EXPECT_EQ(messages.back(), "tray: no StatusNotifier host; no tray icon is shown");
}

TEST(start, a_failing_launch_at_login_is_logged_and_start_goes_on) {
    TestApp app;
    // Set before start(), since the default settings make start-up enable launch at login. The
    // error's text must reach the log while start() still succeeds.
    app.autostart.fail_with("no autostart directory");
    ASSERT_TRUE(app.start().has_value());
    auto messages = app.log_messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "autostart: enable failed: no autostart directory"),
              messages.end());
}

TEST(start, a_second_instance_changes_nothing) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    auto& spec = app.spec;
    // The running instance holds the lock and hands each later launch to its main queue, as the
    // desktop shell does; a second launch finds the lock taken and hands its arguments over.
    const auto dir = app.root / "run";
    std::filesystem::create_directories(dir);
    auto primary = shell::SingleInstance::acquire(dir);
    ASSERT_TRUE(primary) << primary.error().message;
    // Atomic because the listener need not run on this thread. It is raised only after the handler
    // has returned, so a count of 1 means the handler's effects can be compared.
    std::atomic<int> delivered{0};
    (*primary)->listen([&](shell::Handover h) {
        // The handler belongs on the main thread, so the listener only queues it. The hand-over is
        // moved into the closure, and `mutable` lets its arguments be moved on from there.
        app.shell->run_on_main([&, h = std::move(h)]() mutable {
            spec.on_second_instance(*app.shell, std::move(h.args), std::move(h.cwd));
            ++delivered;
        });
    });
    // The state is recorded before the second launch, so any log line, event or window change
    // caused by the hand-over shows up as a difference.
    const auto log_before = log_snapshot(app.ctx->log_ring);
    const auto popover_before = app.shell->window("popover");
    const auto emitted_before = app.shell->emitted().size();

    auto second = shell::SingleInstance::acquire(dir);
    ASSERT_TRUE(second);
    ASSERT_EQ((*second)->role(), shell::SingleInstance::Role::secondary);
    ASSERT_TRUE((*second)->hand_over({{"--x", "trigger"}, "/"}));
    // This thread plays the main loop: without run_main_queue() the queued handler would never
    // run. The 20 second limit turns a lost hand-over into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (delivered.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        app.shell->run_main_queue();
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    // Without this the comparisons below would also hold for a hand-over that never arrived.
    ASSERT_EQ(delivered.load(), 1) << "the launch reached the running instance";
    EXPECT_EQ(log_snapshot(app.ctx->log_ring), log_before);
    EXPECT_EQ(app.shell->emitted().size(), emitted_before);
    // Fatal, so that the second window is known to exist before it is dereferenced below.
    ASSERT_EQ(popover_before.has_value(), app.shell->window("popover").has_value());
    if (popover_before) {
        EXPECT_EQ(popover_before->visible, app.shell->window("popover")->visible);
    }
    EXPECT_FALSE(app.shell->exit_code().has_value());
}

TEST(start, leftovers_of_interrupted_writes_are_removed_and_nothing_else) {
    TestApp app;
    const auto artifacts = app.data_dir / "artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string hash(64, 'a');
    // Each name is a file the application writes, then ".tmp-" and six characters; an artifact's
    // own name is 64 characters and ".wasm".
    const std::vector<std::filesystem::path> ours{
        app.data_dir / "receipts.json.tmp-Ab12Cd", app.data_dir / "settings.json.tmp-000000",
        app.data_dir / "device_id.tmp-zzzzzz", artifacts / (hash + ".wasm.tmp-q1w2e3")};
    // Near misses that must survive: a finished file, an unknown base name, a suffix of seven
    // characters instead of six, a ".bad-" copy, and an artifact whose name is not a hash.
    const std::vector<std::filesystem::path> others{
        app.data_dir / "receipts.json", app.data_dir / "notes.txt.tmp-Ab12Cd", app.data_dir / "receipts.json.tmp-long123",
        app.data_dir / "receipts.json.bad-20260101T120000Z", artifacts / "page.html.tmp-q1w2e3",
        artifacts / (hash + ".wasm")};
    for (const auto& p : ours) std::ofstream(p) << "half";
    for (const auto& p : others) std::ofstream(p) << "{}";
    ASSERT_TRUE(app.start().has_value());
    for (const auto& p : ours) EXPECT_FALSE(std::filesystem::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(std::filesystem::exists(p)) << p;
    const auto lines = app.log_messages();
    // The number is the size of `ours`, so it has to change whenever that list does. The count of
    // 1 asks for one summary line, not one per file.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "storage: removed 4 unfinished files of interrupted writes"), 1)
        << ::testing::PrintToString(lines);

    // A start with none to remove says nothing of them.
    TestApp again;
    again.data_dir = app.data_dir;
    ASSERT_TRUE(again.start().has_value());
    for (const auto& l : again.log_messages()) EXPECT_EQ(l.find("interrupted writes"), std::string::npos) << l;
}

// Start-up hands the runtime what it settled (here the private fallback, as the shell has no data
// directory) and AppCtx's own shared state: a run's segments, its local steps, the module cache and
// the receipts all read this one value.
TEST(start, the_runtime_context_carries_what_start_up_settled_and_shares_its_state) {
    TestApp app;
    app.data_dir.clear();
    ASSERT_TRUE(app.start().has_value());
    const RuntimeContext& runtime = app.context().runtime;
    EXPECT_EQ(runtime.data_dir, app.root / "fallback");
    EXPECT_EQ(runtime.data_dir, app.ctx->data_dir);
    EXPECT_EQ(receipts_path(runtime), app.root / "fallback" / "receipts.json");
    EXPECT_EQ(runtime.backend_url, testing_support::test_backend);
    EXPECT_EQ(runtime.api_key, testing_support::test_key);
    EXPECT_EQ(runtime.device_id, app.ctx->device_id);
    EXPECT_FALSE(runtime.allow_loopback_fetch);
    // Compares the pointers, not the numbers behind them: two separate counters both at 0 would
    // fail here, and a cancel on one would not reach runs that watch the other.
    EXPECT_EQ(runtime.run_generation, app.ctx->run_generation) << "pipeline_cancel and every run share AppCtx's";
    EXPECT_EQ(runtime.log_ring, app.ctx->log_ring);

    // prefer_local as the settings stand at each read.
    EXPECT_FALSE(runtime.read_prefer_local());
    // Changes the settings through AppCtx after the runtime context was built. The next read must
    // see the change, so the context may not hold a copy taken at start.
    ASSERT_TRUE(modify_settings(*app.ctx, [](Settings& s) {
        s.prefer_local = true;
        return true;
    }));
    EXPECT_TRUE(runtime.read_prefer_local());

    // The session token of the process's cache, and the client secrets of the credential store.
    EXPECT_EQ(runtime.read_session_token(), std::nullopt);
    ASSERT_TRUE(store_session_token("tok-r"));
    EXPECT_EQ(runtime.read_session_token(), "tok-r");
    // The token cache outlives this test's application, so the token is cleared for the tests that
    // follow in the same process.
    ASSERT_TRUE(clear_session_token());
    // Both callbacks must be set before they are called. The same secret is then asked for before
    // and after it is saved, which shows that lookups go to the store each time.
    ASSERT_TRUE(runtime.secrets.has_client_secret && runtime.secrets.client_secrets_for_host);
    EXPECT_FALSE(runtime.secrets.has_client_secret("api.example.com", "key"));
    ASSERT_TRUE(ClientSecrets{*app.ctx}.save_client_secrets({{"api.example.com", "key", "v"}}));
    EXPECT_TRUE(runtime.secrets.has_client_secret("api.example.com", "key"));
    EXPECT_EQ(runtime.secrets.client_secrets_for_host("api.example.com"),
              (std::vector<StoredSecret>{{"api.example.com", "key", "v"}}));
}

// The hotkey's context reads and writes AppCtx's own state: the flags a sign-in and an install set,
// the paste target, the settings and the update version as they stand, and its fault reports go out
// from the shell's task runtime.
TEST(start, the_hotkey_context_works_on_the_shared_state) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    // Empties the queue of start-up's own tasks, so the one pending task counted at the end can
    // only be the fault report.
    app.tasks.run_all();
    const HotkeyContext& hotkey = app.context().hotkey;
    EXPECT_EQ(hotkey.shell, app.shell.get());
    EXPECT_EQ(hotkey.device_id, app.ctx->device_id);
    EXPECT_EQ(hotkey.backend_url, testing_support::test_backend);
    EXPECT_EQ(hotkey.api_key, testing_support::test_key);
    EXPECT_EQ(hotkey.log_ring, app.ctx->log_ring);
    EXPECT_EQ(hotkey.popover_open, app.ctx->popover_open);
    EXPECT_EQ(hotkey.hotkey_ok, app.ctx->hotkey_ok);
    // Set through AppCtx and read back through the hotkey context; the two agree only if they
    // share the same flags.
    app.ctx->auth_in_progress.store(true);
    app.ctx->install_in_flight.store(true);
    EXPECT_TRUE(hotkey.auth_in_progress->load());
    EXPECT_TRUE(hotkey.install_in_flight->load());

    hotkey.remember_paste_target({0x400007, true});
    {
        // The mutex guards both fields, so they are read as a pair. The block ends the lock before
        // hotkey.paste_target() is called.
        std::lock_guard lock{app.ctx->paste_target_mutex};
        EXPECT_EQ(app.ctx->paste_target, 0x400007);
        EXPECT_TRUE(app.ctx->paste_target_followed_pointer);
    }
    EXPECT_EQ(hotkey.paste_target().window, 0x400007u);
    EXPECT_TRUE(hotkey.paste_target().followed_pointer);

    ASSERT_TRUE(modify_settings(*app.ctx, [](Settings& s) {
        s.theme = "dark";
        s.app_lang = "de";
        s.action_config = nlohmann::json{{"a", 1}};
        s.prefer_local = true;
        return true;
    }));
    const auto settings = hotkey.read_settings();
    EXPECT_EQ(settings.theme, "dark");
    EXPECT_EQ(settings.app_lang, "de");
    EXPECT_EQ(settings.action_config, (nlohmann::json{{"a", 1}}));
    EXPECT_TRUE(settings.prefer_local);
    EXPECT_EQ(hotkey.read_update_version(), std::nullopt);
    {
        std::lock_guard lock{app.ctx->update_version_mutex};
        app.ctx->update_version = "0.7.0";
    }
    EXPECT_EQ(hotkey.read_update_version(), "0.7.0");

    ASSERT_TRUE(store_session_token("tok-h"));
    EXPECT_EQ(hotkey.read_token(), "tok-h");
    ASSERT_TRUE(clear_session_token());

    hotkey.report_fault(hotkey::FaultReason::hotkey_dead);
    // Queuing is logged at once, while the sending itself is still waiting in the task runtime, as
    // the pending count shows.
    EXPECT_EQ(app.log_messages().back(), "fault report: queued (hotkey_dead)");
    EXPECT_EQ(app.tasks.pending(), 1u) << "sent from the shell's task runtime, not the watchdog's thread";
}

TEST(start, process_start_is_written_once) {
    using namespace std::chrono;
    // An earlier test in the same process may already have set the time, so `first` is whatever is
    // stored and need not be 100 seconds. Either way the second call must answer that same value
    // and leave it unchanged.
    auto first = set_process_start(system_clock::time_point{seconds{100}});
    EXPECT_EQ(set_process_start(system_clock::time_point{seconds{200}}), first);
    EXPECT_EQ(process_start(), first);
}

}  // namespace
}  // namespace korvana
