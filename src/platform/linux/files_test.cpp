#include "platform/files.h"

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"

namespace korvana::platform {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(files, private_directories_get_0700_and_existing_parents_keep_their_mode) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    ASSERT_TRUE(create_private_directories(tmp / "a/b/c").has_value());
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp / "a/b/c"), 0700u);
    EXPECT_TRUE(create_private_directories(tmp / "a/b/c").has_value()) << "existing is fine";

    std::ofstream(tmp / "file") << "x";
    auto r = create_private_directories(tmp / "file/sub");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::not_found);
}

TEST(files, atomic_write_replaces_the_whole_file_and_leaves_nothing_beside_it) {
    TempDir tmp;
    auto p = tmp / "data.json";
    ASSERT_TRUE(write_file_atomic(p, "a much longer first content").has_value());
    EXPECT_EQ(mode_of(p), 0600u);
    ASSERT_TRUE(write_file_atomic(p, std::string("sh\0rt", 5)).has_value());
    EXPECT_EQ(read_file(p).value(), std::string("sh\0rt", 5));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);

    // A directory in the way: the rename fails, the temporary file is cleaned up.
    std::filesystem::create_directories(tmp / "taken" / "inner");
    EXPECT_FALSE(write_file_atomic(tmp / "taken", "x").has_value());
    entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 2);

    EXPECT_FALSE(write_file_atomic(tmp / "missing-dir" / "f", "x").has_value());
    EXPECT_EQ(read_file(tmp / "nope").error().code, ErrorCode::not_found);
}

TEST(files, sigpipe_is_ignored_once_asked) {
    ignore_sigpipe();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Without the ignore this write would end the test process.
    EXPECT_EQ(::write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(fds[1]);
}

}  // namespace
}  // namespace korvana::platform
