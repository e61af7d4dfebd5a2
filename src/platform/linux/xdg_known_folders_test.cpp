/*
 * Checks where application data and logs go for given environment values, and which private
 * directory is handed out as a fallback. The path rules are plain computation on made-up homes and
 * create nothing. The fallback tests touch the disk, so each scenario gets a fresh temporary root
 * and the real user id, which is compared with the directory's owner.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"

namespace korvana::platform {
namespace {

TEST(known_folders, xdg_rules) {
    struct Case {
        const char* name;
        XdgDirs dirs;
        std::string data;  // empty: an error
        std::string log;
    };
    const Case cases[] = {
        {"home only", {"/home/u", "", "", "/tmp", 1000}, "/home/u/.local/share/app.id", "/home/u/.local/state/app.id/logs"},
        {"xdg variables win", {"/home/u", "/d", "/s", "/tmp", 1000}, "/d/app.id", "/s/app.id/logs"},
        {"relative xdg variables are ignored", {"/home/u", "rel", "rel", "/tmp", 1000},
         "/home/u/.local/share/app.id", "/home/u/.local/state/app.id/logs"},
        {"no home and no xdg", {"", "", "", "/tmp", 1000}, "", ""},
        {"a relative home counts as none", {"home", "", "", "/tmp", 1000}, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folders = make_xdg_known_folders(c.dirs);
        auto data = folders->app_data_dir("app.id");
        auto log = folders->app_log_dir("app.id");
        // One empty column stands for both lookups failing, since without a home neither has a
        // base.
        if (c.data.empty()) {
            EXPECT_FALSE(data.has_value());
            EXPECT_FALSE(log.has_value());
        } else {
            EXPECT_EQ(data.value(), c.data);
            EXPECT_EQ(log.value(), c.log);
        }
    }
    auto folders = make_xdg_known_folders({"/home/u", "", "", "/tmp", 1000});
    // The home is valid here, so only the identifier can cause the refusal.
    for (const char* bad : {"", "..", "a/b"}) EXPECT_FALSE(folders->app_data_dir(bad).has_value()) << bad;
}

TEST(known_folders, fallback_is_a_private_directory_never_the_temp_root) {
    TempDir root;
    // With no home, the step through ~/.cache is skipped and the result must lie directly under
    // the temporary root.
    XdgDirs dirs{"", "", "", root.path().string(), ::getuid()};
    auto folders = make_xdg_known_folders(dirs);
    auto dir = folders->private_fallback_dir();
    EXPECT_NE(dir, root.path());
    EXPECT_EQ(dir.parent_path(), root.path());
    struct stat st{};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(folders->private_fallback_dir(), dir) << "the same directory on the next start";

    // Someone else's name in the shared directory: a symlink planted there is not followed.
    TempDir root2;
    TempDir elsewhere;
    auto planted = root2.path() / ("korvana-" + std::to_string(::getuid()));
    std::filesystem::create_directory_symlink(elsewhere.path(), planted);
    // mkdir reports EEXIST, lstat sees a link instead of a directory, and the search moves on to a
    // random mkdtemp name beside it.
    auto other = make_xdg_known_folders({"", "", "", root2.path().string(), ::getuid()})->private_fallback_dir();
    EXPECT_NE(other, planted);
    EXPECT_EQ(other.parent_path(), root2.path());
    ASSERT_EQ(::lstat(other.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A directory of ours that others can enter is tightened.
    TempDir root3;
    // The umask trims the mode given to mkdir (022 would leave 0755), so a chmod sets the full
    // 0777.
    auto loose = root3.path() / ("korvana-" + std::to_string(::getuid()));
    ::mkdir(loose.c_str(), 0777);
    ::chmod(loose.c_str(), 0777);
    // The directory is already ours, so its mode is cut to 0700 and the same path is kept.
    EXPECT_EQ(make_xdg_known_folders({"", "", "", root3.path().string(), ::getuid()})->private_fallback_dir(), loose);
    ASSERT_EQ(::lstat(loose.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace korvana::platform
