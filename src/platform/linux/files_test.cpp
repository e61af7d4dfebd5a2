/*
 * Runs the file helpers against a real file system: private directories and trees, atomic writes
 * and their leftovers, damaged files set aside, and SIGPIPE. Each test that touches files works in
 * its own TempDir and judges the result by modes (mode_of) and by what is left in the directory,
 * because a stray or missing entry is as much a failure as a wrong return value. The SIGPIPE test
 * differs: it changes the signal's handling for the whole process and does not put it back.
 */
#include "platform/files.h"

#include <csignal>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"

namespace korvana::platform {
namespace {

// Permission bits only, without file type or setuid bits. A path that cannot be inspected gives 0,
// which matches none of the modes expected here. stat follows links, so a link reports the mode of
// what it points to.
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

    // A plain file in the middle of the path stops the walk with ENOTDIR, which errno_error
    // reports as not_found, the same code as for a missing entry.
    std::ofstream(tmp / "file") << "x";
    auto r = create_private_directories(tmp / "file/sub");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, ErrorCode::not_found);
}

// A tree a library filled under umask 022 becomes its owner's alone; a link inside is not followed,
// so what it points at outside keeps its mode.
TEST(files, a_tree_made_private_keeps_no_entry_readable_by_others_and_follows_no_link) {
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto tree = tmp / "cache";
    // The umask may take bits off these modes, which does no harm: the directories must end at
    // 0700 whatever they began with. The files below get an explicit chmod, so they surely start
    // out readable by others.
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree / "WebKitCache").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree / "WebKitCache/Version 17").c_str(), 0775), 0);
    for (const auto& file : {tree / "hsts-storage.sqlite", tree / "WebKitCache/Version 17/salt"}) {
        std::ofstream(file) << "x";
        ::chmod(file.c_str(), 0644);
    }
    std::ofstream(tmp / "outside") << "x";
    ::chmod((tmp / "outside").c_str(), 0644);
    std::filesystem::create_symlink(tmp / "outside", tree / "link");
    // Points back at the parent of the tree. Following it would change the parent's 0755 and lead
    // into the tree again.
    std::filesystem::create_directory_symlink(tmp.path(), tree / "dir-link");

    ASSERT_TRUE(make_tree_private(tree).has_value());
    // The empty name stands for the tree's top directory, which make_tree_private changes
    // separately before it walks the entries.
    for (const char* dir : {"", "WebKitCache", "WebKitCache/Version 17"}) EXPECT_EQ(mode_of(tree / dir), 0700u) << dir;
    for (const char* file : {"hsts-storage.sqlite", "WebKitCache/Version 17/salt"}) EXPECT_EQ(mode_of(tree / file), 0600u) << file;
    EXPECT_EQ(mode_of(tmp / "outside"), 0644u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u) << "the link to the parent was followed";

    // The top is inspected with lstat before anything is changed, so a missing tree is an error
    // and not an empty success.
    EXPECT_EQ(make_tree_private(tmp / "missing").error().code, ErrorCode::not_found);
}

TEST(files, atomic_write_replaces_the_whole_file_and_leaves_nothing_beside_it) {
    TempDir tmp;
    auto p = tmp / "data.json";
    ASSERT_TRUE(write_file_atomic(p, "a much longer first content").has_value());
    // mkostemp creates the temporary file as 0600, and the rename carries that mode over to the
    // final name.
    EXPECT_EQ(mode_of(p), 0600u);
    // Shorter than the first content, so leftover bytes of the old text would show. The length is
    // given because the literal has a NUL inside, at which a plain conversion would stop after
    // "sh".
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
    // Just data.json and the directory "taken"; a temporary file left behind would make three.
    EXPECT_EQ(entries, 2);

    // The temporary file is created beside the target, so a missing parent fails right there:
    // write_file_atomic makes no directories.
    EXPECT_FALSE(write_file_atomic(tmp / "missing-dir" / "f", "x").has_value());
    EXPECT_EQ(read_file(tmp / "nope").error().code, ErrorCode::not_found);
}

// A set, because directory iteration has no fixed order and the tests compare whole listings.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(files, damaged_copies_are_each_kept_and_only_the_newest_few_stay) {
    TempDir tmp;
    const auto file = tmp / "settings.json";
    using std::chrono::seconds;
    const std::chrono::system_clock::time_point noon{seconds{1767268800}};  // 2026-01-01 12:00:00 UTC
    // Names of other forms beside them are never touched, however old they look.
    for (const char* other : {"settings.json.bad", "settings.json.bad-notes", "settings.json.bad-20000101T000000Z-x",
                              "receipts.json.bad-20000101T000000Z"})
        std::ofstream(tmp / other) << "other";

    // Two damaged texts in the same second, then later ones: each one kept under its own name.
    const struct { const char* text; seconds at; const char* kept; } cases[] = {
        {"one", seconds{0}, "settings.json.bad-20260101T120000Z"},
        {"two", seconds{0}, "settings.json.bad-20260101T120000Z-2"},
        {"three", seconds{1}, "settings.json.bad-20260101T120001Z"},
        {"four", seconds{60}, "settings.json.bad-20260101T120100Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Written anew each round, since the previous call renamed the file away.
        std::ofstream(file) << c.text;
        // "two" finds a copy with its own stamp and number 1, so it takes number 2. With "four"
        // there are four copies and keep is 3: only index 0 satisfies i + 3 < 4, so the unnumbered
        // 12:00:00 copy goes.
        auto kept = keep_damaged_aside(file, 3, noon + c.at);
        ASSERT_TRUE(kept.has_value()) << kept.error().message;
        EXPECT_EQ(kept->filename(), c.kept);
        EXPECT_EQ(read_file(*kept).value_or("<missing>"), c.text);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    // The oldest copy went once there were more than three; copy 2 of 12:00:00 is newer than copy 1,
    // and 12:00:00's tenth copy would still be older than 12:00:01.
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"settings.json.bad", "settings.json.bad-notes",
                                     "settings.json.bad-20000101T000000Z-x", "receipts.json.bad-20000101T000000Z",
                                     "settings.json.bad-20260101T120000Z-2", "settings.json.bad-20260101T120001Z",
                                     "settings.json.bad-20260101T120100Z"}));

    // A file that is not there is an error, and nothing is removed for it.
    auto missing = keep_damaged_aside(file, 1, noon + seconds{120});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    // Four names of other forms and three copies. The rename fails before the pruning starts, so
    // even a keep of 1 removes nothing.
    EXPECT_EQ(names_in(tmp.path()).size(), 7u);
}

TEST(files, leftovers_of_interrupted_atomic_writes_go_and_nothing_else) {
    TempDir tmp;
    // Only the first two qualify: six letters or digits after the mark, and a target that `ours`
    // accepts. The others have five or seven characters, a dash among the six, a foreign target,
    // or no such mark at all.
    for (const char* name : {"receipts.json.tmp-a1B2c3", "settings.json.tmp-XXXXXX", "receipts.json", "settings.json",
                             "receipts.json.tmp-short", "receipts.json.tmp-a1B2c3d", "notes.txt.tmp-a1B2c3",
                             "receipts.json.tmp-a1-2c3", "receipts.json.bad-20260101T120000Z"})
        std::ofstream(tmp / name) << "x";
    std::filesystem::create_directories(tmp / "settings.json.tmp-dir000");  // not a file we make
    // Its name fits and it leads to a regular file, so is_regular_file, which follows links, says
    // yes; the separate is_symlink check is what spares it.
    std::filesystem::create_symlink(tmp / "receipts.json", tmp / "receipts.json.tmp-link00");
    auto ours = [](std::string_view name) { return name == "receipts.json" || name == "settings.json"; };
    EXPECT_EQ(remove_atomic_write_leftovers(tmp.path(), ours), 2u);
    EXPECT_EQ(names_in(tmp.path()),
              (std::set<std::string>{"receipts.json", "settings.json", "receipts.json.tmp-short",
                                     "receipts.json.tmp-a1B2c3d", "notes.txt.tmp-a1B2c3", "receipts.json.tmp-a1-2c3",
                                     "receipts.json.bad-20260101T120000Z", "settings.json.tmp-dir000",
                                     "receipts.json.tmp-link00"}));
    // A directory that cannot be opened counts as nothing removed, not as an error.
    EXPECT_EQ(remove_atomic_write_leftovers(tmp / "missing", ours), 0u);
}

TEST(files, sigpipe_is_ignored_once_asked) {
    ignore_sigpipe();
    // fds[0] is the read end; once it is closed, a write to fds[1] has no reader and raises
    // SIGPIPE.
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
