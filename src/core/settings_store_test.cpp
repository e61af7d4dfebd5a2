#include "core/settings_store.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/test_app.h"
#include "platform/files.h"

namespace korvana {
namespace {

using testing_support::TestApp;

TEST(settings_store, concurrent_writers_leave_the_file_equal_to_memory) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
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
            Settings s = current_settings(*app.ctx);
            s.theme = "t" + std::to_string(i);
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
    EXPECT_FALSE(std::filesystem::exists(app.ctx->settings_path));

    r = modify_settings(*app.ctx, [](Settings& s) {
        s.settings_dirty = true;
        return true;
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(*r);
    EXPECT_TRUE(load_settings(app.ctx->settings_path).settings_dirty);

    // A failed save is answered, and memory still takes the change.
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    r = modify_settings(*app.ctx, [](Settings& s) {
        s.theme = "light";
        return true;
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(current_settings(*app.ctx).theme, "light");
}

nlohmann::json page_settings(const std::string& theme) {
    return {{"theme", theme}, {"appLang", "de"}, {"actionConfig", nlohmann::json::object()}, {"autostart", false},
            {"modelMode", "default"}, {"providerBaseUrl", ""}, {"localAgent", ""}, {"preferLocal", false}};
}

int count_lines_with(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
}

TEST(settings_store, a_damaged_file_is_kept_aside_by_the_first_save) {
    struct Case { const char* name; std::string bytes; const char* reason; };
    const Case cases[] = {
        {"garbage", "\x01\x02 not json at all", "not valid JSON at byte 1"},
        {"cut short", R"({"theme":"light","app_lang")", "not valid JSON at byte 28"},
        {"a wrong type in one field", R"({"theme":"light","autostart":"yes"})", "autostart is not a boolean"},
        {"an array", "[]", "not a JSON object"},
        {"empty", "", "the file is empty"},
        {"a byte order mark", "\xEF\xBB\xBF{\"theme\":\"light\"}", "it begins with a byte order mark"},
        {"not UTF-8", "{\"theme\":\"\xFF\"}", "not valid UTF-8"},
        {"a repeated key", R"({"theme":"a","theme":"b"})", "a key occurs twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        std::filesystem::create_directories(app.data_dir);
        const auto file = app.data_dir / "settings.json", bad = app.data_dir / "settings.json.bad";
        std::ofstream(file, std::ios::binary) << c.bytes;
        ASSERT_TRUE(app.start().has_value());

        // Start: the defaults, and the file as it was.
        EXPECT_EQ(current_settings(*app.ctx), Settings{});
        EXPECT_EQ(platform::read_file(file).value(), c.bytes);
        EXPECT_FALSE(std::filesystem::exists(bad));

        // The first save keeps the old bytes aside and says why they did not load.
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("light"))->answers, 1);
        EXPECT_EQ(platform::read_file(bad).value_or("<missing>"), c.bytes);
        EXPECT_EQ(load_settings(file).theme, "light");
        const std::string line = fmt::format("settings: settings.json could not be read ({}); kept as settings.json.bad",
                                             c.reason);
        EXPECT_EQ(count_lines_with(app.log_messages(), line), 1) << ::testing::PrintToString(app.log_messages());

        // Later saves replace only settings.json: the kept copy stays, and nothing more is said.
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("blue"))->answers, 1);
        EXPECT_EQ(platform::read_file(bad).value_or("<missing>"), c.bytes);
        EXPECT_EQ(load_settings(file).theme, "blue");
        EXPECT_EQ(count_lines_with(app.log_messages(), "kept as settings.json.bad"), 1);
    }
}

TEST(settings_store, a_good_or_missing_file_is_saved_over_without_a_copy) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "a good file" : "no file");
        TestApp app;
        std::filesystem::create_directories(app.data_dir);
        if (present) std::ofstream(app.data_dir / "settings.json") << R"({"theme":"light"})";
        ASSERT_TRUE(app.start().has_value());
        ASSERT_EQ(app.shell->invoke("set_settings", page_settings("blue"))->answers, 1);
        EXPECT_EQ(load_settings(app.data_dir / "settings.json").theme, "blue");
        EXPECT_FALSE(std::filesystem::exists(app.data_dir / "settings.json.bad"));
        EXPECT_EQ(count_lines_with(app.log_messages(), "settings: settings.json"), 0);
    }
}

TEST(settings_store, a_damaged_file_that_cannot_be_kept_aside_is_not_overwritten) {
    TestApp app;
    std::filesystem::create_directories(app.data_dir / "settings.json.bad" / "occupied");
    std::ofstream(app.data_dir / "settings.json") << "{broken";
    ASSERT_TRUE(app.start().has_value());
    auto r = commit_settings(*app.ctx, Settings{});
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(platform::read_file(app.data_dir / "settings.json").value(), "{broken");
    EXPECT_EQ(count_lines_with(app.log_messages(), "nor kept aside"), 1);
}

TEST(settings_store, each_failed_write_is_logged) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    for (const char* theme : {"a", "b"}) ASSERT_EQ(app.shell->invoke("set_settings", page_settings(theme))->answers, 1);
    EXPECT_EQ(count_lines_with(app.log_messages(), "settings: settings.json could not be written ("), 2);
    EXPECT_EQ(current_settings(*app.ctx).theme, "b");  // memory still takes the change
}

}  // namespace
}  // namespace korvana
