/*
 * Runs the settings synchronisation in a headless app against a local dev service and checks each
 * run by what leaves the app, what stays in settings.json and what the log says. A test puts the
 * local action_config and its dirty flag in place, prepares the account's side, then runs the
 * task. A dirty configuration is sent with a PUT at once. A clean one starts with a GET, after
 * which the run adopts the account's configuration, pushes the local one when the account's is
 * empty, or does nothing. Log lines pile up over a whole test, so the looping tests compare with a
 * count taken before the run.
 */
#include "account/sync/settings_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/commands/commands.h"
#include "core/entry_points.h"
#include "core/settings_store.h"
#include "core/test_app.h"
#include "core/token/session_token.h"
#include "dev_service.h"
#include "platform/files.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The document as it travels in both directions: an object whose one member is action_config.
// Tests that need a further member beside it build the JSON themselves.
json doc(json action_config) { return json{{"action_config", std::move(action_config)}}; }

// The application over the headless shell, its sync talking to the dev service.
class SyncService : public ::testing::Test {
protected:
    testing_support::TestApp app;
    devservice::DevService service{testing_support::test_key};
    const std::string token = "tok-sync";

    void SetUp() override {
        ASSERT_TRUE(app.start().has_value());
        app.tasks.run_all();  // start-up's own run: no token yet, so it ends at once
        ASSERT_GT(service.start(0), 0);
        app.ctx->backend_url = service.base_url();
        // The tests count requests exactly, so the record has to be empty when the body begins.
        service.reset();
    }
    void TearDown() override { service.stop(); }

    // Both halves are needed: the service must know the token and the app must have it stored.
    // With the second half alone the service answers 401, which one case below relies on.
    void sign_in_as(const std::string& t) {
        service.add_account(t);
        store_session_token(t);
    }
    // Memory and file are changed under one lock, so a run starts with the two in agreement. A
    // failed ASSERT here returns from this helper only; the test that called it goes on.
    void set_local(json action_config, bool dirty) {
        std::lock_guard lock{app.ctx->settings_mutex};
        app.ctx->settings.action_config = std::move(action_config);
        app.ctx->settings.settings_dirty = dirty;
        ASSERT_TRUE(save_settings(app.ctx->settings_path, app.ctx->settings).has_value());
    }
    // Reads from disk rather than from memory, so a change the run forgot to save shows up as a
    // failure.
    Settings file_settings() { return load_settings(app.ctx->settings_path); }
    // The prefix leaves out the "settings: ..." lines about reading and writing the file; those
    // are counted separately with lines_with.
    std::vector<std::string> sync_lines() {
        std::vector<std::string> out;
        for (auto& m : app.log_messages())
            if (m.starts_with("settings sync:")) out.push_back(m);
        return out;
    }
    // The task as its starters start it, run to its end.
    void run_task() {
        sync_settings_with_account(sync_context(app.context().account));
        // Exactly one task: a leftover from an earlier step, or a run that starts another run,
        // fails here.
        EXPECT_EQ(app.tasks.run_all(), 1);
    }
    std::vector<devservice::RecordedRequest> settings_requests() {
        std::vector<devservice::RecordedRequest> out;
        for (auto& r : service.requests())
            if (r.path == "/v1/settings") out.push_back(r);
        return out;
    }
    void wait_for_requests(std::size_t n) {
        // The time limit turns a run that never calls into a failure instead of a hang. The check
        // after the loop is for equality, so a request too many fails as well.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (settings_requests().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        ASSERT_EQ(settings_requests().size(), n);
    }
};

TEST_F(SyncService, signed_out_makes_no_request_and_keeps_the_change) {
    set_local(json{{"a", {{"x", 1}}}}, true);
    const int blocking_before = app.tasks.spawned_blocking();
    run_task();
    EXPECT_EQ(app.tasks.spawned_blocking(), blocking_before + 1);  // the token is read off the workers
    EXPECT_TRUE(service.requests().empty());
    // The flag must outlive the signed-out run, or the change would not be pushed by a later one.
    EXPECT_TRUE(file_settings().settings_dirty);
    EXPECT_TRUE(sync_lines().empty());
}

TEST_F(SyncService, a_dirty_run_pushes_once_and_clears_the_flag_only_on_success) {
    struct Case {
        const char* name;
        int status;
        bool dirty_after;
        const char* line;
    };
    const Case cases[] = {
        {"2xx clears the flag", 200, false, "settings sync: pushed to account"},
        {"204 is a success too", 204, false, "settings sync: pushed to account"},
        {"500 keeps it for the next occasion", 500, true, "settings sync: push failed — will retry on next save/startup"},
        {"401 as well", 401, true, "settings sync: push failed — will retry on next save/startup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        sign_in_as(token);
        // For 200 no script is set and the service answers the PUT in its ordinary way.
        if (c.status != 200) service.set_settings_script(json{{"status", c.status}});
        if (c.status == 401) service.reset();  // the token is no account of the service any more
        const auto lines_before = sync_lines().size();
        // The keys are given as b, a on purpose. The JSON type keeps object members sorted, so the
        // body expected below has a before b and can be compared as exact text.
        set_local(json{{"b", {{"y", 2}}}, {"a", {{"x", 1}}}}, true);
        run_task();
        const auto requests = settings_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "PUT");  // a dirty run reads nothing first
        EXPECT_EQ(requests[0].body, R"({"action_config":{"a":{"x":1},"b":{"y":2}}})");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_FALSE(requests[0].header("x-api-key").has_value());
        EXPECT_FALSE(requests[0].header("x-device-id").has_value());
        EXPECT_EQ(file_settings().settings_dirty, c.dirty_after);
        const auto lines = sync_lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back(), c.line);
    }
}

TEST_F(SyncService, adopts_a_non_empty_account_configuration) {
    sign_in_as(token);
    set_local(json::object(), false);
    service.set_account_settings(token, doc({{"a", {{"x", 1}}}}));
    run_task();
    const auto requests = settings_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    EXPECT_FALSE(requests[0].header("Content-Type").has_value());
    EXPECT_EQ(file_settings().action_config, json({{"a", {{"x", 1}}}}));
    // An adopted configuration is no local change. Were it marked dirty, the next run would push
    // it straight back to the account.
    EXPECT_FALSE(file_settings().settings_dirty);
    EXPECT_EQ(sync_lines(), std::vector<std::string>{"settings sync: adopted account settings"});

    // Equal now: nothing more. With an extra member it never equals, so every run adopts again.
    run_task();
    EXPECT_EQ(sync_lines().size(), 1u);
    // The whole document is compared, not action_config alone. The local side has no "updated", so
    // the two runs below each log an adoption and take the count from 1 to 3.
    service.set_account_settings(token, json{{"action_config", {{"a", {{"x", 1}}}}}, {"updated", 7}});
    run_task();
    run_task();
    EXPECT_EQ(sync_lines().size(), 3u);
    EXPECT_EQ(file_settings().action_config, json({{"a", {{"x", 1}}}}));
}

TEST_F(SyncService, unusable_account_answers_change_nothing) {
    struct Case {
        const char* name;
        json script;
        json local;
        std::optional<json> account;
    };
    // Used as the local side of the failed reads, it is non-empty, so a run that took a failed
    // read for an empty account would push it and be caught by the request count.
    const json mine = json{{"m", {{"k", 1}}}};
    // The first four cases are reads that give no usable document, the next two leave nothing to
    // do. The last is the contrast: it must adopt.
    const Case cases[] = {
        {"404", json{{"status", 404}}, mine, std::nullopt},
        {"a body that is not JSON", json{{"body", "<html>"}}, mine, std::nullopt},
        {"JSON null", json{{"body", "null"}}, mine, std::nullopt},
        {"a JSON array", json{{"body", "[]"}}, mine, std::nullopt},
        {"both configurations empty", json::object(), json::object(), doc(json::object())},
        {"the account's equals the local one", json::object(), mine, doc(mine)},
        {"1 on one side and 1.0 on the other is a difference the account wins", json::object(),
         json{{"m", {{"k", 1.0}}}}, doc(mine)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        sign_in_as(token);
        if (c.account) service.set_account_settings(token, *c.account);
        service.set_settings_script(c.script);
        set_local(c.local, false);
        // The fallback text differs from the one used after the run, so two failed reads can't
        // pass as an unchanged file.
        const auto before = platform::read_file(app.ctx->settings_path).value_or("<unreadable>");
        const auto lines_before = sync_lines().size();
        run_task();
        const auto requests = settings_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        // In the last case the account has k as 1 and the local side 1.0. json_equal tells them
        // apart, so adopts is true. The plain == of the JSON type takes them as equal, which is
        // why the result below is checked with json_equal too.
        const bool adopts = c.account && !json_equal(*c.account, doc(c.local)) && !(*c.account)["action_config"].empty();
        if (adopts) {
            EXPECT_EQ(sync_lines().size(), lines_before + 1);
            EXPECT_TRUE(json_equal(file_settings().action_config, mine));
        } else {
            EXPECT_EQ(sync_lines().size(), lines_before);
            EXPECT_EQ(platform::read_file(app.ctx->settings_path).value_or(""), before);
        }
    }
}

TEST_F(SyncService, a_push_decided_without_a_change_fails_silently) {
    sign_in_as(token);
    set_local(json{{"a", {{"x", 1}}}}, false);
    service.set_account_settings(token, doc(json::object()));
    // The script is limited to PUT, so the GET still gets the account's real, empty configuration
    // and the run goes on to decide for a push.
    service.set_settings_script(json{{"status", 503}, {"method", "PUT"}});
    run_task();
    const auto requests = settings_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, R"({"action_config":{"a":{"x":1}}})");
    // Unlike the failed push of a dirty configuration, this one promises no retry in the log and
    // sets no flag. The next run reads the account again and reaches the same decision by itself.
    EXPECT_TRUE(sync_lines().empty());
    EXPECT_FALSE(file_settings().settings_dirty);

    // The same answered with success: pushed, logged.
    service.set_settings_script(json::object());
    run_task();
    EXPECT_EQ(sync_lines(), std::vector<std::string>{"settings sync: pushed to account"});
    EXPECT_EQ(service.account_settings(token), doc({{"a", {{"x", 1}}}}));
}

// The account may send what no page could save: a configuration past the depth or the size a local
// one may have (one of 20,000 levels made settings.json 800 MB). Nothing of it is adopted, compared
// or pushed over; the run says why and leaves both sides as they are.
TEST_F(SyncService, an_account_configuration_out_of_bounds_is_not_adopted) {
    auto nested = [](int depth) {
        json v = 1;
        // Each turn wraps the value in one more array: nested(2) gives [[1]].
        for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
        return v;
    };
    json wide = json::object();
    // Each entry takes about 52 bytes as text, comma included, so 30,000 of them make about
    // 1,560,000 bytes, well over the limit of 1,048,576. The zero padding keeps the keys equally
    // long.
    for (int i = 0; i < 30000; ++i) wide[fmt::format("action-{:06}", i)] = {{"tone", "a warm and friendly tone"}};
    struct Case { const char* name; json account; std::string why; };
    // In the third case action_config itself is within bounds; the depth of its neighbour alone is
    // enough to refuse the document. The limit there is 33, one more than for action_config, which
    // sits one level inside the document.
    const Case cases[] = {
        {"nested past the depth", doc({{"a", nested(40)}}), "action_config nested deeper than 32 levels"},
        {"past the size", doc(wide), "action_config more than 1048576 bytes as JSON text"},
        {"another member nested past any bound", json{{"action_config", {{"a", 1}}}, {"x", nested(5000)}},
         "the document nested deeper than 33 levels"},
    };
    const json mine = json{{"m", {{"k", 1}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        sign_in_as(token);
        service.set_account_settings(token, c.account);
        set_local(mine, false);
        const auto before = platform::read_file(app.ctx->settings_path).value_or("<unreadable>");
        const auto lines_before = sync_lines().size();
        run_task();
        const auto requests = settings_requests();
        ASSERT_EQ(requests.size(), 1u) << "read, and nothing pushed over the account's";
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(platform::read_file(app.ctx->settings_path).value_or(""), before);
        // Memory is checked beside the file, since an adoption that was never written would leave
        // the file's bytes unchanged.
        EXPECT_EQ(current_settings(*app.ctx).action_config, mine);
        const auto lines = sync_lines();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back(), "settings sync: account settings not adopted (" + c.why + ")");
    }
}

// A save that lands while a call is held: the settings mutex is free meanwhile, and the run's
// re-checks keep the save.
TEST_F(SyncService, saves_during_a_held_call_are_not_lost) {
    auto settings_with = [&](json action_config, std::string theme) {
        // Starts from the current settings, because a save hands over the whole structure; only
        // the configuration and the theme are to differ.
        Settings s = current_settings(*app.ctx);
        s.action_config = std::move(action_config);
        s.theme = std::move(theme);
        return s;
    };
    struct Case {
        const char* name;
        bool dirty;               // the run pushes (true) or adopts (false)
        json saved_config;        // what the user saves while the call is held
        bool dirty_after;
        std::vector<std::string> lines;
        json config_after;
    };
    const json sent = json{{"a", {{"x", 1}}}};
    const json account = json{{"acct", {{"z", 3}}}};
    // In the second case the account received "a" while the user already has "newer", so the flag
    // must stay for another push. In the third the saved configuration equals what was sent, so
    // nothing is left to push.
    const Case cases[] = {
        {"an adopt gives way to a save made meanwhile", false, json{{"mine", 1}}, true, {}, json{{"mine", 1}}},
        {"a push leaves the flag when action_config changed meanwhile", true, json{{"newer", 2}}, true,
         {"settings sync: pushed to account"}, json{{"newer", 2}}},
        {"a push clears the flag when only the theme changed", true, sent, false,
         {"settings sync: pushed to account"}, sent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        sign_in_as(token);
        service.set_account_settings(token, doc(account));
        service.set_settings_script(json{{"hold", true}, {"hold_ms", 20'000}});
        // A clean, empty local side against a non-empty account makes adoption due in the first
        // case, so only the save made meanwhile can prevent it.
        set_local(c.dirty ? sent : json::object(), c.dirty);
        const auto lines_before = sync_lines().size();

        // The run gets its own thread because it blocks in the held call, while this thread has to
        // save in the meantime.
        auto run = std::async(std::launch::async, [&] { run_settings_sync(*app.ctx); });
        // Once the request has arrived, the run has already decided what to do, so the save falls
        // between that decision and the answer. A failure in here does not leave the test, so the
        // hold is still released below.
        wait_for_requests(1);
        const auto started = std::chrono::steady_clock::now();
        auto saved = commands::set_settings(app.context(), settings_with(c.saved_config, "light"));
        EXPECT_TRUE(saved.has_value());
        // The call may be held for 20 seconds. A save that had to wait for it would go far past 5.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the save waited for the held call";
        // The release must come before get(), which would otherwise wait until the hold runs out.
        service.release_holds();
        run.get();

        const auto lines = sync_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(lines_before), lines.end()), c.lines);
        const Settings file = file_settings();
        EXPECT_EQ(file.settings_dirty, c.dirty_after);
        EXPECT_EQ(file.action_config, c.config_after);
        // The run must write its result over the settings as they are now, not over the copy it
        // began with, or the new theme would be lost.
        EXPECT_EQ(file.theme, "light");
        app.tasks.run_all();  // the save's own run (not held any more): leaves the case behind
    }
}

// The same application, started over a settings.json that does not load (cut short).
class SyncOverDamagedSettings : public SyncService {
protected:
    const std::string damaged = R"({"theme":"light","app_lang")";
    void SetUp() override {
        // The damaged file has to be in place before the base SetUp, which starts the app.
        std::filesystem::create_directories(app.data_dir);
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the app starts.
        std::ofstream(app.data_dir / "settings.json", std::ios::binary) << damaged;
        SyncService::SetUp();
    }
    // The one damaged copy kept aside, under its time-stamped name ("settings.json.bad-<UTC time>").
    std::string kept_copy() const {
        std::vector<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(app.data_dir))
            if (e.path().filename().string().starts_with("settings.json.bad-")) kept.push_back(e.path());
        // Any count but one comes back as text such as "<0 kept copies>", which can't equal the
        // damaged content and shows the count in the failure message.
        if (kept.size() != 1) return "<" + std::to_string(kept.size()) + " kept copies>";
        return platform::read_file(kept[0]).value_or("<unreadable>");
    }
    int lines_with(const std::string& part) {
        int n = 0;
        for (const auto& m : app.log_messages()) n += m.find(part) != std::string::npos;
        return n;
    }
};

TEST_F(SyncOverDamagedSettings, an_adopt_keeps_the_damaged_file_aside_and_a_failed_write_is_logged) {
    sign_in_as(token);
    service.set_account_settings(token, doc({{"a", {{"x", 1}}}}));
    // Starting the app over the damaged file must leave it as it is; it is the first write that
    // sets it aside.
    ASSERT_EQ(platform::read_file(app.ctx->settings_path).value_or("<missing>"), damaged);
    run_task();
    EXPECT_EQ(sync_lines(), std::vector<std::string>{"settings sync: adopted account settings"});
    EXPECT_EQ(kept_copy(), damaged)
        << "the adopt wrote over the user's only copy";
    EXPECT_EQ(file_settings().action_config, json({{"a", {{"x", 1}}}}));
    // The damaged text is 27 bytes long, so the parser runs out of input at byte 28.
    EXPECT_EQ(lines_with("settings: settings.json could not be read (not valid JSON at byte 28); kept as "
                         "settings.json.bad"),
              1);

    // A write that fails, after an adopt and after a push, is said; memory takes the change all the same.
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    // "blocker" is a regular file, so nothing can be created beneath it and each write to this
    // path fails, whatever rights the test runs with.
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    service.set_account_settings(token, doc({{"b", {{"y", 2}}}}));
    run_task();
    EXPECT_EQ(current_settings(*app.ctx).action_config, json({{"b", {{"y", 2}}}}));
    EXPECT_EQ(lines_with("settings: settings.json could not be written ("), 1);
    {
        // set_local would not do here: it expects its save to succeed. The block ends the lock
        // before the run starts.
        std::lock_guard lock{app.ctx->settings_mutex};
        app.ctx->settings.action_config = json{{"c", {{"z", 3}}}};
        app.ctx->settings.settings_dirty = true;
    }
    run_task();
    EXPECT_EQ(sync_lines().back(), "settings sync: pushed to account");
    // The account has the configuration, so the flag is cleared in memory even though the file
    // could not be written. That failure is the second one counted below.
    EXPECT_FALSE(current_settings(*app.ctx).settings_dirty);
    EXPECT_EQ(lines_with("settings: settings.json could not be written ("), 2);
    EXPECT_EQ(kept_copy(), damaged);
}

}  // namespace
}  // namespace korvana
