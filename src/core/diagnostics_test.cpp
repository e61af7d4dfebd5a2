/*
 * Checks the diagnostics report and its text form, the copying of that text, the opening of links,
 * and the test for a newer program file on disk. The report, copy and link cases build a small
 * context with sample_ctx, hand in fakes for the clipboard or the URL opener, and mostly compare
 * whole strings, so a changed key, line or order fails. The newer-build cases need no context:
 * they set file times with set_mtime in a temporary folder and compare them with a given start
 * time.
 */
#include "core/base/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "build_info.h"
#include "core/base/process_start.h"
#include "core/test_app.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_url_opener.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;

// Fixed backend, device and hotkey state, so that the expected texts below can be written out in
// full. What is not set here shows in the report as its default, such as the null for
// inputMonitoringOk.
std::unique_ptr<AppCtx> sample_ctx(std::vector<std::string> lines) {
    auto c = std::make_unique<AppCtx>();
    AppCtx& ctx = *c;
    ctx.backend_url = "https://api.korvana.test";
    ctx.device_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
    ctx.log_ring = new_log_ring();
    for (auto& l : lines) ctx.log_ring->push(std::move(l));
    ctx.hotkey_ok->store(true);
    return c;
}

TEST(diagnostics, report_has_eleven_keys_in_sorted_order) {
    auto owned = sample_ctx({"12:00:01 starting", "12:00:02 backend x"});
    AppCtx& ctx = *owned;
    // fmt reads doubled braces as literal ones, so only the build id and the build epoch are
    // filled in. The epoch's placeholder has no quotes around it, as the report gives a number
    // there.
    const std::string expected = fmt::format(
        R"({{"backendUrl":"https://api.korvana.test","build":"{}","buildEpoch":{},)"
        R"("deviceId":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","hotkeyOk":true,"inputMonitoringOk":null,)"
        R"("logs":["12:00:01 starting","12:00:02 backend x"],"os":"linux","popoverOpen":false,)"
        R"("staleProcess":true,"version":"0.6.4"}})",
        build::build_id, build::build_epoch);
    EXPECT_EQ(diagnostics_report(ctx, true).dump(), expected);
    // The build time is a JSON integer, not the configured text.
    EXPECT_TRUE(diagnostics_report(ctx, false)["buildEpoch"].is_number_integer());
    // The flag is the caller's second argument passed through; the report does not work it out
    // from the context.
    EXPECT_EQ(diagnostics_report(ctx, false)["staleProcess"], false);
}

// The head is shared by both forms: the note, when asked for, goes between the hotkey line and the
// log heading, and the log lines end the text.
TEST(diagnostics, text_with_and_without_the_note) {
    const std::string head = fmt::format("Korvana 0.6.4 (linux) build {} @ {}\n"
                                         "backend: https://api.korvana.test\n"
                                         "device: 1b4e28ba-2fa1-41d2-883f-0016d3cca427\n"
                                         "hotkey listener ok: true\n",
                                         build::build_id, build::build_epoch);
    auto owned = sample_ctx({"12:00:01 one", "12:00:02 two"});
    AppCtx& ctx = *owned;
    EXPECT_EQ(diagnostics_text(ctx, false), head + "--- logs ---\n12:00:01 one\n12:00:02 two\n");
    EXPECT_EQ(diagnostics_text(ctx, true), head +
                                               "NOTE: a newer build is installed \u2014 this process predates it\n"
                                               "--- logs ---\n12:00:01 one\n12:00:02 two\n");
    // With no log lines the heading still stands, followed by nothing.
    auto owned_empty = sample_ctx({});
    AppCtx& empty = *owned_empty;
    empty.hotkey_ok->store(false);
    const std::string text = diagnostics_text(empty, false);
    EXPECT_TRUE(text.ends_with("hotkey listener ok: false\n--- logs ---\n")) << text;
}

TEST(diagnostics, copy_writes_the_text_and_logs_even_when_the_clipboard_fails) {
    auto owned = sample_ctx({"12:00:01 one"});
    AppCtx& ctx = *owned;
    platform::FakeClipboard clipboard;
    // Taken before the copy, because copying adds a line to the same log ring and a text built
    // afterwards would contain it.
    const std::string text = diagnostics_text(ctx, newer_build_installed());
    copy_diagnostics_with(ctx, [&](std::string_view t) { return clipboard.write_text(t); });
    ASSERT_EQ(clipboard.writes().size(), 1u);
    EXPECT_EQ(std::get<std::string>(clipboard.writes()[0]), text);
    // The second copy fails at the clipboard, and the function still returns normally and logs its
    // line.
    copy_diagnostics_with(ctx, [](std::string_view) -> Result<void> {
        return make_error(ErrorCode::unavailable, "no display");
    });
    auto lines = log_snapshot(ctx.log_ring);
    // One line from sample_ctx and one for each of the two copies. Only the endings are compared,
    // since each line begins with the time it was written.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].ends_with(" diagnostics copied to clipboard"));
    EXPECT_TRUE(lines[2].ends_with(" diagnostics copied to clipboard"));
}

// The check is a case-sensitive match on the very start of the text: capitals in the scheme or a
// leading space are enough to be refused.
TEST(diagnostics, external_links_pass_only_http_and_https_unchanged) {
    struct Case { const char* url; bool opened; };
    const Case cases[] = {
        {"https://korvana.test/x?y=1#z", true},
        {"http://example.test/a b", true},  // passed on as given, no other check
        {"https://", true},                  // the bare prefix too
        {"HTTPS://korvana.test", false},
        {"Http://korvana.test", false},
        {"ftp://korvana.test", false},
        {"mailto:a@korvana.test", false},
        {"file:///etc/passwd", false},
        {"korvana.test", false},
        {"", false},
        {" https://korvana.test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // A new opener for each case, so that its list holds this case's address or nothing.
        platform::FakeUrlOpener opener;
        auto owned = sample_ctx({});
    AppCtx& ctx = *owned;
        ctx.opener = &opener;
        auto r = open_web_url(ctx, c.url);
        if (c.opened) {
            EXPECT_TRUE(r.has_value());
            EXPECT_EQ(opener.urls(), std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(r.error(), "only http(s) URLs");
            EXPECT_TRUE(opener.urls().empty());
        }
    }
}

// A section is added as the fragment only when it consists of ASCII letters, digits and hyphens.
// One other character drops the whole section rather than being cut out or escaped: "my_pack"
// gives the plain dashboard address, not "#mypack".
TEST(diagnostics, dashboard_sections) {
    struct Case { std::optional<std::string> section; const char* url; };
    const Case cases[] = {
        {"installed", "https://korvana.test/dashboard#installed"},
        {"Pack-2", "https://korvana.test/dashboard#Pack-2"},
        {"-", "https://korvana.test/dashboard#-"},
        {"my_pack", "https://korvana.test/dashboard"},
        {"two words", "https://korvana.test/dashboard"},
        {"caf\u00e9", "https://korvana.test/dashboard"},
        {"a/../b", "https://korvana.test/dashboard"},
        {"x#y", "https://korvana.test/dashboard"},
        {"", "https://korvana.test/dashboard"},
        {std::nullopt, "https://korvana.test/dashboard"},
    };
    for (const auto& c : cases) {
        // The placeholder tells the missing section from the empty one in a failure message.
        SCOPED_TRACE(c.section.value_or("(none)"));
        EXPECT_EQ(dashboard_url("https://korvana.test", c.section), c.url);
    }
}

// The failing opener still records the address, so the test sees both that the right page was
// asked for and that the error text comes back unaltered.
TEST(diagnostics, opener_failure_text_reaches_the_caller) {
    platform::FakeUrlOpener opener;
    opener.fail_with(Error{ErrorCode::unavailable, "Failed to find default application for content type"});
    auto owned = sample_ctx({});
    AppCtx& ctx = *owned;
    ctx.opener = &opener;
    ctx.web_origin = "https://korvana.test";
    auto r = open_dashboard_section(ctx, std::string{"installed"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to find default application for content type");
    EXPECT_EQ(opener.urls(), std::vector<std::string>{"https://korvana.test/dashboard#installed"});
}

// --- the newer-build check -----------------------------------------------------------------------

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
    // Splits the time into whole seconds and the nanoseconds left over: 1788464067.2 s becomes
    // 1788464067 and 200000000. The time must not lie before the epoch, or the remainder would be
    // negative, which utimensat refuses.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // Entry 0 is the access time and entry 1 the modification time. A failure here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(newer_build_installed, compares_whole_seconds_since_start) {
    platform::TempDir dir;
    const auto exe = dir / "korvana";
    std::ofstream(exe) << "old build";
    // The 300 ms matter. 1.9 s later is 1788464067.2, and cutting both times to seconds first
    // would give 67 - 65 = 2, a newer build. Subtracting first gives 1.9, cut to 1, which is not
    // enough.
    const auto start = std::chrono::system_clock::time_point{} + 1'788'464'065s + 300ms;
    struct Case { const char* name; std::optional<std::chrono::nanoseconds> offset; bool start_known; bool expected; };
    const Case cases[] = {
        {"no start time recorded", 10s, false, false},
        {"older than the process", -5s, true, false},
        {"same instant", 0s, true, false},
        {"1.9 s later is cut to 1", 1900ms, true, false},
        {"2.0 s later", 2s, true, true},
        {"a day later", 24h, true, true},
        {"file missing", std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path path = exe;
        if (c.offset) set_mtime(exe, start + *c.offset);
        else path = dir / "gone";
        // Without a recorded start there is nothing to compare with, so even a file 10 s newer
        // answers false.
        auto s = c.start_known ? std::optional{start} : std::nullopt;
        EXPECT_EQ(newer_build_installed(s, path), c.expected);
    }
    // No captured program path answers false as well.
    EXPECT_FALSE(newer_build_installed(start, std::nullopt));
}

TEST(newer_build_installed, sees_a_build_renamed_over_the_captured_path) {
    platform::TempDir dir;
    const auto exe = dir / "korvana";
    std::ofstream(exe) << "old build";
    const auto start = std::chrono::system_clock::now();
    // The file was written just now, so its time is put an hour back to stand for a program
    // installed before the start.
    set_mtime(exe, start - 1h);
    EXPECT_FALSE(newer_build_installed(start, exe));
    // The updater writes beside the program and renames over it, as an atomic replace does.
    const auto fresh = dir / ".korvana.new";
    // The temporary stream is closed at the end of this statement. A write still pending after
    // set_mtime would put the file's time back to now.
    std::ofstream(fresh) << "new build";
    set_mtime(fresh, start + 3s);
    // A rename keeps the modification time of the new file, so the path now shows start + 3 s. The
    // check has to look the path up again to see it.
    std::filesystem::rename(fresh, exe);
    EXPECT_TRUE(newer_build_installed(start, exe));
}

}  // namespace
}  // namespace korvana
