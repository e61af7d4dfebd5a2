/*
 * Checks the log writer through its public functions: the text helpers and the ring on their own,
 * then whole lines as they arrive on standard error, in korvana.log and in the ring. The published
 * path is shared by the whole process and the first one stays, so a test that writes to a file
 * forgets the path before calling init_log_file and again when it is done. Most such tests leave
 * this to LogInto, which also silences standard error. Lines carry the real clock's time, so
 * expected file contents are built from the ring's copy, or the first nine characters are skipped.
 */
#include "core/base/log.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "platform/files.h"

namespace korvana {
namespace {

using namespace std::chrono;
using platform::TempDir;

// "HH:MM:SS " with a valid time of day.
bool is_stamped(const std::string& line) {
    // Nine characters are the stamp and its blank, so a line with an empty message still passes.
    // The size test comes first because the indexes after it rely on it.
    if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
    // The digits are checked before std::stoi sees them: it throws on letters, and would accept a
    // sign or a leading blank.
    for (int i : {0, 1, 3, 4, 6, 7})
        if (line[i] < '0' || line[i] > '9') return false;
    return std::stoi(line.substr(0, 2)) < 24 && std::stoi(line.substr(3, 2)) < 60 && std::stoi(line.substr(6, 2)) < 60;
}

// A file that cannot be read gives "<missing>", so a comparison fails with a readable text instead
// of stopping the test.
std::string slurp(const std::filesystem::path& p) { return platform::read_file(p).value_or("<missing>"); }

// Replaces whatever the file held. The bytes have no line feed, so to the log such a file ends
// inside a line.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
}

// Writes lines with the file published in `dir`, standard error kept out of the test's output.
class LogInto {
public:
    // The real standard error is duplicated before anything replaces it; the destructor needs that
    // copy to put it back.
    explicit LogInto(const std::filesystem::path& dir) : m_stderr{::dup(STDERR_FILENO)} {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
        // Without this, a path published earlier would stay, and the lines would go to that file
        // instead of the one in `dir`.
        forget_log_file_for_tests();
        // EXPECT rather than ASSERT, which returns from the function and so cannot be used in a
        // constructor. No korvana.log is created yet: the first line does that.
        EXPECT_TRUE(init_log_file(dir).has_value());
    }
    // Forgets the path, then gives standard error back and closes the copy. The ring goes with the
    // object, so take snapshots before the scope ends.
    ~LogInto() {
        forget_log_file_for_tests();
        ::dup2(m_stderr, STDERR_FILENO);
        ::close(m_stderr);
    }
    // A copy would restore and close the same saved descriptor a second time.
    LogInto(const LogInto&) = delete;
    LogInto& operator=(const LogInto&) = delete;
    void line(std::string_view message) { write_log(ring, message); }
    // New for each object, so index 0 of its snapshot is the first line written through this
    // object.
    std::shared_ptr<LogRing> ring = new_log_ring();

private:
    // Owned: the duplicate of standard error from before the redirection, closed in the
    // destructor.
    int m_stderr;
};

// Names in `dir` that begin with `prefix`.
std::vector<std::string> names_in(const std::filesystem::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) out.push_back(name);
    }
    // Directory iteration has no set order; sorting makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(log, time_of_day_is_utc_seconds_modulo_a_day) {
    struct Case { const char* name; system_clock::time_point t; const char* want; };
    // The "leading zeros" case is 20 whole days plus 32,700 seconds. The modulo drops the days,
    // 32,700 / 3600 gives 9, and the remaining 300 seconds give 5 minutes. The negative time is
    // raised to 0 before the modulo.
    const Case cases[] = {
        {"epoch", system_clock::time_point{}, "00:00:00"},
        {"last second of a day", system_clock::time_point{seconds{86'399}}, "23:59:59"},
        {"one second later wraps", system_clock::time_point{seconds{86'400}}, "00:00:00"},
        {"leading zeros", system_clock::time_point{seconds{20 * 86'400 + 9 * 3600 + 5 * 60}}, "09:05:00"},
        {"fractions are cut, not rounded", system_clock::time_point{milliseconds{12'999}}, "00:00:12"},
        {"before 1970", system_clock::time_point{seconds{-5}}, "00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_time_of_day(c.t), c.want);
    }
    // 3661 is 3600 + 60 + 1, so hour, minute and second each show a 1.
    EXPECT_EQ(format_log_line(system_clock::time_point{seconds{3661}}, "ui: opened"), "01:01:01 ui: opened");
    EXPECT_EQ(format_log_line(system_clock::time_point{}, ""), "00:00:00 ");
}

// The lines are at most 8 bytes, far below the ring's byte bound, so the line count alone decides
// what is dropped.
TEST(log, ring_keeps_the_last_500_lines_oldest_first) {
    auto ring = new_log_ring();
    EXPECT_TRUE(log_snapshot(ring).empty());
    for (int i = 0; i < 3; ++i) ring->push("line " + std::to_string(i));
    EXPECT_EQ(log_snapshot(ring), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
    for (int i = 3; i < 500; ++i) ring->push("line " + std::to_string(i));
    ASSERT_EQ(log_snapshot(ring).size(), 500u);
    ring->push("line 500");
    auto lines = log_snapshot(ring);
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 500");
}

TEST(log, a_line_goes_to_stderr_the_file_and_the_ring) {
    TempDir tmp;
    forget_log_file_for_tests();
    // The result is not looked at here; the path check that follows stops the test if nothing was
    // published.
    init_log_file(tmp / "logs");
    ASSERT_EQ(log_file_path(), tmp / "logs" / "korvana.log");
    auto ring = new_log_ring();

    ::testing::internal::CaptureStderr();
    write_log(ring, "ui: opened");
    write_log_str(ring, "two\nlines");
    std::string err = ::testing::internal::GetCapturedStderr();

    auto lines = log_snapshot(ring);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_stamped(lines[0])) << lines[0];
    EXPECT_TRUE(is_stamped(lines[1])) << lines[1];
    EXPECT_EQ(lines[0].substr(9), "ui: opened");
    EXPECT_EQ(lines[1].substr(9), "two\\nlines") << "a message cannot split its line";
    // The prefix belongs to standard error alone, and the line feed is added on the way out: the
    // ring's copy has neither.
    EXPECT_EQ(err, "[korvana] " + lines[0] + "\n[korvana] " + lines[1] + "\n");
    EXPECT_EQ(slurp(tmp / "logs" / "korvana.log"), lines[0] + "\n" + lines[1] + "\n");

    struct stat st{};
    ASSERT_EQ(::stat((tmp / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    forget_log_file_for_tests();
}

TEST(log, control_characters_are_shown_not_obeyed) {
    struct Case {
        const char* name;
        std::string_view in;
        std::string_view out;
    };
    using namespace std::string_view_literals;
    // The bytes C2 85 are one character, U+0085, and show as the single escape \x85. C2 A0 lies
    // just above the C1 range and passes unchanged, as does a backslash already in the text. The
    // `sv` suffix keeps the NUL from ending its literal, and the split literals keep a following
    // letter out of a hex escape.
    const Case cases[] = {
        {"a forged line after a line feed", "apply: x\n12:00:00 auth: signed in", "apply: x\\n12:00:00 auth: signed in"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\x09c"},
        {"terminal escape, NUL and DEL", "\x1B[2Jz\0\x7F"sv, "\\x1B[2Jz\\x00\\x7F"},
        {"C1 controls: next line, CSI", "a\xC2\x85" "b\xC2\x9B" "c", "a\\x85b\\x9Bc"},
        {"other text untouched", "Gr\xC3\xBC\xC3\x9F" "e \xC2\xA0\\n \xE2\x80\xA8", "Gr\xC3\xBC\xC3\x9F" "e \xC2\xA0\\n \xE2\x80\xA8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_log_text(c.in), c.out);
    }
}

// A message past the bound is cut between characters, never inside an escape or a UTF-8
// sequence, and the line says how much of it was left out.
TEST(log, a_long_message_is_cut_and_says_how_much_went) {
    const std::size_t max = max_log_message_bytes;
    const std::string a(max, 'a');
    struct Case {
        const char* name;
        // Owning strings, because the cases are built from temporaries that a string_view would
        // outlive.
        std::string in;
        std::string out;
    };
    // The bound counts the escaped form, the cut notice counts original bytes. With 4095 letters,
    // the two characters of \n would make 4097, so the line feed and the z stay out: 2 more bytes.
    // After 4094 letters a three-byte character would also make 4097 and is left out whole.
    const Case cases[] = {
        {"exactly the bound", a, a},
        {"one byte more", a + "b", a + " [cut: 1 more bytes]"},
        {"an escape that just fits", std::string(max - 2, 'a') + "\n", std::string(max - 2, 'a') + "\\n"},
        {"a line feed whose escape does not fit", std::string(max - 1, 'a') + "\nz",
         std::string(max - 1, 'a') + " [cut: 2 more bytes]"},
        {"a character that does not fit whole", std::string(max - 2, 'a') + "\xE2\x82\xAC",
         std::string(max - 2, 'a') + " [cut: 3 more bytes]"},
        {"a control's escape that does not fit whole", std::string(max - 3, 'a') + "\x1B",
         std::string(max - 3, 'a') + " [cut: 1 more bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bounded_log_text(c.in), c.out);
    }

    // Ten megabytes from a page: one bounded line in every place it goes.
    TempDir tmp;
    // Standard error already goes to /dev/null here; the capture sits on top of that and is ended
    // before `log` is destroyed, so the two redirections are undone in reverse order.
    LogInto log{tmp.path()};
    const std::string huge(std::size_t{10} << 20, 'x');
    ::testing::internal::CaptureStderr();
    write_log(log.ring, huge);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // 10,485,760 bytes less the 4096 shown leaves 10,481,664 in the notice.
    const std::string want = std::string(max, 'x') + fmt::format(" [cut: {} more bytes]", huge.size() - max);
    const auto lines = log_snapshot(log.ring);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(9), want);
    EXPECT_EQ(err, "[korvana] " + lines[0] + "\n");
    EXPECT_EQ(slurp(tmp / "korvana.log"), lines[0] + "\n");
}

// The ring holds the newest lines that fit in its bytes, however long each is.
TEST(log, the_ring_is_bounded_in_bytes_too) {
    auto ring = new_log_ring();
    const std::size_t line_bytes = 4000;
    // Three digits and a blank take four bytes, so every line is exactly 4000 bytes long.
    for (int i = 0; i < 500; ++i) ring->push(fmt::format("{:03} ", i) + std::string(line_bytes - 4, 'r'));
    const auto lines = log_snapshot(ring);
    // 262,144 / 4000 is 65: 65 lines make 260,000 bytes and a 66th would pass the bound. The
    // oldest line left is therefore number 435.
    const std::size_t fit = LogRing::max_bytes / line_bytes;
    ASSERT_EQ(lines.size(), fit);
    EXPECT_TRUE(lines.front().starts_with(fmt::format("{:03} ", 500 - fit))) << lines.front().substr(0, 4);
    EXPECT_TRUE(lines.back().starts_with("499 "));
    // Short lines after long ones: the count bound still holds, the bytes have room again.
    for (int i = 0; i < 600; ++i) ring->push("short");
    // Holds only if push subtracts the size of each line it drops. A byte total that kept the long
    // lines would go on evicting short ones, although 500 of them are just 2500 bytes.
    EXPECT_EQ(log_snapshot(ring), std::vector<std::string>(LogRing::max_lines, "short"));
}

// While the program runs, the file starts again once a line takes it past its limit; the one before
// is kept, and only one.
TEST(log, the_file_starts_again_past_its_limit_and_keeps_one_older_file) {
    TempDir tmp;
    LogInto log{tmp.path()};
    // Below the 4096-byte message bound, so no line is cut and each adds a little over 3000 bytes
    // to the file.
    const std::string filler(3000, 'f');
    const auto log_file = tmp / "korvana.log";
    const auto older = tmp / "korvana.log.1";
    int n = 0;
    // The older file appears within the write that passes the limit, so the loop ends right after
    // that line; the count stops it if the move does not happen.
    while (!std::filesystem::exists(older)) {
        ASSERT_LT(n, 1000) << "never started again";
        log.line(fmt::format("line {} {}", n++, filler));
    }
    const std::string first = slurp(older);
    EXPECT_GT(first.size(), max_log_file_bytes);
    // The size is checked after each write, so the file can pass the limit by less than one line
    // of about 3019 bytes.
    EXPECT_LT(first.size(), max_log_file_bytes + 3100) << "only the last line passes the limit";
    EXPECT_TRUE(first.substr(9).starts_with("line 0 ")) << first.substr(0, 20);
    EXPECT_FALSE(std::filesystem::exists(log_file)) << "the next line begins it";
    log.line("after the limit");
    EXPECT_EQ(slurp(log_file), log_snapshot(log.ring).back() + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(log_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once more past the limit: the newer full file replaces the older one; nothing else is kept.
    const int second_start = n;
    // "after the limit" has created the file again, so it exists on entry; it vanishes when the
    // next move renames it.
    while (std::filesystem::exists(log_file)) {
        ASSERT_LT(n, 2000) << "never started again";
        log.line(fmt::format("line {} {}", n++, filler));
    }
    EXPECT_TRUE(slurp(older).substr(9).starts_with("after the limit")) << slurp(older).substr(0, 40);
    // A million bytes at about 3019 a line takes some 332 lines; the bound leaves a little slack.
    EXPECT_LE(n - second_start, 340);
    EXPECT_EQ(names_in(tmp.path(), "korvana"), (std::vector<std::string>{"korvana.log.1"}));
}

// A disk that fills up cuts a line partway; once there is room again, the next line starts on a line of
// its own, and so does the first line after a start that found a cut line.
TEST(log, a_line_cut_by_a_full_disk_is_not_glued_to_the_next) {
    TempDir tmp;
    const auto path = tmp / "korvana.log";
    {
        LogInto log{tmp.path()};
        log.line("before");
        const auto before = std::filesystem::file_size(path);
        // The file size limit plays the full disk: a write past it stops where it is reached.
        auto* previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        // With SIGXFSZ ignored, a write at the limit fails with an error; the signal's default
        // action would end the test process.
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Just the soft limit is lowered. The hard limit stays, so the process may raise the soft
        // one again afterwards.
        rlimit full = old;
        // Twelve bytes are the nine of the stamp and "cut", so the file is left ending in the
        // middle of the message.
        full.rlim_cur = before + 12;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        write_log(log.ring, "cut by the full disk");
        // Lifted before the checks that follow, so a failing one does not leave the small limit on
        // the rest of the run.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, previous);
        ASSERT_EQ(std::filesystem::file_size(path), before + 12) << "the write was not cut";

        log.line("room again");
        const auto lines = log_snapshot(log.ring);
        ASSERT_EQ(lines.size(), 3u);
        // The file has the twelve bytes that fitted, then the line feed that append_to_file puts
        // before the next line. The ring kept the cut line whole, which is why the expected text
        // can be taken from it.
        EXPECT_EQ(slurp(path), lines[0] + "\n" + lines[1].substr(0, 12) + "\n" + lines[2] + "\n");
    }
    // A file an earlier run left inside a line.
    platform::write_file_atomic(path, "00:00:00 cut sho");
    // The first LogInto is gone by now, so this one publishes anew; its preparation reads the
    // file's last byte, finds no line feed and marks the line as open.
    LogInto log{tmp.path()};
    log.line("next start");
    EXPECT_EQ(slurp(path), "00:00:00 cut sho\n" + log_snapshot(log.ring).back() + "\n");
}

// Whatever is planted in the log's place, no line reaches another file: it is kept aside, said, and a
// new file (0600) takes the lines.
TEST(log, a_link_in_the_files_place_is_kept_aside_never_followed) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& log, const std::filesystem::path& target)> plant;
        bool target_kept;  // the planted thing keeps the other file's content
    };
    // Each plant takes its own way to being set aside. Links fail to open because of O_NOFOLLOW,
    // and a pipe without a reader fails because of O_NONBLOCK. The hard link does open, and is
    // caught by its link count of 2.
    const Case cases[] = {
        {"a symbolic link", [](auto& log, auto& target) { std::filesystem::create_symlink(target, log); }, true},
        {"a dangling symbolic link",
         [](auto& log, auto& target) {
             // With the target gone there is no content to compare afterwards, hence false for
             // target_kept.
             std::filesystem::remove(target);
             std::filesystem::create_symlink(target, log);
         },
         false},
        {"a hard link", [](auto& log, auto& target) { std::filesystem::create_hard_link(target, log); }, true},
        {"a pipe without a reader", [](auto& log, auto&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const auto dir = tmp / "logs";
        const auto path = dir / "korvana.log";
        const auto target = tmp / "elsewhere.txt";
        platform::write_file_atomic(target, "the user's own file\n");
        ::chmod(target.c_str(), 0644);
        LogInto log{dir};
        log.line("first");
        // Makes room for the plant while the path stays published: each line opens the file by
        // name, so the next one meets whatever is there.
        std::filesystem::remove(path);
        c.plant(path, target);
        log.line("after the plant");

        if (c.target_kept) {
            EXPECT_EQ(slurp(target), "the user's own file\n");
            struct stat st{};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // 0644 differs from the log's own 0600, so a change of mode through the link would
            // show.
            EXPECT_EQ(st.st_mode & 0777, 0644u);
        }
        const auto aside = names_in(dir, "korvana.log.bad-");
        ASSERT_EQ(aside.size(), 1u);
        const auto lines = log_snapshot(log.ring);
        // "first", the notice about the planted thing, and the message that met it. "first" is
        // missing from the new file because it went with the removed one.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].substr(9), "log: korvana.log was not a plain file of its own (a link?); kept aside as " +
                                          aside[0] + ", and the log starts anew");
        EXPECT_EQ(slurp(path), lines[1] + "\n" + lines[2] + "\n");
        struct stat st{};
        // lstat looks at the name itself; stat would follow a link and report a plain file.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
    }

    // Planted before the start: a link to a large file is neither followed nor its target removed.
    TempDir tmp;
    const auto target = tmp / "big.txt";
    // Over the size limit on purpose: preparation deletes a large plain file, but lstat reports a
    // link here, so the size is not considered and the link is left for the first line to set
    // aside.
    write_bytes(target, 2'000'000);
    std::filesystem::create_symlink(target, tmp / "korvana.log");
    LogInto log{tmp.path()};
    log.line("started");
    EXPECT_EQ(std::filesystem::file_size(target), 2'000'000u);
    EXPECT_EQ(names_in(tmp.path(), "korvana.log.bad-").size(), 1u);
    EXPECT_EQ(slurp(tmp / "korvana.log"), log_snapshot(log.ring)[0] + "\n" + log_snapshot(log.ring)[1] + "\n");
}

TEST(log, the_first_published_file_stays) {
    TempDir tmp;
    forget_log_file_for_tests();
    init_log_file(tmp / "a");
    // Directory b is still prepared, but the call returns before publishing because a path is
    // already there.
    init_log_file(tmp / "b");
    EXPECT_EQ(log_file_path(), tmp / "a" / "korvana.log");
    // A null ring is allowed; the file and standard error still get the line.
    write_log(nullptr, "only to a");
    EXPECT_TRUE(std::filesystem::exists(tmp / "a" / "korvana.log"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "b" / "korvana.log"));
    forget_log_file_for_tests();
}

TEST(log, a_file_past_one_million_bytes_is_deleted_at_start) {
    struct Case { std::size_t size; bool survives; };
    // The limit itself survives: deletion needs a size strictly above 1,000,000.
    const Case cases[] = {{999'999, true}, {1'000'000, true}, {1'000'001, false}, {5'000'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir tmp;
        write_bytes(tmp / "korvana.log", c.size);
        auto path = prepare_log_file(tmp.path());
        ASSERT_EQ(path, tmp / "korvana.log");
        // Preparation checks that the file can be opened but does not create it, so a deleted file
        // is still absent here.
        EXPECT_EQ(std::filesystem::exists(*path), c.survives);
        if (c.survives) {
            EXPECT_EQ(std::filesystem::file_size(*path), c.size);
        }
    }
    // A deleted file starts again with the next line alone.
    TempDir tmp;
    write_bytes(tmp / "korvana.log", 1'000'001);
    forget_log_file_for_tests();
    init_log_file(tmp.path());
    auto ring = new_log_ring();
    ::testing::internal::CaptureStderr();
    write_log(ring, "fresh");
    ::testing::internal::GetCapturedStderr();
    // The old content had no final line feed, yet no blank line comes first: a deleted file is not
    // examined for an open line.
    EXPECT_EQ(slurp(tmp / "korvana.log"), log_snapshot(ring).at(0) + "\n");
    forget_log_file_for_tests();
}

TEST(log, without_a_log_directory_the_ring_still_gets_every_line) {
    TempDir tmp;
    // A plain file where a parent directory is needed makes creating "logs" below it fail.
    write_bytes(tmp / "plain-file", 1);
    forget_log_file_for_tests();
    EXPECT_EQ(prepare_log_file(tmp / "plain-file" / "logs"), std::nullopt);
    init_log_file(tmp / "plain-file" / "logs");
    EXPECT_EQ(log_file_path(), std::nullopt);
    auto ring = new_log_ring();
    ::testing::internal::CaptureStderr();
    // With no path published, write_log skips the file and goes on to standard error and the ring.
    write_log(ring, "still here");
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(log_snapshot(ring).size(), 1u);
    EXPECT_EQ(log_snapshot(ring)[0].substr(9), "still here");
}

}  // namespace
}  // namespace korvana
