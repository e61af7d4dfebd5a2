// The popover end to end in WebKitGTK: the real application with the product pages (page host) on a
// dev service, a GTK entry with a selection and a double Shift, each case on an X server of its own.
// It opens centred on the work area of the selection's screen at scales 1 and 2 (a monitor without an
// output of its own too), lists before it reveals and prices after, keeps its listing for a reopen,
// shortens as the user types, hands its size to an edge drag and its place to a header drag, closes
// when the focus goes back to the entry, and reads the entry after every dismiss by Escape alone.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "platform/fake/private_session_bus.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::SceneSpec;
using korvana::shell::testing::XRect;
using korvana::shell::testing::XScene;
using korvana::testing::Child;

struct Case {
    const char* name;
    SceneSpec scene;
    int scale;
    int x, y, w;  // where the popover opens, physical
    // A monitor set over part of the screen with no output of its own (RandR lists it, GDK does not),
    // made before the application starts, and how far right the entry and the pointer are moved.
    std::string no_output_monitor = "";
    int entry_x = 0;
};

// What the dev service was asked, "METHOD path" in order.
std::vector<std::string> page_requests(const PageHostStage& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) {
        const std::string path = r.value("path", "");
        const std::string method = r.value("method", "");
        // The page's cross-origin preflights are the web view's, not the page's requests; the
        // footer's wallet and identity refreshes are not the list's.
        if (path == "/v1/wallet" || path == "/v1/me") continue;
        if (path.starts_with("/v1/") && method != "OPTIONS") out.push_back(method + " " + path);
    }
    return out;
}

// Centred horizontally by its width and vertically by the height a result is expected to reach (380
// logical), on the work area of the screen the selection is on.
TEST(popover_open, opens_centred_on_the_work_area_of_the_selections_screen) {
    const Case cases[] = {
        {"no window manager, 1280 x 800", {"1280x800", false, 0, "", false}, 1, 440, 210, 400},
        {"scale 2, 2560 x 1600", {"2560x1600", false, 0, "", false}, 2, 880, 420, 800},
        {"one monitor on the right half of a 2560 x 800 screen", {"2560x800", false, 0, "1280/339x800/212+1280+0", false}, 1,
         1720, 210, 400},
        {"openbox and a 40-pixel bottom panel", {"1280x800", true, 40, "", false}, 1, 440, 190, 400},
        // The right half is a monitor of RandR's that GDK does not list (it has no output of its own).
        {"a screen split in two, the selection on the right half with no output, openbox and a panel",
         {"2560x800", true, 40, "1280/339x800/212+0+0", false}, 1, 1720, 190, 400, "1280/339x800/212+1280+0", 1500},
        {"a screen split in two at scale 2, the selection on the right half with no output",
         {"5120x1600", false, 0, "2560/677x1600/423+0+0", false}, 2, 3440, 420, 800, "2560/677x1600/423+2560+0", 3000},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PageHostStage s("centre-" + std::to_string(i++),
                        {.scene = c.scene, .gdk_scale = c.scale, .start_host = c.no_output_monitor.empty()});
        if (!c.no_output_monitor.empty()) {
            ASSERT_EQ(std::system(("xrandr --setmonitor KORVANA-NO-OUTPUT " + c.no_output_monitor + " none").c_str()), 0);
            ASSERT_TRUE(s.start_host()) << s.context();
        }
        ASSERT_TRUE(s.ready()) << s.context();
        if (c.entry_x > 0) {
            Display* dpy = s.scene().dpy();
            XMoveWindow(dpy, s.entry_window(), c.entry_x, 100);
            XSync(dpy, False);
            ASSERT_TRUE(XScene::wait([&] {
                auto e = s.scene().rect(s.entry_window());
                return e && e->x >= c.entry_x;
            }, 30s)) << "the entry did not move";
            s.scene().move(c.entry_x + 100, 120);  // the pointer by the selection, as the user's is
        }
        ASSERT_TRUE(s.open(1)) << s.context();
        auto r = s.settled();
        ASSERT_TRUE(r) << s.context();
        EXPECT_EQ(r->x, c.x) << *r;
        EXPECT_EQ(r->y, c.y) << *r;
        EXPECT_EQ(r->w, c.w) << *r;
        // Pictures of the real popover at scales 1 and 2 (the list painted, not a black box).
        if (c.scene.monitor.empty() && !c.scene.window_manager) {
            // The page's pixels, read from the X server itself: mostly the dark theme's background
            // (26, 26, 32, its alpha dropped without a compositor), with text and the highlighted row.
            // A loaded machine paints the settled window late, so it is read until painted (20 s at most):
            // a window that stays black, or black in part, fails.
            auto near = [](unsigned long a, unsigned long b) {
                for (int shift : {16, 8, 0})
                    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 2)
                        return false;
                return true;
            };
            auto painted = [&](const auto& seen, unsigned distinct) {
                return seen && near(seen->dominant, 0x1a1a20) && seen->dominant_share > 0.4 && seen->distinct > distinct;
            };
            // Painted down to its last rows: a window that has grown is painted from the top.
            const XRect foot{r->x, r->y + r->h * 9 / 10, r->w, r->h / 10};
            auto seen = s.scene().colours(*r);
            auto seen_foot = s.scene().colours(foot);
            XScene::wait([&] {
                seen = s.scene().colours(*r);
                seen_foot = s.scene().colours(foot);
                return painted(seen, 20) && painted(seen_foot, 0);
            }, 20s);
            ASSERT_TRUE(seen && seen_foot);
            EXPECT_TRUE(near(seen_foot->dominant, 0x1a1a20)) << "the last rows: " << std::hex << seen_foot->dominant;
            EXPECT_TRUE(s.picture(*r, "popover-scale-" + std::to_string(c.scale)));
            EXPECT_TRUE(near(seen->dominant, 0x1a1a20)) << std::hex << seen->dominant << "\n" << s.context();
            EXPECT_GT(seen->dominant_share, 0.4);
            EXPECT_GT(seen->distinct, 20u);
        }
    }
}

// Under a compositor the burst overlay runs its page, which asks once to be closed.
TEST(popover_open, burst_page_closes_itself_once_under_a_compositor) {
    SceneSpec scene;
    scene.compositor = true;
    PageHostStage s("burst", {.scene = scene, .gdk_scale = 1, .host_args = {"burst"}});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.logged("korvana-probe: loaded /burst.html"); }, 30s)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.count_command("close_burst") >= 1; }, 15s)) << s.context();
    std::this_thread::sleep_for(3s);  // past the page's end and the native backstop
    EXPECT_EQ(s.count_command("close_burst"), 1u) << s.context();
}

TEST(popover_open, lists_prices_reopens_fits_yields_and_closes_on_focus_loss) {
    PageHostStage s("journey", {.scene = {"1280x800", false, 0, "", false}, .gdk_scale = 1, .reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return page_requests(s).size() >= 2; }, 20s)) << s.context();
    // The cold cache is listed before the reveal; the prices are asked after it.
    auto asked = page_requests(s);
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "GET /v1/actions");
    EXPECT_EQ(asked[1], "POST /v1/credits/quote");
    XScene& x = s.scene();
    auto opened = s.settled();
    ASSERT_TRUE(opened);

    // Typing filters the list, and the window fits the shorter list.
    x.type("upper");
    std::optional<XRect> typed;
    EXPECT_TRUE(XScene::wait([&] { return (typed = x.rect(s.popover())) && typed->h < opened->h; }, 15s))
        << (typed ? *typed : XRect{}) << " after " << *opened << "\n" << s.context();
    typed = s.settled();
    ASSERT_TRUE(typed);

    // A drag on the window's edge hands the size to the user.
    const int ex = typed->x + typed->w - 3, ey = typed->y + typed->h - 3;
    x.move(ex, ey);
    x.press(true);
    x.glide(ex, ey, ex + 60, ey + 40);
    x.press(false);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("resize: the user owns the size now (") == 1; }, 15s))
        << s.context();
    auto resized = s.settled();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->w, typed->w + 60) << *resized;

    // The hand moves on from the corner (GDK's resize loop took the release, so only this move tells
    // the page the resize is over); then the focus goes back to the entry: the page dismisses the
    // popover and the window unmaps.
    x.glide(ex + 60, ey + 40, resized->x + resized->w / 2, resized->y + resized->h / 2);
    // Pointer moves may reach a busy page after a focus change made later: the focus goes once the
    // page has ended the grace.
    EXPECT_TRUE(s.wait_report("drag", "none", 15s)) << s.context();
    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] {
        for (const auto& c : s.commands())
            if (c == "dismiss") return true;
        return false;
    }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));

    // A reopen within 15 minutes draws from the cache: no listing, the prices asked again.
    const std::size_t before = page_requests(s).size();
    ASSERT_TRUE(s.open(2)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return page_requests(s).size() > before; }, 20s)) << s.context();
    std::this_thread::sleep_for(1s);
    asked = page_requests(s);
    const std::vector<std::string> again(asked.begin() + static_cast<long>(before), asked.end());
    EXPECT_EQ(again, std::vector<std::string>{"POST /v1/credits/quote"}) << s.context();

    // A drag on the header's plain part (its top padding, just inside the resize band) moves the
    // window by the pointer's travel.
    auto reopened = s.settled();
    ASSERT_TRUE(reopened);
    const int hx = reopened->x + 150, hy = reopened->y + 8;
    x.move(hx, hy);
    x.press(true);
    // The page asks for the move in the handler of the press that arms its grace.
    ASSERT_TRUE(s.wait_report("drag", "armed", 15s)) << s.context();
    x.glide(hx, hy, hx - 100, hy + 70);
    x.press(false);
    std::optional<XRect> moved;
    EXPECT_TRUE(XScene::wait([&] {
        return (moved = x.rect(s.popover())) && moved->x == reopened->x - 100 && moved->y == reopened->y + 70;
    }, 15s)) << (moved ? *moved : XRect{}) << " from " << *reopened << "\n" << s.context();

    // Without a window manager GDK's move loop takes the release, so the page never sees it: the
    // pointer moving free ends the move, and the focus going back to the entry closes the popover.
    ASSERT_TRUE(moved);
    x.glide(hx - 100, hy + 70, moved->x + 200, moved->y + 60);
    EXPECT_TRUE(s.wait_report("drag", "none", 15s)) << s.context();
    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("dismiss") == 2; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));
}

// Under a window manager that grabs the keyboard while it resizes (openbox), a resize from the border
// takes the focus from the page for its length; the popover stays open through it and closes once
// the focus, back after the resize, goes to the entry.
TEST(popover_open, a_border_resize_under_a_window_manager_keeps_it_open) {
    PageHostStage s("resize-managed", {.scene = {"1280x800", true, 0, "", false}, .gdk_scale = 1, .reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    auto opened = s.settled();
    ASSERT_TRUE(opened);
    // The page holds the focus, which the window manager's grab takes for the length of the resize.
    ASSERT_TRUE(s.wait_report("focus", "in #filter", 15s)) << s.context();
    XScene& x = s.scene();
    const int ex = opened->x + opened->w - 3, ey = opened->y + opened->h - 3;
    x.move(ex, ey);
    x.press(true);
    x.glide(ex, ey, ex + 60, ey + 40);
    // Released once the page has had the blur of the grab.
    EXPECT_TRUE(s.wait_report("focus", "out", 15s)) << s.context();
    x.press(false);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("resize: the user owns the size now (") == 1; }, 15s))
        << s.context();
    auto resized = s.settled();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->w, opened->w + 60) << *resized;
    EXPECT_EQ(s.count_command("dismiss"), 0u) << s.context();
    EXPECT_TRUE(x.viewable(s.popover()));

    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("dismiss") == 1; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));
}


// The first ten opens each read the entry as editable, in the native capture line and in the
// page's payload; the payloads parsed (fewer when the page did not report ten).
std::vector<nlohmann::json> ten_replaceable_opens(const PageHostStage& s) {
    std::vector<nlohmann::json> out;
    EXPECT_TRUE(XScene::wait([&] { return s.reports("open-payload").size() >= 10; }, 15s)) << s.context();
    const auto captures = s.native_logs("trigger: has_selection=");
    EXPECT_EQ(captures.size(), 10u) << s.context();
    for (std::size_t i = 0; i < 10 && i < captures.size(); ++i)
        EXPECT_EQ(captures[i], "trigger: has_selection=true selection_len=5 copied=true replaceable=true")
            << "open " << i + 1;
    const auto payloads = s.reports("open-payload");
    for (std::size_t i = 0; i < 10 && i < payloads.size(); ++i) {
        auto p = nlohmann::json::parse(payloads[i], nullptr, false);
        EXPECT_TRUE(p.is_object()) << payloads[i];
        if (!p.is_object()) continue;
        EXPECT_EQ(p.value("replaceable", false), true) << "open " << i + 1 << ": " << payloads[i];
        out.push_back(std::move(p));
    }
    return out;
}

// The first double Shift of a session, tapped the moment the hotkey is up while the page is still a
// few seconds from subscribing to its events (a loaded machine): the open reaches the page once it
// listens, and the popover shows, takes typing and runs.
TEST(popover_open, a_double_shift_right_after_start_opens_once_the_page_listens) {
    PageHostStage s("early-tap", {.host_args = {"--slow-page", "4000"},
                                  .reports = true,
                                  .start_host = false,
                                  .wait_for_page = false});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.select(4, 9));
    s.focus_entry();
    ASSERT_TRUE(s.start_host()) << s.context();
    s.scene().double_shift();
    ASSERT_TRUE(XScene::wait([&] { return !s.native_logs("trigger: popover shown").empty(); }, 30s)) << s.context();
    EXPECT_TRUE(s.native_logs("ui: open").empty()) << "the page was ready before the open: nothing tested";
    ASSERT_TRUE(XScene::wait([&] { return s.count_logs("open: ") >= 1 && s.shown(); }, 60s)) << s.context();
    EXPECT_EQ(s.native_logs("ui: open: hasSelection=true sel=5").size(), 1u) << s.context();
    ASSERT_TRUE(s.wait_report("filter", "\"\"", 15s)) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    s.scene().key(XK_v);
    EXPECT_TRUE(s.entry_reads("the QUICK brown fox")) << s.context();
}

// Without a window manager, under a compositor, ten opens each closed by Escape alone, as soon as
// the popover holds the keyboard focus, before the page has shown itself: the service takes 1.5 s
// to list the actions, so an open may be closed, and the next one begun, while the page still waits
// for the list (and then drops that open without its "open:" line). The popover's own page reports
// its focus on the accessibility bus late, after the entry has reported the focus given back to it;
// every open still reads the entry itself (editable, the selection's box on it), and each close
// leaves the keyboard focus on the entry.
TEST(popover_open, ten_opens_closed_by_escape_alone_each_read_the_entry) {
    SceneSpec scene;
    scene.compositor = true;
    PageHostStage s("escape-alone", {.scene = scene, .gdk_scale = 1, .reports = true, .accessibility_bridge = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.control("/_test/actions-script", R"({"delay_ms":1500})")) << s.context();
    XScene& x = s.scene();
    auto entry = x.rect(s.entry_window());
    ASSERT_TRUE(entry);
    s.focus_entry();  // the user's first click; after it only the popover moves the focus
    for (std::size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.select_and_tap(4, 9, false)) << s.context();
        // What every open surely brings: the page's open event (its payload reported) and the
        // popover drawn; a key pressed before the X server has moved the keyboard focus to it still
        // goes to the entry.
        ASSERT_TRUE(XScene::wait([&] {
            return s.reports("open-payload").size() >= i && x.viewable(s.popover()) && x.focused_on(s.popover());
        }, 30s)) << s.context();
        x.key(XK_Escape);
        ASSERT_TRUE(s.hidden()) << s.context();
        Window focus = 0;
        int revert = 0;
        EXPECT_TRUE(XScene::wait([&] {
            XGetInputFocus(x.dpy(), &focus, &revert);
            return focus == s.entry_window();
        }, 5s)) << "the keyboard focus is on " << focus << ", not on the entry " << s.entry_window();
    }
    const auto payloads = ten_replaceable_opens(s);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const auto& p = payloads[i];
        // The selection's box lies on the entry: a box read from another element (the popover's own
        // filter field holds no selection) is missing or elsewhere.
        ASSERT_TRUE(p["selX"].is_number() && p["selY"].is_number() && p["selW"].is_number() && p["selH"].is_number())
            << p;
        const int sx = p["selX"], sy = p["selY"], sw = p["selW"], sh = p["selH"];
        EXPECT_GT(sw, 0) << p;
        EXPECT_GT(sh, 0) << p;
        EXPECT_TRUE(sx >= entry->x && sy >= entry->y && sx + sw <= entry->x + entry->w && sy + sh <= entry->y + entry->h)
            << p << " outside the entry " << *entry;
    }
}

// In WebKitGTK the menu key and Shift+F10 reach the page (as a key or as a context menu event at
// the focused field): each opens the highlighted row's menu, which takes the focus; Escape closes
// that menu alone, giving the focus back to the list, and the next Escape closes the popover.
TEST(popover_open, the_menu_key_and_shift_f10_open_the_rows_menu_and_escape_closes_it_alone) {
    PageHostStage s("row-menu-keys", {.reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    ASSERT_TRUE(s.wait_report("focus", "in #filter", 15s)) << s.context();
    XScene& x = s.scene();
    const std::pair<const char*, std::function<void()>> openers[] = {
        {"menu key", [&] { x.key(XK_Menu); }},
        {"Shift+F10", [&] { x.chord(XK_Shift_L, XK_F10); }},
    };
    for (const auto& [name, press] : openers) {
        SCOPED_TRACE(name);
        press();
        ASSERT_TRUE(s.wait_report("focus", "in #ctxmenu", 10s)) << s.context();
        x.key(XK_Escape);
        EXPECT_TRUE(s.wait_report("focus", "in #filter", 10s)) << s.context();
        EXPECT_TRUE(x.viewable(s.popover())) << "Escape in the row's menu closed the popover";
    }
    x.key(XK_Escape);
    EXPECT_TRUE(s.hidden()) << s.context();
}

// A bare X server (no window manager) lets the keyboard focus follow the pointer, and the user
// leaves the pointer over the entry: ten opens each closed by Escape alone read the entry, each
// close lets the focus follow the pointer again, and a Replace lands in the entry.
TEST(popover_open, with_the_focus_following_the_pointer_escapes_read_the_entry_and_a_replace_lands) {
    PageHostStage s("pointer-root", {.reports = true, .accessibility_bridge = true});
    ASSERT_TRUE(s.ready()) << s.context();
    XScene& x = s.scene();
    auto entry = x.rect(s.entry_window());
    ASSERT_TRUE(entry);
    auto focus = [&] {
        Window f = 0;
        int revert = 0;
        XGetInputFocus(x.dpy(), &f, &revert);
        return f;
    };
    ASSERT_EQ(focus(), static_cast<Window>(PointerRoot)) << "a new server lets the focus follow the pointer";
    x.move(entry->x + entry->w / 2, entry->y + entry->h / 2);
    auto opened = [&](std::size_t nth) {
        return XScene::wait([&] { return s.count_logs("open: ") >= nth && x.viewable(s.popover()); }, 30s);
    };
    for (std::size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(s.select_and_tap(4, 9, false)) << s.context();
        // Escape goes where the keyboard focus is: it waits until the popover holds it.
        ASSERT_TRUE(opened(i) && XScene::wait([&] { return x.focused_on(s.popover()); }, 30s)) << s.context();
        x.key(XK_Escape);
        ASSERT_TRUE(s.hidden()) << s.context();
        Window now = 0;
        EXPECT_TRUE(XScene::wait([&] { return (now = focus()) == static_cast<Window>(PointerRoot); }, 5s))
            << "the keyboard focus is on " << now << ", not following the pointer";
    }
    (void)ten_replaceable_opens(s);

    // The eleventh open runs an action and replaces the selection with its result.
    ASSERT_TRUE(s.select_and_tap(4, 9, false)) << s.context();
    ASSERT_TRUE(opened(11) && s.wait_report("filter", "\"\"", 15s)) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    x.key(XK_v);
    EXPECT_TRUE(s.entry_reads("the QUICK brown fox")) << s.context();
    EXPECT_TRUE(s.hidden());
    EXPECT_TRUE(XScene::wait([&] { return focus() == static_cast<Window>(PointerRoot); }, 5s))
        << "the paste left the focus on " << focus();
}

// A program whose Ctrl+C puts the selection on the clipboard only a while after the key (a busy
// key handler with a timer), over a user's clipboard holding text and one holding an image: the
// popover takes up the selection copied late, a Replace lands on it, and the user's clipboard is
// theirs again afterwards, byte for byte.
struct LateCopy {
    const char* name;
    int after_ms;
    bool image;
};
class popover_late_copy : public ::testing::TestWithParam<LateCopy> {};

TEST_P(popover_late_copy, follows_the_selection_and_gives_the_clipboard_back) {
    const LateCopy c = GetParam();
    PageHostStage s(std::string("late-copy-") + c.name,
                    {.entry_text = "hello brave new world",
                     .entry_args = {"--copy-after", std::to_string(c.after_ms)},
                     .reports = true,
                     .accessibility_bridge = true});
    ASSERT_TRUE(s.ready()) << s.context();
    using korvana::testing::outside_clipboard;
    Child owner;
    std::string user_png;
    if (c.image) {
        owner = Child::spawn({KORVANA_CLIPBOARD_OWNER, "image", "320", "200"});
        ASSERT_TRUE(owner.line_with("owned", 15s));
        user_png = outside_clipboard("image/png");
        ASSERT_GT(user_png.size(), 1000u);
    } else {
        ASSERT_TRUE(s.hold_clipboard("user clip")) << s.context();
    }
    ASSERT_TRUE(s.open(1, 6, 11)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.count_logs("late selection: hasSelection=true sel=5") == 1; }, 20s))
        << s.context();
    const auto captures = s.native_logs("trigger: has_selection=");
    ASSERT_EQ(captures.size(), 1u) << s.context();
    EXPECT_EQ(captures[0], "trigger: has_selection=false selection_len=0 copied=false replaceable=true");
    EXPECT_EQ(s.native_logs("trigger: the selection was copied ").size(), 1u) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    s.scene().key(XK_v);
    EXPECT_TRUE(s.entry_reads("hello BRAVE new world")) << s.context();
    EXPECT_TRUE(s.hidden());
    if (c.image) {
        EXPECT_TRUE(XScene::wait([&] { return outside_clipboard("image/png") == user_png; }, 15s))
            << "the user's image is not back as it was\n" << s.context();
    } else {
        EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == "user clip"; }, 15s)) << "clipboard: " << s.clipboard();
    }
    owner.stop();
}

INSTANTIATE_TEST_SUITE_P(slow_programs, popover_late_copy,
                         ::testing::Values(LateCopy{"text_800ms", 800, false}, LateCopy{"image_800ms", 800, true},
                                           LateCopy{"text_2s", 2000, false}, LateCopy{"image_2s", 2000, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace

// ---- running an action end to end -------------------------------------------------------------
// The whole road of a run in the real application: a private session bus with its own unlocked
// keyring and the accessibility bus, the page host on the dev service with the session's keyring,
// the entry application with a selection and a clipboard of the user's own.
namespace {
namespace run_e2e {

const std::string host_identifier = "app.korvana.pagehost";

// The session bus and its keyring first (the bus and the keyring daemon take the environment as it
// is now), then the stage, then the user's own clipboard, held by a client that leaves once another
// takes it; the page host starts last, with the accessibility bridge on.
struct RunStage {
    RunStage()
        : keyring(bus.start_keyring("run-e2e")),
          stage("run", {.entry_text = "hello brave new world", .host_args = {"--keyring"}, .reports = true,
                        .accessibility_bridge = true, .start_host = false}) {
        if (!keyring) { stage.fail("no session bus or keyring"); return; }
        if (!stage.ready()) return;
        if (!stage.hold_clipboard("user clip")) return;
        stage.start_host();
        std::printf("run e2e: start-up %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    RunStage(const RunStage&) = delete;
    RunStage& operator=(const RunStage&) = delete;

    const std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    korvana::platform::PrivateSessionBus bus;  // the bus and keyring outlive everything below
    bool keyring = false;
    PageHostStage stage;
};

// The dev service's record of the run segments it was asked for.
std::size_t segment_requests(const PageHostStage& s) { return s.count_requests("POST", "/v1/runs/segment"); }
// The service's next answer to `action`.
bool script(const PageHostStage& s, const std::string& action, const nlohmann::json& answer) {
    return s.control("/_test/script/" + action, answer.dump());
}
// Selects [from, to) in the entry, opens the popover on it and types the filter; true once the page
// has finished its nth open, shows, and reads the filter (the page's reports on).
bool open_and_filter(PageHostStage& s, int from, int to, std::size_t nth, const std::string& filter) {
    return s.open(nth, from, to) && s.filter_to(filter);
}
// A picture of the popover as it stands.
void shot(PageHostStage& s, const std::string& name) {
    std::this_thread::sleep_for(400ms);  // the last paint and layout
    auto r = s.scene().rect(s.popover());
    ASSERT_TRUE(r);
    EXPECT_TRUE(s.picture(*r, "run-" + name)) << name;
}

// Streams a scripted answer, shows its changes, pastes it over the selection and leaves the
// user's clipboard as it was.
void run_paste(PageHostStage& s) {
    ASSERT_TRUE(script(s, "uppercase", {{"lines", nlohmann::json::array({
                                                       nlohmann::json{{"line", R"(data: {"t":"BR"})"}, {"delay_ms", 100}},
                                                       nlohmann::json{{"line", R"(data: {"t":"A"})"}, {"delay_ms", 200}},
                                                       nlohmann::json{{"line", R"(data: {"t":"VE"})"}, {"delay_ms", 6000}},
                                                   })}}));
    ASSERT_TRUE(open_and_filter(s, 6, 11, 1, "upper")) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return segment_requests(s) == 1; }, 15s)) << s.context();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(s.count_logs("done "), 0u) << "the answer ended before the mid-stream picture";
    shot(s, "streaming");
    EXPECT_EQ(s.count_logs("done "), 0u) << "the streaming picture was taken after the end";
    ASSERT_TRUE(XScene::wait([&] { return s.count_logs("done 5 chars") == 1; }, 20s)) << s.context();
    shot(s, "result");
    s.scene().key(XK_d);
    shot(s, "changes");
    s.scene().key(XK_Return);
    EXPECT_TRUE(s.entry_reads("hello BRAVE new world")) << s.context();
    EXPECT_TRUE(s.hidden());
    EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == "user clip"; }, 10s)) << "clipboard: " << s.clipboard();
}

// A markdown answer draws as a table; C copies the markdown itself.
void table_copy(PageHostStage& s) {
    ASSERT_TRUE(open_and_filter(s, 6, 15, 2, "table")) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.count_logs("done ") == 2; }, 20s)) << s.context();
    shot(s, "table");
    s.scene().key(XK_c);
    EXPECT_TRUE(s.hidden());
    const std::string markdown = "| # | word | letters |\n|---|---|---|\n| 1 | BRAVE | 5 |\n| 2 | new | 3 |\n";
    EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == markdown; }, 10s)) << "clipboard: " << s.clipboard();
}

void diagram(PageHostStage& s) {
    ASSERT_TRUE(open_and_filter(s, 0, 11, 3, "diagram")) << s.context();
    s.scene().key(XK_Return);
    EXPECT_TRUE(XScene::wait([&] { return s.logged("ui: mermaid: drew 1"); }, 30s)) << s.context();
    shot(s, "diagram");
    s.scene().key(XK_Escape);  // back to the list
    EXPECT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    s.scene().key(XK_Escape);  // and closed
    EXPECT_TRUE(s.hidden());
}

// Diagrams written to smuggle inline handlers, scripts and markup into the page, drawn in the web
// view itself: every one is drawn, and at no moment does the page hold an inline handler attribute
// or have its policy refuse one (the page host reports both from the document's start).
void hostile_diagrams(PageHostStage& s) {
    std::ifstream in(KORVANA_HOSTILE_DIAGRAMS);
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc.contains("diagrams") && doc["diagrams"].is_array()) << KORVANA_HOSTILE_DIAGRAMS;
    std::string text = "Diagrams:\n";
    for (const auto& d : doc["diagrams"]) text += "\n```mermaid\n" + d.value("source", "") + "\n```\n";
    const std::string drew = "ui: mermaid: drew " + std::to_string(doc["diagrams"].size());
    ASSERT_TRUE(script(s, "diagram", {{"tokens", {text}}}));
    ASSERT_TRUE(open_and_filter(s, 0, 11, 4, "diagram")) << s.context();
    s.scene().key(XK_Return);
    EXPECT_TRUE(XScene::wait([&] { return s.logged(drew); }, 90s)) << s.context();
    EXPECT_TRUE(s.photograph("run-diagram-hostile"));  // once the popover has grown to its drawings
    EXPECT_FALSE(s.logged("korvana-probe: handler attribute")) << s.context();
    EXPECT_FALSE(s.logged("korvana-probe: policy refused")) << s.context();
    s.scene().key(XK_Escape);
    EXPECT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    s.scene().key(XK_Escape);
    EXPECT_TRUE(s.hidden());
}

// A refused segment shows the service's own words.
void refusal(PageHostStage& s) {
    ASSERT_TRUE(script(s, "word_count", {{"status", 503}, {"body", R"({"message":"the service is resting"})"}}));
    const std::size_t before = segment_requests(s);
    ASSERT_TRUE(open_and_filter(s, 0, 5, 5, "count")) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return segment_requests(s) == before + 1; }, 15s)) << s.context();
    shot(s, "error");
    s.scene().key(XK_Escape);
    EXPECT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    s.scene().key(XK_Escape);
    EXPECT_TRUE(s.hidden());
}

// A segment that misses a key opens the key page; the typed key lands in the keyring's
// client-secrets entry under that host and name, and the run goes out again.
void missing_key(PageHostStage& s) {
    ASSERT_TRUE(script(s, "uppercase", {{"status", 424},
                                        {"body", R"({"code":"secret_missing","host":"api.example.test","name":"DEMO_KEY"})"}}));
    const std::size_t before = segment_requests(s);
    ASSERT_TRUE(open_and_filter(s, 0, 5, 6, "upper")) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return segment_requests(s) == before + 1; }, 15s)) << s.context();
    // Typed once the key page holds the focus in its field: a key typed before is lost.
    ASSERT_TRUE(s.wait_report("focus", "in #secret-value", 15s)) << s.context();
    s.scene().type("sk42brave");
    shot(s, "key-page");
    ASSERT_TRUE(script(s, "uppercase", {{"tokens", {"KEY ", "OK"}}}));
    s.scene().key(XK_Return);
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("secret_set") == 1; }, 15s)) << s.context();
    std::string stored;
    EXPECT_TRUE(XScene::wait([&] {
        stored = korvana::testing::run_capture("secret-tool lookup service " + host_identifier + " account client-secrets");
        return !stored.empty();
    }, 15s));
    const auto list = nlohmann::json::parse(stored, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << stored;
    EXPECT_EQ(list[0].value("host", ""), "api.example.test");
    EXPECT_EQ(list[0].value("name", ""), "DEMO_KEY");
    EXPECT_EQ(list[0].value("value", ""), "sk42brave");
    EXPECT_TRUE(XScene::wait([&] { return segment_requests(s) == before + 2; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("done 6 chars") == 1; }, 15s)) << s.context();
}

TEST(popover_run, streams_pastes_copies_draws_refuses_and_stores_a_missing_key) {
    RunStage run;
    PageHostStage& s = run.stage;
    ASSERT_TRUE(s.ready()) << s.context();
    const auto started = std::chrono::steady_clock::now();
    {
        SCOPED_TRACE("paste");
        run_paste(s);
    }
    {
        SCOPED_TRACE("table");
        table_copy(s);
    }
    {
        SCOPED_TRACE("diagram");
        diagram(s);
    }
    {
        SCOPED_TRACE("hostile diagrams");
        hostile_diagrams(s);
    }
    {
        SCOPED_TRACE("refusal");
        refusal(s);
    }
    {
        SCOPED_TRACE("missing key");
        missing_key(s);
    }
    std::printf("run e2e: the runs %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

// What a screen reader reads of the page host through AT-SPI: one node a line.
std::vector<nlohmann::json> accessible_nodes(const PageHostStage& s) {
    const std::string out = korvana::testing::run_capture("timeout 120 /usr/bin/python3 " + std::string(KORVANA_ATSPI_NAMES) +
                                                          " " + std::to_string(s.host_pid()) + " 2>&1");
    std::vector<nlohmann::json> nodes;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        auto j = nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
        if (j.is_object()) nodes.push_back(j);
        at = end + 1;
    }
    return nodes;
}
// A node's text field, "" when it has none (AT-SPI answers null for most).
std::string field(const nlohmann::json& n, const char* key) {
    const auto it = n.find(key);
    return it != n.end() && it->is_string() ? it->get<std::string>() : "";
}
bool has_node(const std::vector<nlohmann::json>& nodes, const std::string& role, const std::string& name) {
    for (const auto& n : nodes)
        if (field(n, "role") == role && field(n, "name") == name) return true;
    return false;
}
// A row is named by all it shows: its label first, then its price and its digit.
bool has_row(const std::vector<nlohmann::json>& nodes, const std::string& label, const std::string& price) {
    for (const auto& n : nodes) {
        const std::string name = field(n, "name");
        if (field(n, "role") == "list item" && name.starts_with(label) && name.find(price) != std::string::npos) return true;
    }
    return false;
}
std::string dump(const std::vector<nlohmann::json>& nodes) {
    std::string out;
    for (const auto& n : nodes)
        out += n.dump() + "\n";
    return out;
}

// In French, as a screen reader meets it in WebKitGTK: the list is a list box of the actions whose
// rows say what they show, the finished result's buttons read the translation table's words (not
// the page's English), and the live region says the answer is ready and how long it is.
TEST(popover_run, a_french_result_reads_its_own_words_to_a_screen_reader) {
    korvana::platform::PrivateSessionBus bus;
    PageHostStage s("a11y-fr", {.reports = true, .accessibility_bridge = true, .start_host = false});
    ASSERT_TRUE(s.ready()) << s.context();
    const std::filesystem::path data = std::filesystem::path(s.dir()) / "data" / host_identifier;
    std::filesystem::create_directories(data);
    std::ofstream(data / "settings.json") << nlohmann::json{{"theme", "dark"}, {"app_lang", "fr"}}.dump(2);
    ASSERT_TRUE(s.start_host()) << s.context();
    ASSERT_TRUE(script(s, "uppercase", {{"tokens", {"QUI", "CK"}}}));
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    // The accessibility tree follows the page's own a moment later: read until it holds the list.
    std::vector<nlohmann::json> nodes;
    XScene::wait([&] {
        nodes = accessible_nodes(s);
        return has_node(nodes, "list box", "Actions") && has_row(nodes, "Uppercase", "Gratuit");
    }, 60s);
    EXPECT_TRUE(has_node(nodes, "list box", "Actions")) << dump(nodes);
    EXPECT_TRUE(has_row(nodes, "Uppercase", "Gratuit")) << dump(nodes);

    s.scene().type("upper");
    ASSERT_TRUE(s.wait_report("filter", "\"upper\"", 10s)) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(s.wait_report("result-ready", "true", 30s)) << s.context();
    shot(s, "result-fr");
    nodes = accessible_nodes(s);
    std::printf("a11y: %zu nodes read on the result\n", nodes.size());
    for (const char* name : {"Remplacer", "Copier", "Partager", "Réessayer R", "Retour aux actions"})
        EXPECT_TRUE(has_node(nodes, "push button", name)) << name << "\n" << dump(nodes);
    EXPECT_FALSE(has_node(nodes, "push button", "Replace")) << dump(nodes);
    EXPECT_FALSE(has_node(nodes, "push button", "Share")) << dump(nodes);
    bool spoken = false;
    for (const auto& n : nodes)
        spoken = spoken || (field(n, "live") == "polite" && field(n, "text") == "Résultat prêt · 5 caractères");
    EXPECT_TRUE(spoken) << dump(nodes);
}

// A refusal whose body is cut short is still read by its status: a 401 tells the user what a 401
// means, not that the network is gone.
TEST(popover_run, a_refusal_whose_body_is_cut_is_read_by_its_status) {
    PageHostStage s("cut-refusal", {.entry_text = "hello brave new world", .reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(script(s, "word_count", {{"status", 401}, {"body", R"({"message":"sign in first"})"}, {"end", "cut"}}));
    ASSERT_TRUE(open_and_filter(s, 0, 5, 1, "count")) << s.context();
    s.scene().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return segment_requests(s) == 1; }, 15s)) << s.context();
    EXPECT_TRUE(s.wait_report("view", "error", 15s)) << s.context();
    EXPECT_TRUE(s.wait_text("error-msg", "Unauthorized (bad API key).", 15s))
        << "the page shows: " << s.text_of("error-msg").value_or("<nothing>") << "\n" << s.context();
    shot(s, "cut-refusal");
}

// The service answers, streams two tokens and goes quiet: the popover says it still waits, and once
// the stream ends unfinished the text stays for Copy. A 200 answer that is no stream says it could not
// be read. Neither says the network was unreachable, and each failure is one line of the log.
TEST(popover_run, a_stalled_stream_keeps_its_text_and_an_unreadable_answer_says_so) {
    PageHostStage s("stalled-stream", {.entry_text = "hello brave new world", .reports = true});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(script(s, "word_count", {{"tokens", {"ONE ", "TWO "}}, {"end", "hold"}, {"hold_ms", 7000},
                                         {"after_hold", "eof"}}));
    ASSERT_TRUE(open_and_filter(s, 0, 5, 1, "count")) << s.context();
    s.scene().key(XK_Return);
    EXPECT_TRUE(s.wait_text("result-hint", "Still waiting for the rest of the answer…", 15s)) << s.context();
    EXPECT_EQ(s.report("result-ready"), "false");
    ASSERT_TRUE(s.wait_text("result-hint", "Incomplete result — try again · Esc back", 30s)) << s.context();
    EXPECT_EQ(s.report("view"), "result");
    EXPECT_EQ(s.report("result-ready"), "true");
    EXPECT_TRUE(s.photograph("run-stalled-incomplete"));
    s.scene().key(XK_c);
    EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == "ONE TWO "; }, 10s)) << "clipboard: " << s.clipboard();
    EXPECT_TRUE(s.hidden());

    ASSERT_TRUE(script(s, "word_count", {{"lines", {"<html><body>Sign in to this network</body></html>"}}, {"end", "eof"}}));
    ASSERT_TRUE(open_and_filter(s, 0, 5, 2, "count")) << s.context();
    s.scene().key(XK_Return);
    EXPECT_TRUE(s.wait_text("error-msg", "The server's answer could not be read. Please try again.", 15s))
        << "the page shows: " << s.text_of("error-msg").value_or("<nothing>") << "\n" << s.context();
    EXPECT_EQ(s.native_logs("pipeline: word_count failed: "),
              (std::vector<std::string>{"pipeline: word_count failed: incomplete (status 200)",
                                        "pipeline: word_count failed: unreadable (status 200) — the stream ended "
                                        "without done after text that is no event"}))
        << s.context();
    shot(s, "unreadable");
}

}  // namespace run_e2e
}  // namespace
