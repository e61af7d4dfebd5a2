/*
 * Two tables feed literal inputs to union_rects and is_editable, and a third test runs
 * focused_is_editable and selection_bounds against a fake desktop and a fake accessibility bus.
 * There the fakes are set up once and shared by the rows, so a row differs only in which window is
 * in front. The fakes also count and record the questions put to them, so the test checks whether
 * the bus was asked as well as what was answered.
 */
#include "hotkey/probes.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_desktop.h"

namespace korvana::hotkey {
namespace {

using platform::ScreenRect;

TEST(probes, union_rects_table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> a;
        std::optional<ScreenRect> want;
    };
    // In the first row the edges are left 0, top 20, right 100 and bottom 35, hence 100 by 15. In
    // the NaN row the first box still gives its bottom, 5 + 10 = 15, so the height is 15 - 3 = 12,
    // while left and right come from the second box alone.
    const Case cases[] = {
        {"two boxes", {10, 20, 30, 5, 0, 25, 100, 10}, ScreenRect{0, 20, 100, 15}},
        {"only zero heights", {1, 1, 10, 0, 2, 2, 5, 0}, std::nullopt},
        {"a zero width is kept", {5, 5, 0, 12}, ScreenRect{5, 5, 0, 12}},
        {"seven doubles use the first group", {1, 2, 3, 4, 100, 100, 100}, ScreenRect{1, 2, 3, 4}},
        {"three doubles", {1, 2, 3}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"negative width skipped", {0, 0, -5, 10, 10, 10, 2, 2}, ScreenRect{10, 10, 2, 2}},
        {"beyond 32 bits saturates", {-1e12, 0, 1e10, 1e12}, ScreenRect{std::numeric_limits<std::int32_t>::min(), 0,
                                                                        std::numeric_limits<std::int32_t>::max(),
                                                                        std::numeric_limits<std::int32_t>::max()}},
        {"fractions truncate toward zero", {1.9, -2.7, 3.5, 4.99}, ScreenRect{1, -2, 3, 4}},
        {"a NaN left never replaces the box", {nan, 5, 10, 10, 2, 3, 4, 5}, ScreenRect{2, 3, 4, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(union_rects(c.a), c.want);
    }
}

TEST(probes, editable_decision_table) {
    struct Case {
        const char* name;
        platform::FocusedFacts f;
        bool want;
    };
    // With the editable-text interface the role has no say, as the third row shows; without it,
    // either the editable state or the edit role is enough.
    const Case cases[] = {
        {"an editable entry", {.has_editable_text = true, .editable = true, .edit_role = true}, true},
        {"a read-only entry, though its role is an edit field",
         {.has_editable_text = true, .editable = true, .read_only = true, .edit_role = true}, false},
        {"an entry switched to non-editable", {.has_editable_text = true, .editable = false, .edit_role = true}, false},
        {"rich text: editable state without the interface", {.editable = true}, true},
        {"an edit role alone", {.edit_role = true}, true},
        {"a label", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_editable(c.f), c.want);
    }
}

TEST(probes, ask_about_the_foreground_windows_process_only) {
    platform::FakeDesktop desktop;
    platform::FakeAccessibility a11y;
    a11y.script_facts({platform::FocusedFacts{.editable = true}});
    a11y.set_boxes(std::vector<double>{1, 2, 3, 4});
    // Only process 77 is on the fake bus; 4242 is passed below as our own process.
    a11y.set_app_pid(77);
    desktop.add_window(9, {.pid = 4242});
    desktop.add_window(10, {.pid = 77});
    desktop.add_window(11, {});  // names no process
    desktop.add_window(12, {.pid = 78});

    struct Case {
        const char* name;
        platform::WindowId foreground;
        bool asked, editable, askable;
    };
    const Case cases[] = {
        {"our own window", 9, false, false, false},
        {"a window that names no process", 11, false, false, false},
        {"no window", 0, false, false, false},
        {"the application on the bus", 10, true, true, true},
        {"another process, not on the bus", 12, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.set_foreground(c.foreground);
        // The counters run on across rows, so each row compares against its own starting value.
        const int before = a11y.facts_asked() + a11y.boxes_asked();
        const auto e = focused_is_editable({desktop, a11y, 4242});
        EXPECT_EQ(e.editable, c.editable);
        EXPECT_EQ(e.askable, c.askable);
        EXPECT_EQ(selection_bounds({desktop, a11y, 4242}),
                  c.editable ? std::optional<ScreenRect>(ScreenRect{1, 2, 3, 4}) : std::nullopt);
        // Two means one question from each probe; zero means both returned before reaching the
        // bus.
        EXPECT_EQ(a11y.facts_asked() + a11y.boxes_asked() - before, c.asked ? 2 : 0);
    }
    // Neither our own process nor 0 may ever have been asked about.
    for (auto pid : a11y.asked_pids()) EXPECT_TRUE(pid == 77 || pid == 78) << pid;
}

}  // namespace
}  // namespace korvana::hotkey
