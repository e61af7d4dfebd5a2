/*
 * Checks that the settings record in memory and settings.json stay equal under racing writers,
 * failed saves and damaged files. Some tests call the store's functions directly, others go
 * through the page's set_settings command, and both kinds then compare the record, the file's
 * bytes, the copies kept aside and the log. Each test starts a TestApp over its own temporary
 * folder. A file that is to be found at start must be written before start(), while a save is made
 * to fail afterwards, by a path that cannot exist or a folder without write permission.
 */
#include "core/settings_store.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/test_app.h"
#include "platform/files.h"
#include "tests/support/permissions.h"

#include <sys/stat.h>

namespace korvana {
namespace {

using testing_support::TestApp;

// Two threads each add 1 to a counter 40 times while a third replaces the whole record 40 times.
// Afterwards the file must parse and equal the record in memory.
TEST(settings_store, concurrent_writers_leave_the_file_equal_to_memory) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    // Set without the mutex, which is fine only because no writer thread runs yet. The counter
    // must exist before the first bump reads it as an int.
    app.ctx->settings.action_config = nlohmann::json{{"count", 0}};
    auto bump = [&] {
        for (int i = 0; i < 40; ++i) {
            auto r = modify_settings(*app.ctx, [](Settings& s) {
                s.action_config["count"] = s.action_config["count"].get<int>() + 1;
                return true;
            });
            ASSERT_TRUE(r.has_value());
        }
    };
    auto replace = [&] {
        for (int i = 0; i < 40; ++i) {
            // Reading and committing take the mutex separately, so a bump that falls between them
            // is overwritten with the older count. That is why the test compares file and memory
            // and does not expect a count of 80.
            Settings s = current_settings(*app.ctx);
            // Steps through the known themes, so that successive replacements differ and stay
            // within the values the settings accept.
            s.theme = known_themes[static_cast<std::size_t>(i) % known_themes.size()];
            // A whole-record writer racing the read-modify-writes; it may undo a bump, never tear the file.
            (void)commit_settings(*app.ctx, s);
        }
    };
    std::thread a{bump}, b{bump}, c{replace};
    a.join();
    b.join();
    c.join();
    auto file = parse_settings(platform::read_file(app.ctx->settings_path).value());
    ASSERT_TRUE(file.has_value()) << "the file is always one whole record";
    EXPECT_EQ(*file, current_settings(*app.ctx));
}

TEST(settings_store, an_unchanged_record_is_not_saved) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    auto r = modify_settings(*app.ctx, [](Settings&) { return false; });
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // The file's absence shows two things: the start wrote none, and a change that answers false
    // does not reach the save.
    EXPECT_FALSE(std::filesystem::exists(app.ctx->settings_path));

    r = modify_settings(*app.ctx, [](Settings& s) {
        s.settings_dirty = true;
        return true;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(load_settings(app.ctx->settings_path).settings_dirty);

    // A failed save is answered, and memory keeps the stored record.
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    // "blocker" is an ordinary file, so no path below it can be created and the save must fail,
    // whatever the user's permissions.
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    r = modify_settings(*app.ctx, [](Settings& s) {
        s.theme = "light";
        return true;
    });
    EXPECT_FALSE(r.has_value());
    // Still the default theme: the edit was made on a copy, which was dropped when its save
    // failed.
    EXPECT_EQ(current_settings(*app.ctx).theme, "dark");
}

// A complete set_settings argument in the page's spelling, appLang, where the file itself uses
// app_lang. Only the theme varies; a test that needs another field changes it in the result.
nlohmann::json page_settings(const std::string& theme) {
    return {{"theme", theme}, {"appLang", "de"}, {"actionConfig", nlohmann::json::object()}, {"autostart", false},
            {"modelMode", "default"}, {"providerBaseUrl", ""}, {"localAgent", ""}, {"preferLocal", false}};
}

// Counts lines, not occurrences: the comparison adds 1 for a line that contains `part`, however
// often.
int count_lines_with(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

// The copies of settings.json kept aside in `dir`, oldest first ("settings.json.bad-<UTC time>").
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("settings.json.bad-")) out.push_back(e.path());
    // A directory is listed in no particular order; since the names differ only in their time,
    // sorting by name sorts by age.
    std::sort(out.begin(), out.end());
    return out;
}

// Each case goes through three stages: the start leaves the damaged file alone and uses defaults,
// the first save moves its bytes aside, and the second save finds a good file and keeps nothing
// more.
TEST(settings_store, a_damaged_file_is_kept_aside_by_the_first_save) {
    struct Case { const char* name; std::string bytes; const char* reason; };
    // The reasons are compared word for word through the log line. Byte positions count from 1:
    // the "cut short" text has 27 bytes, so its error is at byte 28, just past the end. The last
    // two cases lie beyond their limits: 40 nested arrays against 32 levels, and a value of
    // 3145728 bytes against a file limit of 2097152.
    const Case cases[] = {
        {"garbage", "\x01\x02 not json at all", "not valid JSON at byte 1"},
        {"cut short", R"({"theme":"light","app_lang")", "not valid JSON at byte 28"},
        {"a wrong type in one field", R"({"theme":"light","autostart":"yes"})", "autostart is not a boolean"},
        {"an array", "[]", "not a JSON object"},
        {"empty", "", "the file is empty"},
        {"a byte order mark", "\xEF\xBB\xBF{\"theme\":\"light\"}", "it begins with a byte order mark"},
        {"not UTF-8", "{\"theme\":\"\xFF\"}", "not valid UTF-8"},
        {"a repeated key", R"({"theme":"light","theme":"dark"})", "a key occurs twice"},
        // Values past their bounds are as damaged as a wrong type: a grown file made every start slow.
        {"a theme the pages do not offer", R"({"theme":"solarized"})", "theme: not one of dark, light, system"},
        {"an action configuration nested past its depth",
         R"({"action_config":)" + std::string(40, '[') + std::string(40, ']') + "}",
         "action_config: nested deeper than 32 levels"},
        {"a file past its size, refused before it is read",
         R"({"action_config":{"a":")" + std::string(3 << 20, 'x') + R"("}})", "larger than 2097152 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        // The start has not made the folder yet, and the damaged file has to be there before it.
        std::filesystem::create_directories(app.data_dir);
        const auto file = app.data_dir / "settings.json";
        // Binary mode writes the bytes as they are, and the stream closes at the end of the
        // statement, before the start reads the file.
        std::ofstream(file, std::ios::binary) << c.bytes;
        ASSERT_TRUE(app.start().has_value());

        // Start: the defaults, and the file as it was.
        EXPECT_EQ(current_settings(*app.ctx), Settings{});
        // Loading alone must not touch the file, so a user who changes no setting still has the
        // original in place.
        EXPECT_EQ(platform::read_file(file).value(), c.bytes);
        EXPECT_TRUE(kept_copies(app.data_dir).empty());

        // The first save keeps the old bytes aside and says why they did not load.
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("light"))->answers, 1);
        const auto kept = kept_copies(app.data_dir);
        ASSERT_EQ(kept.size(), 1u);
        // The placeholder makes a missing copy fail the comparison with a readable text, even in
        // the case whose own bytes are empty.
        EXPECT_EQ(platform::read_file(kept[0]).value_or("<missing>"), c.bytes);
        EXPECT_EQ(load_settings(file).theme, "light");
        const std::string line = fmt::format("settings: settings.json could not be read ({}); kept as {}", c.reason,
                                             kept[0].filename().string());
        EXPECT_EQ(count_lines_with(app.log_messages(), line), 1) << ::testing::PrintToString(app.log_messages());

        // Later saves replace only settings.json: the kept copy stays, and nothing more is said.
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("system"))->answers, 1);
        EXPECT_EQ(kept_copies(app.data_dir), kept);
        EXPECT_EQ(platform::read_file(kept[0]).value_or("<missing>"), c.bytes);
        EXPECT_EQ(load_settings(file).theme, "system");
        // Still 1 after two saves: the line belongs to the first save, not to each one.
        EXPECT_EQ(count_lines_with(app.log_messages(), "kept as settings.json.bad"), 1);
    }
}

TEST(settings_store, every_damaged_file_is_kept_under_its_own_name) {
    // Three starts over one data folder, each finding a damaged settings.json: no copy replaces
    // another, and only the newest few stay.
    platform::TempDir shared;
    const auto data = shared / "data";
    std::filesystem::create_directories(data);
    std::vector<std::string> texts;
    // Each round is a start of its own over the shared folder, and the previous round's save left
    // a good file, so it has to be damaged again.
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        TestApp app;
        // Replaces the folder inside the TestApp's own temporary root, and must come before
        // start(), which passes the path on to the shell.
        app.data_dir = data;
        // The number makes each text different, so the comparison at the end shows which copies
        // stayed and in what order.
        texts.push_back("{damaged " + std::to_string(i));
        std::ofstream(data / "settings.json", std::ios::binary) << texts.back();
        ASSERT_TRUE(app.start().has_value());
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("light"))->answers, 1);
    }
    std::vector<std::string> kept;
    for (const auto& p : kept_copies(data)) kept.push_back(platform::read_file(p).value_or("<missing>"));
    // The newest copies are the last texts written. The range holds only while kept_damaged_copies
    // is no more than the seven rounds; a larger limit needs more rounds.
    EXPECT_EQ(kept, std::vector<std::string>(texts.end() - platform::kept_damaged_copies, texts.end()));
}

// The good file names only the theme: fields that are left out take their defaults and do not
// count as damage.
TEST(settings_store, a_good_or_missing_file_is_saved_over_without_a_copy) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "a good file" : "no file");
        TestApp app;
        std::filesystem::create_directories(app.data_dir);
        if (present) std::ofstream(app.data_dir / "settings.json") << R"({"theme":"light"})";
        ASSERT_TRUE(app.start().has_value());
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("system"))->answers, 1);
        EXPECT_EQ(load_settings(app.data_dir / "settings.json").theme, "system");
        EXPECT_FALSE(std::filesystem::exists(app.data_dir / "settings.json.bad"));
        // The message about an unreadable file begins this way, so a count of 0 shows that neither
        // a missing nor a good file is reported as damaged.
        EXPECT_EQ(count_lines_with(app.log_messages(), "settings: settings.json"), 0);
    }
}

TEST(settings_store, a_damaged_file_that_cannot_be_kept_aside_is_not_overwritten) {
    TestApp app;
    std::filesystem::create_directories(app.data_dir);
    std::ofstream(app.data_dir / "settings.json") << "{broken";
    ASSERT_TRUE(app.start().has_value());
    // The folder takes no new name: the file can be neither renamed nor replaced.
    ASSERT_EQ(::chmod(app.data_dir.c_str(), 0500), 0);
    Result<void> r;
    // A process with root's rights ignores the folder's mode, and the save would then succeed, so
    // the call runs inside this helper.
    testing::without_permission_bypass([&] { r = commit_settings(*app.ctx, Settings{}); });
    // Write permission comes back before the checks, so that the temporary folder can be removed
    // however they end.
    ASSERT_EQ(::chmod(app.data_dir.c_str(), 0700), 0);
    EXPECT_FALSE(r.has_value());
    // The damaged bytes are the only copy of the user's settings, so when they cannot be kept
    // aside the save is given up.
    EXPECT_EQ(platform::read_file(app.data_dir / "settings.json").value(), "{broken");
    EXPECT_EQ(count_lines_with(app.log_messages(), "nor kept aside"), 1);
}

TEST(settings_store, each_failed_write_is_logged) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    // Two saves fail for the same reason, and the count of 2 shows that the second is not silenced
    // as a repeat.
    for (const char* theme : {"light", "system"}) ASSERT_EQ(app.shell->invoke("set_settings", page_settings(theme))->answers, 1);
    EXPECT_EQ(count_lines_with(app.log_messages(), "settings: settings.json could not be written ("), 2);
}

// A refused change must leave no trace in five places: the record, the file, launch at login, the
// log's "settings saved" line and the task queue. The test takes its baselines after one good
// change and compares them after the refused one.
TEST(settings_store, a_change_the_data_folder_does_not_take_is_refused_and_applies_nothing) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    // Runs what the start queued, so that it is not mistaken later for work caused by a change.
    app.tasks.run_all();
    auto kept = page_settings("light");
    kept["autostart"] = false;
    auto first = app.shell->invoke("set_settings", kept);
    ASSERT_TRUE(first->answer && first->answer->ok);
    // Empties the queue again after the good change, or the check for 0 tasks further down would
    // count that change's work.
    app.tasks.run_all();
    // The number of calls is kept as well as the state, because turning the entry on and back off
    // would leave the state looking untouched.
    const auto autostart_calls = app.autostart.calls().size();
    const auto stored = platform::read_file(app.ctx->settings_path).value();

    // The data folder stops taking files (read-only or full alike: the save fails).
    ASSERT_EQ(::chmod(app.data_dir.c_str(), 0500), 0);
    // Changes two things at once, the theme in the record and launch at login outside it, so that
    // a half-applied change would show.
    auto change = page_settings("system");
    change["autostart"] = true;
    std::shared_ptr<shell::HeadlessShell::Call> call;
    testing::without_permission_bypass([&] { call = app.shell->invoke("set_settings", change); });
    ASSERT_EQ(::chmod(app.data_dir.c_str(), 0700), 0);

    // The page is told, with the reason; the record, the file and launch at login stay as they were.
    ASSERT_EQ(call->answers, 1);
    ASSERT_FALSE(call->answer->ok) << call->answer->value.dump();
    const std::string text = call->answer->value.get<std::string>();
    // The answer joins a fixed opening to the save's own error. The path that follows differs on
    // each run, so only the opening and the system's reason are compared.
    EXPECT_TRUE(text.starts_with("settings not saved: cannot create a file beside ")) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    EXPECT_EQ(current_settings(*app.ctx).theme, "light");
    EXPECT_FALSE(current_settings(*app.ctx).autostart);
    EXPECT_EQ(platform::read_file(app.ctx->settings_path).value(), stored);
    EXPECT_EQ(app.autostart.calls().size(), autostart_calls) << "launch at login is left as stored";
    EXPECT_FALSE(app.autostart.is_enabled().value());
    // Asks through the page's command as well, since that is the value the page would show after
    // the refusal.
    auto got = app.shell->invoke("get_settings");
    EXPECT_EQ(got->answer->value.at("theme"), "light");
    // The log says why, and never that it was saved.
    const auto lines = app.log_messages();
    EXPECT_EQ(count_lines_with(lines, "settings: settings.json could not be written (cannot create a file beside "), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(count_lines_with(lines, "settings saved"), 1) << "the first change's line alone";
    EXPECT_EQ(app.tasks.run_all(), 0) << "no synchronisation starts for a change that was not kept";

    // A folder that takes files again: the next change is saved and applied.
    auto later = app.shell->invoke("set_settings", change);
    // The same `change` is sent again: with the folder writable it goes through, so the earlier
    // refusal left nothing behind that blocks a retry.
    ASSERT_TRUE(later->answer && later->answer->ok);
    EXPECT_EQ(load_settings(app.ctx->settings_path).theme, "system");
    EXPECT_TRUE(app.autostart.is_enabled().value());
}

}  // namespace
}  // namespace korvana
