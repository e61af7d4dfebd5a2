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

TEST(probes, own_window_in_front_answers_without_the_bus) {
    platform::FakeDesktop desktop;
    platform::FakeAccessibility a11y;
    a11y.script_facts({platform::FocusedFacts{.editable = true}});
    a11y.set_boxes(std::vector<double>{1, 2, 3, 4});
    desktop.add_window(9, {.pid = 4242});
    desktop.set_foreground(9);
    ProbeDeps ours{desktop, a11y, 4242};
    EXPECT_FALSE(focused_is_editable(ours));
    EXPECT_EQ(selection_bounds(ours), std::nullopt);
    EXPECT_EQ(a11y.facts_asked() + a11y.boxes_asked(), 0);

    ProbeDeps theirs{desktop, a11y, 1};
    EXPECT_TRUE(focused_is_editable(theirs));
    EXPECT_EQ(selection_bounds(theirs), (ScreenRect{1, 2, 3, 4}));
    a11y.script_facts({std::nullopt});  // no bus
    a11y.set_boxes(std::nullopt);
    EXPECT_FALSE(focused_is_editable(theirs));
    EXPECT_EQ(selection_bounds(theirs), std::nullopt);
}

}  // namespace
}  // namespace korvana::hotkey
