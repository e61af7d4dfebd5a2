// The popover's changes view as WebKitGTK draws it in the real application: after a run on the
// selection, D shows removed words in the deletion colour on its tint, struck through, and added words
// in the insertion colour at weight 600 without a line, in the dark theme and, after the theme is
// switched on the settings page, in the light one (where the view now opens by itself).
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::XScene;

// One reported look: "colour | ground | weight | line | corner".
struct WordLook {
    std::string color, ground, weight, line, corner;
};

std::optional<WordLook> parse_look(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string> parts;
    std::string::size_type from = 0;
    for (;;) {
        const auto at = text->find(" | ", from);
        parts.push_back(text->substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 3;
    }
    if (parts.size() != 5) return std::nullopt;
    return WordLook{parts[0], parts[1], parts[2], parts[3], parts[4]};
}

// The four numbers of "rgb(r, g, b)" or "rgba(r, g, b, a)" (alpha 1 when absent).
std::optional<std::vector<double>> channels(const std::string& css) {
    const auto open = css.find('(');
    const auto close = css.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    std::vector<double> out;
    std::istringstream in(css.substr(open + 1, close - open - 1));
    for (std::string part; std::getline(in, part, ',');) {
        char* end = nullptr;
        const double v = std::strtod(part.c_str(), &end);
        if (end == part.c_str()) return std::nullopt;
        out.push_back(v);
    }
    if (out.size() == 3) out.push_back(1.0);
    if (out.size() != 4) return std::nullopt;
    return out;
}

// The same colour to the engine's rounding of an alpha stored in eight bits.
bool same_colour(const std::string& seen, std::vector<double> want) {
    auto got = channels(seen);
    if (!got) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const double slack = i == 3 ? 0.01 : 0.5;
        if ((*got)[i] < want[i] - slack || (*got)[i] > want[i] + slack) return false;
    }
    return true;
}

struct ThemeWords {
    std::vector<double> del, del_ground, ins;
};
const ThemeWords dark{{255, 157, 148, 1}, {255, 110, 100, 0.14}, {111, 223, 162, 1}};
const ThemeWords light{{179, 38, 30, 1}, {179, 38, 30, 0.1}, {23, 116, 63, 1}};

// Both words look as the theme asks, once the page has drawn them.
void expect_coloured(PageHostStage& s, const ThemeWords& theme, const std::string& name) {
    SCOPED_TRACE(name);
    std::optional<WordLook> del, ins;
    const bool drawn = XScene::wait([&] {
        del = parse_look(s.report("style del"));
        ins = parse_look(s.report("style ins"));
        return del && ins && same_colour(del->color, theme.del) && same_colour(ins->color, theme.ins);
    }, 20s);
    ASSERT_TRUE(drawn) << "del: " << s.report("style del").value_or("(none)") << "\nins: "
                       << s.report("style ins").value_or("(none)") << "\n" << s.context();
    EXPECT_TRUE(same_colour(del->ground, theme.del_ground)) << del->ground;
    EXPECT_EQ(del->weight, "400");
    EXPECT_EQ(del->line, "line-through");
    EXPECT_EQ(del->corner, "3px");
    EXPECT_TRUE(same_colour(ins->ground, {0, 0, 0, 0})) << ins->ground;
    EXPECT_EQ(ins->weight, "600");
    EXPECT_EQ(ins->line, "none");
    EXPECT_TRUE(s.photograph("look-changes-" + name));
}


TEST(popover_look, the_changes_view_colours_removed_and_added_words_in_both_themes) {
    PageHostStage s("changes-colours", {.reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    XScene& x = s.scene();

    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.wait_report("theme", "dark", 15s)) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    x.key(XK_d);
    expect_coloured(s, dark, "dark");

    // Back to the list, the settings by the keyboard, the light theme.
    x.key(XK_Escape);
    ASSERT_TRUE(s.open_settings_by_keys()) << s.context();
    x.type("light");
    std::this_thread::sleep_for(300ms);
    x.key(XK_Return);
    ASSERT_TRUE(s.wait_report("theme", "light", 15s)) << s.context();
    x.key(XK_Escape);  // the search, then the page
    std::this_thread::sleep_for(200ms);
    if (s.report("view") == "settings") x.key(XK_Escape);

    // The action remembers its changes view: the next result opens on it.
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    expect_coloured(s, light, "light");
}

}  // namespace
