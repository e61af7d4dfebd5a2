// The popover's window under a real X server, each case on a display of its own, with and without a
// window manager: the monitor and work area the page is told, sizes and moves in physical pixels at
// scales 1 and 2, the resize border along the frameless window's edges, a move drag only while the
// press is held, and the page's blur following the toplevel's focus.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/shell/test_support.h"
#include "tests/shell/x_scene.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

namespace {

using namespace std::chrono_literals;
using korvana::testing::Child;
using SteadyClock = std::chrono::steady_clock;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rect& r) {
    return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y;
}

struct Scene {
    std::string screen = "1280x800";
    bool window_manager = false;
    int scale = 1;
    int bottom_strut = 0;            // a dock along the bottom edge reserving this much (needs a manager)
    std::string monitor;             // xrandr --setmonitor geometry, owning the output "screen"
};

// An X server, optionally openbox, and the test host showing the window check page in the popover.
// A failed start-up says which step did not come (transcript()).
class Desk {
public:
    Desk(const std::string& name, const Scene& s) {
        korvana::shell::testing::use_private_environment("window-" + name);
        m_x.emplace(korvana::shell::testing::SceneSpec{s.screen, s.window_manager, s.bottom_strut, s.monitor});
        m_dpy = m_x->dpy();
        m_ready = start(s);
    }
    // The host first; the scene then ends the manager and the X server.
    ~Desk() { m_host.stop(); }
    bool ready() const { return m_ready; }
    Display* dpy() const { return m_dpy; }
    std::string transcript() const {
        std::string out = m_failure.empty() ? "" : "start-up: " + m_failure + "\n";
        for (const auto& l : m_lines) out += l + "\n";
        return out;
    }

    // Host lines from `from` on: one that starts with prefix ("[host] " left off), waiting up to `limit`.
    std::optional<std::string> line(const std::string& prefix, std::size_t from = 0,
                                    std::chrono::milliseconds limit = answer_limit) {
        std::optional<std::string> found;
        wait([&] {
            for (std::size_t i = from; i < m_lines.size(); ++i)
                if (m_lines[i].starts_with(prefix)) return (found = m_lines[i].substr(prefix.size())), true;
            return false;
        }, limit);
        return found;
    }
    bool saw_wait(const std::string& prefix, std::chrono::milliseconds limit = answer_limit, std::size_t from = 0) {
        return line(prefix, from, limit).has_value();
    }
    bool saw(const std::string& prefix, std::size_t from = 0) {
        pull();
        for (std::size_t i = from; i < m_lines.size(); ++i)
            if (m_lines[i].starts_with(prefix)) return true;
        return false;
    }
    std::size_t mark() {
        pull();
        return m_lines.size();
    }
    bool command(const std::string& op, const std::string& answer, std::chrono::milliseconds limit = answer_limit) {
        const std::size_t from = mark();
        m_host.say(op + "\n");
        return saw_wait(answer, limit, from);
    }
    // The popover's rectangle as the X server has it, in physical pixels.
    std::optional<Rect> rect() {
        const std::size_t from = mark();
        m_host.say("rect\n");
        auto r = line("rect ", from);
        Rect out;
        if (!r || std::sscanf(r->c_str(), "%d %d %d %d", &out.x, &out.y, &out.w, &out.h) != 4) return std::nullopt;
        return out;
    }
    std::optional<Rect> place(Rect r) {
        if (!command("size " + std::to_string(r.w) + " " + std::to_string(r.h), "sized") ||
            !command("move " + std::to_string(r.x) + " " + std::to_string(r.y), "moved"))
            return std::nullopt;
        std::optional<Rect> now;
        wait([&] { return (now = rect()) && *now == r; }, 30s);
        return now;
    }

    // Pointer input as a user gives it, in screen pixels.
    void move(int x, int y) {
        XTestFakeMotionEvent(m_dpy, 0, x, y, CurrentTime);
        XSync(m_dpy, False);
        std::this_thread::sleep_for(60ms);
    }
    void press(bool down) {
        XTestFakeButtonEvent(m_dpy, 1, down, CurrentTime);
        XSync(m_dpy, False);
        std::this_thread::sleep_for(60ms);
    }
    // A quick click: the release reaches the server with the press, before any client can answer
    // the press (with press(true), press(false) a fast page asked for its drag while still held).
    void click() {
        XTestFakeButtonEvent(m_dpy, 1, True, CurrentTime);  // held in Xlib's buffer until press() syncs
        press(false);
    }
    // Moves in steps, as a hand does: some move loops only follow motion they see.
    void glide(int x0, int y0, int x1, int y1) {
        for (int i = 1; i <= 6; ++i) move(x0 + (x1 - x0) * i / 6, y0 + (y1 - y0) * i / 6);
    }
    unsigned long cursor_serial() {
        XFixesCursorImage* c = XFixesGetCursorImage(m_dpy);
        if (!c) return 0;
        const unsigned long serial = c->cursor_serial;
        XFree(c);
        return serial;
    }

    template <typename F> bool wait(F done, std::chrono::milliseconds limit) {
        const auto end = SteadyClock::now() + limit;
        while (SteadyClock::now() < end) {
            pull();
            if (done()) return true;
            std::this_thread::sleep_for(30ms);
        }
        pull();
        return done();
    }

private:
    // The host on the scene, once the page has run its script and the popover is shown; false, with
    // m_failure saying which step did not come, otherwise.
    bool start(const Scene& s) {
        using korvana::shell::testing::ended;
        using korvana::shell::testing::seconds;
        if (!m_x->ready()) return fail(m_x->why());
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_SCALE", std::to_string(s.scale).c_str(), 1);
        m_host = Child::spawn({KORVANA_TEST_HOST, "--page", "window.html"});
        ::unsetenv("GDK_SCALE");
        if (!saw_wait("page ready", page_limit))
            return fail("the host logged no \"page ready\" within " + seconds(page_limit) + ended(m_host));
        if (!command("show", "shown", answer_limit))
            return fail("the host did not answer \"show\" with \"shown\" within " + seconds(answer_limit) +
                        ended(m_host));
        return true;
    }
    void pull() {
        if (m_host.pid <= 0) return;
        while (auto l = m_host.line_with("", 20ms)) {
            if (l->starts_with("[host] ")) m_lines.push_back(l->substr(7));
        }
    }
    bool fail(std::string why) {
        m_failure = std::move(why);
        return false;
    }

    // Generous for a loaded 2-core machine: they only run out when something is wrong.
    static constexpr std::chrono::milliseconds page_limit = 180s;   // the web process and the page's script
    static constexpr std::chrono::milliseconds answer_limit = 60s;  // a host command or page line

    std::optional<korvana::shell::testing::XScene> m_x;
    Child m_host;
    Display* m_dpy = nullptr;
    std::vector<std::string> m_lines;
    bool m_ready = false;
    std::string m_failure;
};

nlohmann::json rect_json(const Rect& r) {
    return {{"position", {{"x", r.x}, {"y", r.y}}}, {"size", {{"width", r.w}, {"height", r.h}}}};
}
nlohmann::json monitor_json(const Rect& full, const Rect& work, int scale) {
    nlohmann::json m = rect_json(full);
    m["workArea"] = rect_json(work);
    m["scaleFactor"] = scale;
    return m;
}

// What the page is told of its screen, and the physical size and place it gets when it asks.
TEST(popover_window, monitor_work_area_and_physical_geometry) {
    struct Case {
        const char* name;
        Scene setup;
        nlohmann::json monitor;  // as the page reads it, without the name
        Rect ask;                // physical size and position the page asks for
    };
    const Case cases[] = {
        {"no window manager, 1280 x 800", {"1280x800", false, 1, 0, ""}, monitor_json({0, 0, 1280, 800}, {0, 0, 1280, 800}, 1),
         {440, 210, 400, 300}},
        {"scale 2, 2560 x 1600", {"2560x1600", false, 2, 0, ""},
         monitor_json({0, 0, 2560, 1600}, {0, 0, 2560, 1600}, 2), {880, 420, 800, 600}},
        {"one monitor on the right half of the screen", {"2560x800", false, 1, 0, "1280/339x800/212+1280+0"},
         monitor_json({1280, 0, 1280, 800}, {1280, 0, 1280, 800}, 1), {1720, 210, 400, 300}},
        {"openbox and a 40-pixel bottom panel", {"1280x800", true, 1, 40, ""},
         monitor_json({0, 0, 1280, 800}, {0, 0, 1280, 760}, 1), {440, 190, 400, 300}},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json& want = c.monitor;
        Desk d("geometry-" + std::to_string(i++), c.setup);
        ASSERT_TRUE(d.ready()) << d.transcript();

        auto mon = d.line("page monitor ");
        ASSERT_TRUE(mon);
        auto got = nlohmann::json::parse(*mon);
        got.erase("name");
        EXPECT_EQ(got, want);
        auto scale = d.line("page scale ");
        ASSERT_TRUE(scale);
        EXPECT_EQ(*scale, std::to_string(c.setup.scale));
        // A point on no monitor answers null, not an error; a point on one answers that one.
        auto at_100 = d.line("page at 100,100 ");
        ASSERT_TRUE(at_100);
        if (c.setup.monitor.empty()) {
            auto m = nlohmann::json::parse(*at_100);
            m.erase("name");
            EXPECT_EQ(m, want);
        } else {
            EXPECT_EQ(*at_100, "null");
            auto at_1500 = d.line("page at 1500,400 ");
            ASSERT_TRUE(at_1500);
            auto m = nlohmann::json::parse(*at_1500);
            m.erase("name");
            EXPECT_EQ(m, want);
        }

        const std::size_t from = d.mark();
        auto placed = d.place(c.ask);
        ASSERT_TRUE(placed) << d.transcript();
        EXPECT_EQ(*placed, c.ask);
        // The resize event speaks physical pixels too.
        EXPECT_TRUE(d.saw_wait("page resized " + std::to_string(c.ask.w) + "x" + std::to_string(c.ask.h), 20s, from))
            << d.transcript();
        // The X server agrees with what the shell reports.
        Window root, child;
        int x, y;
        unsigned w, h, border, depth;
        Window xid = 0;
        {
            // The one toplevel the host shows.
            Window parent, *children = nullptr;
            unsigned n = 0;
            XQueryTree(d.dpy(), DefaultRootWindow(d.dpy()), &root, &parent, &children, &n);
            for (unsigned k = 0; k < n && !xid; ++k) {
                std::function<Window(Window, int)> find = [&](Window win, int depth_left) -> Window {
                    char* name = nullptr;
                    if (XFetchName(d.dpy(), win, &name) && name) {
                        const bool ours = std::string(name) == "Korvana";
                        XFree(name);
                        if (ours) return win;
                    }
                    if (depth_left == 0) return 0;
                    Window r2, p2, *kids = nullptr;
                    unsigned m = 0;
                    Window found = 0;
                    if (XQueryTree(d.dpy(), win, &r2, &p2, &kids, &m))
                        for (unsigned j = 0; j < m && !found; ++j) found = find(kids[j], depth_left - 1);
                    if (kids) XFree(kids);
                    return found;
                };
                xid = find(children[k], 2);
            }
            if (children) XFree(children);
        }
        ASSERT_NE(xid, 0u);
        ASSERT_TRUE(XGetGeometry(d.dpy(), xid, &root, &x, &y, &w, &h, &border, &depth));
        XTranslateCoordinates(d.dpy(), xid, root, 0, 0, &x, &y, &child);
        EXPECT_EQ((Rect{x, y, static_cast<int>(w), static_cast<int>(h)}), c.ask);
    }
}

class popover_window_managed : public ::testing::TestWithParam<bool> {};

std::string wm_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "openbox" : "none"; }

// A press in the 7-pixel band along any edge resizes the window from that edge and never reaches the
// page; the band shows an edge cursor; a press one pixel further in is the page's.
TEST_P(popover_window_managed, resize_border_resizes_from_each_edge) {
    Desk d(GetParam() ? "border-openbox" : "border-bare", {"1280x800", GetParam(), 1, 0, ""});
    ASSERT_TRUE(d.ready()) << d.transcript();
    const Rect start{200, 150, 400, 300};
    struct Case {
        const char* name;
        int px, py;          // press, relative to the window's top-left corner
        int dx, dy;          // drag
        Rect want;
    };
    const Case cases[] = {
        {"bottom-right corner", 397, 297, 60, 40, {200, 150, 460, 340}},
        {"left edge", 2, 150, -30, 0, {170, 150, 430, 300}},
        {"top edge", 200, 0, 0, -20, {200, 130, 400, 320}},
        {"right edge, innermost pixel of the band", 393, 150, 25, 0, {200, 150, 425, 300}},
        {"bottom-left corner", 6, 293, -10, 10, {190, 150, 410, 310}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(d.place(start), start) << d.transcript();
        const std::size_t from = d.mark();
        const int x0 = start.x + c.px, y0 = start.y + c.py;
        d.move(x0, y0);
        d.press(true);
        d.glide(x0, y0, x0 + c.dx, y0 + c.dy);
        d.press(false);
        std::optional<Rect> now;
        EXPECT_TRUE(d.wait([&] { return (now = d.rect()) && *now == c.want; }, 10s)) << (now ? *now : Rect{});
        EXPECT_TRUE(d.saw_wait("page resized " + std::to_string(c.want.w) + "x" + std::to_string(c.want.h), 10s, from))
            << d.transcript();
        EXPECT_FALSE(d.saw("page down", from)) << "the page saw a press on the border\n" << d.transcript();
    }

    // One pixel inside the band the press is the page's, and nothing resizes.
    ASSERT_EQ(d.place(start), start);
    const std::size_t from = d.mark();
    d.move(start.x + 7, start.y + 150);
    d.press(true);
    d.glide(start.x + 7, start.y + 150, start.x - 20, start.y + 150);
    d.press(false);
    EXPECT_TRUE(d.saw_wait("page down 0 7,150", 10s, from)) << d.transcript();
    EXPECT_EQ(d.rect(), start);

    // Each band has its own cursor, and none is the page's.
    d.move(start.x + 150, start.y + 150);
    std::this_thread::sleep_for(300ms);
    const unsigned long page = d.cursor_serial();
    d.move(start.x + 398, start.y + 298);
    const unsigned long corner = d.cursor_serial();
    d.move(start.x + 398, start.y + 150);
    const unsigned long right = d.cursor_serial();
    EXPECT_NE(corner, page);
    EXPECT_NE(right, page);
    EXPECT_NE(corner, right);
}

// A quick click on a drag region leaves the window where it is (before, the move began after the
// release and the window then followed the pointer); a held press moves it by the pointer's travel.
TEST_P(popover_window_managed, drag_moves_only_while_the_press_is_held) {
    Desk d(GetParam() ? "drag-openbox" : "drag-bare", {"1280x800", GetParam(), 1, 0, ""});
    ASSERT_TRUE(d.ready()) << d.transcript();
    const Rect start{200, 150, 400, 300};
    ASSERT_EQ(d.place(start), start) << d.transcript();

    std::size_t from = d.mark();
    d.move(start.x + 40, start.y + 20);  // the header's plain text
    d.click();
    ASSERT_TRUE(d.saw_wait("page drag ", 10s, from)) << d.transcript();
    EXPECT_TRUE(d.saw("page drag refused no pointer press to drag from", from)) << d.transcript();
    d.glide(start.x + 40, start.y + 20, start.x + 190, start.y + 120);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.rect(), start) << "the window followed the pointer after a click";
    // A stray move loop would end at this release.
    d.press(true);
    d.press(false);

    ASSERT_EQ(d.place(start), start) << d.transcript();
    from = d.mark();
    d.move(start.x + 40, start.y + 20);
    d.press(true);
    ASSERT_TRUE(d.saw_wait("page drag started", 10s, from)) << d.transcript();
    d.glide(start.x + 40, start.y + 20, start.x + 160, start.y + 100);
    d.press(false);
    const Rect moved{start.x + 120, start.y + 80, start.w, start.h};
    std::optional<Rect> now;
    EXPECT_TRUE(d.wait([&] { return (now = d.rect()) && *now == moved; }, 10s)) << (now ? *now : Rect{});
}

// The page's window blur and focus follow the toplevel's X focus, so the page needs no window
// events of its own for them.
TEST_P(popover_window_managed, page_blur_follows_the_toplevel_focus) {
    Desk d(GetParam() ? "focus-openbox" : "focus-bare", {"1280x800", GetParam(), 1, 0, ""});
    ASSERT_TRUE(d.ready()) << d.transcript();
    ASSERT_TRUE(d.saw_wait("page window focus")) << d.transcript();
    ASSERT_TRUE(d.command("focused", "focused true"));

    // Another application's window takes the focus (a window manager may hand it over on the map).
    Display* x = d.dpy();
    std::size_t from = d.mark();
    Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 700, 500, 200, 100, 0, 0, 0xffffff);
    XMapWindow(x, other);
    XSync(x, False);
    ASSERT_TRUE(d.wait([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(x, other, &a) && a.map_state == IsViewable;
    }, 10s));
    XSetInputFocus(x, other, RevertToParent, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(d.saw_wait("page window blur", 10s, from)) << d.transcript();
    EXPECT_TRUE(d.command("focused", "focused false"));

    from = d.mark();
    ASSERT_TRUE(d.command("show", "shown"));
    EXPECT_TRUE(d.saw_wait("page window focus", 10s, from)) << d.transcript();
    EXPECT_TRUE(d.command("focused", "focused true"));
}

INSTANTIATE_TEST_SUITE_P(window_managers, popover_window_managed, ::testing::Values(false, true), wm_name);

}  // namespace
