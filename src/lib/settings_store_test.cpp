/*
 * Exercises the settings store through a started TestApp, comparing the record in memory with the
 * one in the file. One test races read-modify-writes against whole-record commits; the other
 * covers a declined change, a saved change and a save that fails.
 */
#include "lib/settings_store.h"

#include <thread>

#include <gtest/gtest.h>

#include "lib/test_app.h"
#include "platform/files.h"

namespace korvana {
namespace {

using testing_support::TestApp;

TEST(settings_store, concurrent_writers_leave_the_file_equal_to_memory) {
    TestApp app;
    ASSERT_TRUE(app.start().has_value());
    // The count must exist before the threads start, because bump reads it with get<int>, which
    // throws on null.
    app.ctx->settings.action_config = nlohmann::json{{"count", 0}};
    auto bump = [&] {
        for (int i = 0; i < 40; ++i) {
            auto r = modify_settings(*app.ctx, [](Settings& s) {
                s.action_config["count"] = s.action_config["count"].get<int>() + 1;
                return true;
            });
            // A failed ASSERT returns from the lambda only: it ends this thread's loop, not the
            // test.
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
    // Compared after the joins, when no writer is left. The final count is not checked, since
    // replace may have put an older one back.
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
    // A plain file stands where the parent directory should be, so the save fails whatever the
    // permissions are.
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    r = modify_settings(*app.ctx, [](Settings& s) {
        s.theme = "light";
        return true;
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(current_settings(*app.ctx).theme, "light");
}

}  // namespace
}  // namespace korvana
