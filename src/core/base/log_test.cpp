#include "core/base/log.h"

#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "platform/files.h"

namespace korvana {
namespace {

using namespace std::chrono;
using platform::TempDir;

// "HH:MM:SS " with a valid time of day.
bool is_stamped(const std::string& line) {
    if (line.size() < 9 || line[2] != ':' || line[5] != ':' || line[8] != ' ') return false;
    for (int i : {0, 1, 3, 4, 6, 7})
        if (line[i] < '0' || line[i] > '9') return false;
    return std::stoi(line.substr(0, 2)) < 24 && std::stoi(line.substr(3, 2)) < 60 && std::stoi(line.substr(6, 2)) < 60;
}

std::string slurp(const std::filesystem::path& p) { return platform::read_file(p).value_or("<missing>"); }

void write_bytes(const std::filesystem::path& p, std::size_t n) {
    std::ofstream out(p, std::ios::binary);
    out << std::string(n, 'x');
}

TEST(log, time_of_day_is_utc_seconds_modulo_a_day) {
    struct Case { const char* name; system_clock::time_point t; const char* want; };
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
    EXPECT_EQ(format_log_line(system_clock::time_point{seconds{3661}}, "ui: opened"), "01:01:01 ui: opened");
    EXPECT_EQ(format_log_line(system_clock::time_point{}, ""), "00:00:00 ");
}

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
    init_log_file(tmp / "logs");
    ASSERT_EQ(log_file_path(), tmp / "logs" / "korvana.log");
    auto ring = new_log_ring();

    testing::internal::CaptureStderr();
    write_log(ring, "ui: opened");
    write_log_str(ring, "two\nlines");
    std::string err = testing::internal::GetCapturedStderr();

    auto lines = log_snapshot(ring);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(is_stamped(lines[0])) << lines[0];
    EXPECT_TRUE(is_stamped(lines[1])) << lines[1];
    EXPECT_EQ(lines[0].substr(9), "ui: opened");
    EXPECT_EQ(lines[1].substr(9), "two\\nlines") << "a message cannot split its line";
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

TEST(log, the_first_published_file_stays) {
    TempDir tmp;
    forget_log_file_for_tests();
    init_log_file(tmp / "a");
    init_log_file(tmp / "b");
    EXPECT_EQ(log_file_path(), tmp / "a" / "korvana.log");
    write_log(nullptr, "only to a");
    EXPECT_TRUE(std::filesystem::exists(tmp / "a" / "korvana.log"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "b" / "korvana.log"));
    forget_log_file_for_tests();
}

TEST(log, a_file_past_one_million_bytes_is_deleted_at_start) {
    struct Case { std::size_t size; bool survives; };
    const Case cases[] = {{999'999, true}, {1'000'000, true}, {1'000'001, false}, {5'000'000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir tmp;
        write_bytes(tmp / "korvana.log", c.size);
        auto path = prepare_log_file(tmp.path());
        ASSERT_EQ(path, tmp / "korvana.log");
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
    testing::internal::CaptureStderr();
    write_log(ring, "fresh");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(tmp / "korvana.log"), log_snapshot(ring).at(0) + "\n");
    forget_log_file_for_tests();
}

TEST(log, without_a_log_directory_the_ring_still_gets_every_line) {
    TempDir tmp;
    write_bytes(tmp / "plain-file", 1);
    forget_log_file_for_tests();
    EXPECT_EQ(prepare_log_file(tmp / "plain-file" / "logs"), std::nullopt);
    init_log_file(tmp / "plain-file" / "logs");
    EXPECT_EQ(log_file_path(), std::nullopt);
    auto ring = new_log_ring();
    testing::internal::CaptureStderr();
    write_log(ring, "still here");
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(log_snapshot(ring).size(), 1u);
    EXPECT_EQ(log_snapshot(ring)[0].substr(9), "still here");
}

}  // namespace
}  // namespace korvana
