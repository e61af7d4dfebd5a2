// Korvana itself on a GTK entry, each case on a display and a session bus of its own: start-up
// without an accessibility bus, GTK's accessibility code kept on the main thread while a client
// walks our windows, and ten opens in a row with and without a window manager; and over programs
// nobody here wrote (xterm, a Qt line edit, Emacs, Chromium with its accessibility tree off and on).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "tests/support/child_process.h"
#include "src/hotkey/testing/xtest_driver.h"
#include "tests/shell/test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using korvana::testing::Child;
using korvana::shell::testing::read_all;
using SteadyClock = std::chrono::steady_clock;

enum class Bus { with_accessibility, without_accessibility_service, stale_address };

// The application's log messages. Lines of several threads can interleave on standard error
// ("[korvana] x11: … [korvana] 14:07:03 hotkey: …"), so each "[korvana] HH:MM:SS " starts one,
// wherever it stands, and it ends at the next such mark or the line's end.
std::vector<std::string> log_messages(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = read_all(path);
    const std::string mark = "[korvana] ";
    auto timed_at = [&](std::size_t i) {
        return i + 19 <= text.size() && text.compare(i, mark.size(), mark) == 0 && text[i + 12] == ':' &&
               text[i + 15] == ':' && text[i + 18] == ' ';
    };
    for (std::size_t i = text.find(mark); i != std::string::npos; i = text.find(mark, i + 1)) {
        if (!timed_at(i)) continue;
        std::size_t end = i + 19;
        while (end < text.size() && text[end] != '\n' && text.compare(end, mark.size(), mark) != 0) ++end;
        out.push_back(text.substr(i + 19, end - i - 19));
    }
    return out;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// A display, a session bus, the entry application and Korvana, torn down in reverse.
class Desk {
public:
    Desk(const std::string& name, Bus bus, bool window_manager) {
        m_dir = korvana::shell::testing::use_private_environment(name);
        m_xvfb = Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        auto n = m_xvfb.line_with("", 10000ms);
        if (!n) return;
        ::setenv("DISPLAY", (":" + *n).c_str(), 1);
        ::unsetenv("XAUTHORITY");
        ::unsetenv("AT_SPI_BUS_ADDRESS");
        if (bus == Bus::stale_address) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + m_dir + "/run/gone-bus").c_str(), 1);
        } else {
            std::vector<std::string> argv{"dbus-daemon", "--nofork", "--print-address=1"};
            if (bus == Bus::with_accessibility) {
                argv.push_back("--session");
            } else {
                // A session bus that knows no services: nothing provides org.a11y.Bus.
                const std::string conf = m_dir + "/bare-bus.conf";
                std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                       "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                       "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                       "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                       "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
                argv.push_back("--config-file=" + conf);
            }
            m_bus = Child::spawn(argv);
            auto a = m_bus.line_with("", 10000ms);
            if (!a) return;
            ::setenv("DBUS_SESSION_BUS_ADDRESS", a->c_str(), 1);
        }
        m_dpy = XOpenDisplay(nullptr);
        if (!m_dpy) return;
        m_xtest.emplace();
        if (!m_xtest->ok()) return;
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may go while we look
        if (window_manager) {
            m_wm = Child::spawn({"openbox", "--sm-disable"}, false);
            const auto end = SteadyClock::now() + 15s;
            while (!has_wm() && SteadyClock::now() < end) std::this_thread::sleep_for(50ms);
            if (!has_wm()) return;
        }
        m_app = Child::spawn({"/usr/bin/python3", KORVANA_ENTRY_APP, "the quick brown fox"});
        auto xid = m_app.line_with("window ", 15000ms);
        if (!xid) return;
        m_app_window = std::stoul(*xid);
        m_ready = true;
    }
    ~Desk() {
        stop_korvana();
        m_app.say("quit\n");
        m_app.stop();
        m_wm.stop();
        m_xtest.reset();
        if (m_dpy) XCloseDisplay(m_dpy);
        m_bus.stop();
        m_xvfb.stop();
    }
    bool ready() const { return m_ready; }
    const std::string& dir() const { return m_dir; }
    std::string log_path() const { return m_dir + "/korvana.log"; }
    pid_t korvana() const { return m_korvana; }

    // Starts Korvana with extra environment for it alone; true once its hooks are installed.
    bool start_korvana(const std::vector<std::pair<std::string, std::string>>& env = {}) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        m_korvana = korvana::shell::testing::spawn_logged(KORVANA_EXE, {}, log_path());
        for (const auto& [k, v] : env) ::unsetenv(k.c_str());
        const auto end = SteadyClock::now() + 90s;
        while (SteadyClock::now() < end && alive()) {
            if (count_prefix(log_messages(log_path()), "hotkey: low-level hooks installed") > 0) return find_popover();
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool alive() {
        if (m_korvana <= 0) return false;
        int status = 0;
        if (::waitpid(m_korvana, &status, WNOHANG) == m_korvana) {
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_korvana = -1;
            return false;
        }
        return true;
    }
    std::optional<int> exit_code() const { return m_exit; }
    void stop_korvana() {
        if (!alive()) return;
        ::kill(m_korvana, SIGTERM);
        if (!korvana::shell::testing::wait_exit(m_korvana, 10s)) {
            ::kill(m_korvana, SIGKILL);
            ::waitpid(m_korvana, nullptr, 0);
        }
        m_korvana = -1;
    }

    // The user's first click into the application: the focus starts there.
    void focus_application() {
        XSetInputFocus(m_dpy, m_app_window, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
    }
    // The user clicks into another window: the keyboard focus goes there.
    void focus_window(unsigned long w) {
        XSetInputFocus(m_dpy, w, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
    }
    // A double click at this point from the window's top-left corner (a word highlighted in a
    // terminal).
    bool double_click(unsigned long w, int dx, int dy) {
        auto r = screen_rect(w);
        if (!r) return false;
        m_xtest->move_pointer(r->x + dx, r->y + dy);
        m_xtest->button(1);
        m_xtest->button(1);
        return true;
    }
    bool select(int start, int end) {
        m_app.say("select " + std::to_string(start) + " " + std::to_string(end) + "\n");
        return m_app.line_with("selected").has_value();
    }
    // Two Shift taps; answers the instant of the second release.
    SteadyClock::time_point double_shift() {
        m_xtest->shift(true);
        m_xtest->shift(false);
        std::this_thread::sleep_for(60ms);
        m_xtest->shift(true);
        m_xtest->shift(false);
        return SteadyClock::now();
    }
    // The user clicks back into the application, away from the popover.
    void click_into_application() {
        auto app = screen_rect(m_app_window);
        auto pop = screen_rect(m_popover);
        if (!app) return;
        const int inset = 8;
        const std::pair<int, int> corners[] = {{app->x + inset, app->y + inset},
                                               {app->x + app->width - inset, app->y + inset},
                                               {app->x + inset, app->y + app->height - inset},
                                               {app->x + app->width - inset, app->y + app->height - inset}};
        for (auto [x, y] : corners) {
            if (pop && x >= pop->x && x <= pop->x + pop->width && y >= pop->y && y <= pop->y + pop->height) continue;
            m_xtest->move_pointer(x, y);
            m_xtest->button(1);
            return;
        }
    }
    unsigned long app_window() const { return m_app_window; }
    Display* display() const { return m_dpy; }
    // The first window with exactly this title (its Latin-1 or its UTF-8 name) other than `except`,
    // 0 while there is none.
    Window find_window(const std::string& title, Window except = 0) {
        for (Window w : windows_titled(title))
            if (w != except) return w;
        return 0;
    }
    // Every window with exactly this title, three levels down from the root, each before the windows
    // inside it and in stacking order among its siblings.
    std::vector<Window> windows_titled(const std::string& title) {
        const Atom utf8_name = XInternAtom(m_dpy, "_NET_WM_NAME", False);
        std::vector<Window> found;
        std::function<void(Window, int)> walk = [&](Window w, int depth) {
            bool match = false;
            char* name = nullptr;
            if (XFetchName(m_dpy, w, &name) && name) {
                match = title == name;
                XFree(name);
            }
            Atom type;
            int format;
            unsigned long length = 0, after;
            unsigned char* data = nullptr;
            if (!match && XGetWindowProperty(m_dpy, w, utf8_name, 0, 256, False, AnyPropertyType, &type, &format, &length,
                                             &after, &data) == Success && data) {
                match = title == std::string(reinterpret_cast<char*>(data), length);
                XFree(data);
            }
            if (match) found.push_back(w);
            if (depth > 2) return;
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            if (XQueryTree(m_dpy, w, &root, &parent, &children, &n)) {
                for (unsigned i = 0; i < n; ++i) walk(children[i], depth + 1);
                if (children) XFree(children);
            }
        };
        walk(DefaultRootWindow(m_dpy), 0);
        return found;
    }
    // Asks the window manager to activate `w` as a pager would; true once it names `w` active.
    bool activate(Window w, std::chrono::milliseconds limit = 20s) {
        const Atom active = XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False);
        const auto end = SteadyClock::now() + limit;
        while (SteadyClock::now() < end) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = active;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(m_dpy, DefaultRootWindow(m_dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
            XSync(m_dpy, False);
            for (const auto asked = SteadyClock::now(); SteadyClock::now() - asked < 1s;) {
                if (active_window() == w) return true;
                std::this_thread::sleep_for(20ms);
            }
        }
        return false;
    }
    void escape() { key(XK_Escape); }
    // A key pressed and released where the keyboard focus is, with Control held if asked.
    void key(KeySym sym, bool control = false) {
        const KeyCode ctrl = XKeysymToKeycode(m_dpy, XK_Control_L);
        const KeyCode code = XKeysymToKeycode(m_dpy, sym);
        if (control) XTestFakeKeyEvent(m_dpy, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
        if (control) XTestFakeKeyEvent(m_dpy, ctrl, False, CurrentTime);
        XSync(m_dpy, False);
    }
    // Three clicks at a point of `w`: a terminal highlights the line there. True once the highlight
    // is what another program reads as PRIMARY, `line` itself: a loaded program may take the
    // clicks apart (a word highlighted, not the line), or take them in after the next gesture, so
    // the old highlight is cleared first and the clicks are made again until the line is the one.
    bool triple_click(Window w, int x, int y, const std::string& line) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            XSetSelectionOwner(m_dpy, XA_PRIMARY, None, CurrentTime);
            XSync(m_dpy, False);
            auto r = screen_rect(w);
            if (!r) return false;
            m_xtest->move_pointer(r->x + x, r->y + y);
            for (int i = 0; i < 3; ++i) m_xtest->button(1);
            if (wait_primary(line, 5s)) return true;
        }
        return false;
    }
    // True once some program owns PRIMARY and serves `text` for it.
    bool wait_primary(const std::string& text, std::chrono::milliseconds limit) {
        for (const auto end = SteadyClock::now() + limit; SteadyClock::now() < end;) {
            if (XGetSelectionOwner(m_dpy, XA_PRIMARY) != None) {
                std::string got = korvana::testing::run_capture("timeout 5 xclip -o -selection primary 2>/dev/null");
                while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();  // a line's end
                if (got == text) return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // When the popover window next maps (or unmaps), as this client hears it.
    std::optional<SteadyClock::time_point> wait_popover(int type, std::chrono::milliseconds limit) {
        const auto end = SteadyClock::now() + limit;
        while (SteadyClock::now() < end) {
            while (XPending(m_dpy)) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (ev.xany.window != m_popover) continue;
                m_popover_events += ev.type == MapNotify ? " map" : ev.type == UnmapNotify ? " unmap" : " other";
                if (ev.type == type) return SteadyClock::now();
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // For a wait that saw nothing: the popover window as the X server has it now, the events this
    // client heard of it since the last report, and every window of its title.
    std::string popover_report() {
        XWindowAttributes a{};
        const bool exists = XGetWindowAttributes(m_dpy, m_popover, &a) != 0;
        std::string out = "popover window " + std::to_string(m_popover) +
                          (!exists                         ? " gone"
                           : a.map_state == IsViewable     ? " viewable"
                           : a.map_state == IsUnviewable   ? " mapped, not viewable"
                                                           : " unmapped");
        out += "; heard:" + (m_popover_events.empty() ? std::string{" nothing"} : m_popover_events);
        m_popover_events.clear();
        out += "; windows titled Korvana:";
        for (Window w : windows_titled("Korvana")) out += " " + std::to_string(w);
        return out;
    }

    // True once the keyboard focus is in the popover's window.
    bool wait_focus_in_popover(std::chrono::milliseconds limit) { return wait_focus_in(m_popover, limit); }
    // True once the keyboard focus is in `top` or a window inside it.
    bool wait_focus_in(Window top, std::chrono::milliseconds limit) {
        for (const auto end = SteadyClock::now() + limit; SteadyClock::now() < end;) {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(m_dpy, &focus, &revert);
            for (Window w = focus; w != 0 && w != PointerRoot;) {
                if (w == top) return true;
                Window root, parent, *children = nullptr;
                unsigned n = 0;
                if (!XQueryTree(m_dpy, w, &root, &parent, &children, &n)) break;
                if (children) XFree(children);
                if (parent == root) break;
                w = parent;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // The window the manager calls active, 0 for none.
    Window active_window() {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        Window w = 0;
        if (XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False), 0, 1,
                               False, XA_WINDOW, &type, &format, &n, &after, &data) == Success && data && n == 1)
            w = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
        if (data) XFree(data);
        return w;
    }
private:
    struct Rect { int x, y, width, height; };
    std::optional<Rect> screen_rect(Window w) {
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(m_dpy, w, &a)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &x, &y, &child);
        return Rect{x, y, a.width, a.height};
    }
    bool has_wm() {
        Atom check = XInternAtom(m_dpy, "_NET_SUPPORTING_WM_CHECK", False);
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        bool found = XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &n, &after, &data) == Success &&
                     data && n == 1;
        if (data) XFree(data);
        return found;
    }
    bool find_popover() {
        m_popover = find_window("Korvana");
        if (m_popover) XSelectInput(m_dpy, m_popover, StructureNotifyMask);
        XSync(m_dpy, False);
        return m_popover != 0;
    }

    std::string m_dir;
    Child m_xvfb, m_bus, m_wm, m_app;
    Display* m_dpy = nullptr;
    std::optional<korvana::hotkey::testing::XTestDriver> m_xtest;  // opened once DISPLAY names our server
    unsigned long m_app_window = 0;
    Window m_popover = 0;
    std::string m_popover_events;  // what wait_popover heard of the popover since the last report
    pid_t m_korvana = -1;
    std::optional<int> m_exit;
    bool m_ready = false;
};

std::string context(Desk& d) { return read_all(d.log_path()); }

// The X errors the log reports. Each names a request Korvana may have sent; an error of another
// extension's request (the GL driver's, at start) is none of the user's concern and not logged.
void expect_only_own_x_errors(Desk& d) {
    std::istringstream in{read_all(d.log_path())};
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find("x11: ignored error");
        if (at == std::string::npos) continue;
        EXPECT_NE(line.find(") of ", at), std::string::npos) << line;
        EXPECT_EQ(line.find("request 150", at), std::string::npos) << line;
    }
}

// One open and one dismiss; the log's capture line of this open.
struct Open {
    std::optional<double> map_ms;  // second Shift release to the popover mapped
    std::string capture;           // "trigger: has_selection=…" line
    std::string unseen;            // what the test saw of the popover when a wait for it came up empty
};
// The double Shift on what is selected now, then the dismiss. The open's lines are those the log
// gains after the gesture: an open that failed (a trigger that was ignored, say) leaves the next
// one its own lines.
Open open_selected(Desk& d, const std::function<void()>& dismiss) {
    Open o;
    std::this_thread::sleep_for(450ms);  // no gesture left half-armed from the last round
    const std::size_t shown_before = count_prefix(log_messages(d.log_path()), "trigger: popover shown");
    const auto released = d.double_shift();
    if (auto mapped = d.wait_popover(MapNotify, 20s))
        o.map_ms = std::chrono::duration<double, std::milli>(*mapped - released).count();
    else
        o.unseen = "no map within 20 s: " + d.popover_report();
    const auto end = SteadyClock::now() + 20s;
    while (SteadyClock::now() < end && d.alive()) {
        auto lines = log_messages(d.log_path());
        if (count_prefix(lines, "trigger: popover shown") > shown_before) {
            for (const auto& l : lines)
                if (l.starts_with("trigger: has_selection=")) o.capture = l;  // the last one
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    dismiss();
    return o;
}
Open open_once(Desk& d) {
    if (!d.select(4, 9)) return {};  // "quick"
    std::string unmap;
    Open o = open_selected(d, [&] {
        // The popover moves to its place once its page has the open: on a loaded machine, maybe
        // after the click was aimed, onto the point it was aimed at. A click that met the popover
        // there is made again, away from where the popover is now.
        for (int i = 0; i < 5; ++i) {
            d.click_into_application();
            if (d.wait_popover(UnmapNotify, 2s)) return;
            std::printf("the popover was still shown 2 s after click %d: %s\n", i + 1, d.popover_report().c_str());
        }
        unmap = "no unmap within 2 s of each of five clicks: " + d.popover_report();
    });
    if (!unmap.empty()) o.unseen += (o.unseen.empty() ? "" : "; ") + unmap;
    return o;
}

class korvana_without_accessibility : public ::testing::TestWithParam<Bus> {};

TEST_P(korvana_without_accessibility, starts_logs_once_and_still_captures) {
    Desk d(GetParam() == Bus::stale_address ? "a11y-stale" : "a11y-none", GetParam(), false);
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.start_korvana()) << "exit " << d.exit_code().value_or(-1) << "\n" << context(d);
    d.focus_application();
    const Open o = open_once(d);
    EXPECT_TRUE(o.map_ms.has_value()) << context(d);
    EXPECT_TRUE(o.capture.starts_with("trigger: has_selection=true selection_len=5 copied=true")) << context(d);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(d.alive()) << "exit " << d.exit_code().value_or(-1) << "\n" << context(d);
    EXPECT_EQ(count_prefix(log_messages(d.log_path()), "accessibility: no accessibility bus"), 1u) << context(d);
}

INSTANTIATE_TEST_SUITE_P(buses, korvana_without_accessibility,
                         ::testing::Values(Bus::without_accessibility_service, Bus::stale_address),
                         [](const auto& info) {
                             return std::string{info.param == Bus::stale_address ? "stale_address" : "no_service"};
                         });

TEST(korvana_accessibility, gtk_answers_an_accessibility_client_on_its_main_thread) {
    Desk d("a11y-threads", Bus::with_accessibility, false);
    ASSERT_TRUE(d.ready());
    const std::string probe = d.dir() + "/atk-calls";
    ASSERT_TRUE(d.start_korvana({{"LD_PRELOAD", KORVANA_ATK_PROBE},
                                 {"KORVANA_ATK_PROBE_FILE", probe},
                                 {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"}}))
        << context(d);
    d.focus_application();
    const Open o = open_once(d);  // our own questions have run too
    EXPECT_EQ(o.capture, "trigger: has_selection=true selection_len=5 copied=true replaceable=true") << context(d);
    Child walker = Child::spawn({"/usr/bin/python3", KORVANA_ATSPI_WALKER, std::to_string(d.korvana()), "5"});
    auto walked = walker.line_with("walked ", 120s);
    walker.stop();
    ASSERT_TRUE(walked) << context(d);
    EXPECT_GT(std::stoi(*walked), 0);
    const std::string calls = read_all(probe);
    ASSERT_FALSE(calls.empty()) << "the walk reached no ATK call";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 'O'), 0)
        << std::count(calls.begin(), calls.end(), 'O') << " of " << calls.size() << " ATK calls off the main thread";
    EXPECT_TRUE(d.alive()) << context(d);
}

class korvana_opens : public ::testing::TestWithParam<bool> {};

// Reported, not asserted: the figure depends on the machine.
TEST_P(korvana_opens, ten_in_a_row_are_all_editable) {
    const bool wm = GetParam();
    Desk d(wm ? "opens-openbox" : "opens-bare", Bus::with_accessibility, wm);
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.start_korvana()) << context(d);
    d.focus_application();
    std::vector<double> ms;
    for (std::size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        const Open o = open_once(d);
        ASSERT_TRUE(d.alive()) << "exit " << d.exit_code().value_or(-1) << "\n" << context(d);
        EXPECT_EQ(o.capture, "trigger: has_selection=true selection_len=5 copied=true replaceable=true");
        EXPECT_EQ(o.unseen, "");
        if (o.map_ms) ms.push_back(*o.map_ms);
    }
    ASSERT_EQ(ms.size(), 10u) << context(d);
    std::sort(ms.begin(), ms.end());
    const double median = (ms[4] + ms[5]) / 2;
    std::printf("%s: second Shift release to popover mapped: median %.1f ms over 10 (min %.1f, max %.1f)\n",
                wm ? "openbox" : "no window manager", median, ms.front(), ms.back());
    RecordProperty("median_ms", std::to_string(median));
}

INSTANTIATE_TEST_SUITE_P(window_managers, korvana_opens, ::testing::Values(false, true),
                         [](const auto& info) { return std::string{info.param ? "openbox" : "none"}; });

// An xterm with nothing highlighted while the entry program holds "quick" highlighted (it owns
// the PRIMARY selection): the popover opens without a selection. A word then highlighted in the
// xterm itself is the selection.
TEST(korvana_terminal, takes_only_its_own_highlight) {
    Desk d("terminal", Bus::with_accessibility, false);
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.start_korvana()) << context(d);
    ASSERT_TRUE(d.select(4, 9));
    const std::string id_file = d.dir() + "/xterm-window";
    Child term = Child::spawn({"xterm", "-geometry", "40x4+400+300", "-e", "sh", "-c",
                               "printf hello; echo \"$WINDOWID\" > " + id_file + ".tmp; mv " + id_file + ".tmp " +
                                   id_file + "; exec sleep 600"},
                              false);
    std::string id;
    for (const auto end = SteadyClock::now() + 20s; id.empty() && SteadyClock::now() < end;) {
        id = read_all(id_file);
        if (id.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(id.empty()) << "xterm did not start";
    const unsigned long vt = std::stoul(id);
    d.focus_window(vt);
    bool clicked = false, closed = false;
    const Open idle = open_selected(d, [&] {
        // The first click closes the popover; the two together highlight the word on the first row.
        clicked = d.double_click(vt, 12, 7);
        closed = clicked && d.wait_popover(UnmapNotify, 10s).has_value();
    });
    EXPECT_EQ(idle.capture, "trigger: has_selection=false selection_len=0 copied=false replaceable=false") << context(d);
    EXPECT_EQ(idle.unseen, "");
    ASSERT_TRUE(clicked);
    ASSERT_TRUE(closed) << context(d);
    ASSERT_TRUE(d.wait_primary("hello", 10s)) << "the double click highlighted no word";
    d.focus_window(vt);
    const Open highlighted = open_selected(d, [] {});
    EXPECT_EQ(highlighted.capture, "trigger: has_selection=true selection_len=5 copied=false replaceable=false")
        << context(d);
    EXPECT_EQ(highlighted.unseen, "");
    term.stop();
}

// The user's clipboard held by a GTK program while the popover opens: the open-time probe for each
// kind of content. Each open asks the program for each format at most once and for one encoding of
// its image (it makes each anew), and the content is back on the clipboard after it. The figures
// are reported, not asserted: they depend on the machine.
enum class Held { nothing, text, html, image, large_text };

constexpr int large_text_chars = 20'000'000;

class korvana_clipboard_opens : public ::testing::TestWithParam<Held> {};

TEST_P(korvana_clipboard_opens, each_asks_the_owner_once_and_gives_the_clipboard_back) {
    const Held held = GetParam();
    Desk d("clipboard-opens", Bus::with_accessibility, false);
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.start_korvana()) << context(d);
    Child owner;
    std::string what = "an empty clipboard";
    const std::string large_text_file = d.dir() + "/large-text";
    if (held == Held::text) {
        owner = Child::spawn({KORVANA_CLIPBOARD_OWNER, "text", "200"});
        what = "a GTK program holding 200 characters of text";
    } else if (held == Held::html) {
        owner = Child::spawn({KORVANA_CLIPBOARD_OWNER, "html"});
        what = "a GTK program holding HTML and text";
    } else if (held == Held::image) {
        owner = Child::spawn({KORVANA_CLIPBOARD_OWNER, "image", "1920", "1080"});
        what = "a GTK program holding a 1920 x 1080 image";
    } else if (held == Held::large_text) {
        owner = Child::spawn({KORVANA_CLIPBOARD_OWNER, "text", std::to_string(large_text_chars)});
        what = "a GTK program holding 20 MB of text";
        std::string text(large_text_chars, 'a');  // the program's: the alphabet over and over
        for (int i = 0; i < large_text_chars; ++i) text[i] = static_cast<char>('a' + i % 26);
        std::ofstream(large_text_file, std::ios::binary) << text;
    }
    if (held != Held::nothing) {
        ASSERT_TRUE(owner.line_with("owned", 15s)) << what;
    }
    // What another application pastes, as the X clipboard serves it.
    using korvana::testing::outside_clipboard;
    d.focus_application();
    std::vector<double> ms;
    for (std::size_t i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        if (held != Held::nothing && i > 1) {
            owner.say("own\n");  // our restore owns the clipboard now: the user copies again
            ASSERT_TRUE(owner.line_with("owned", 15s));
        }
        const Open o = open_once(d);
        ASSERT_TRUE(d.alive()) << "exit " << d.exit_code().value_or(-1) << "\n" << context(d);
        EXPECT_TRUE(o.capture.starts_with("trigger: has_selection=true selection_len=5 copied=true")) << context(d);
        EXPECT_EQ(o.unseen, "");
        if (o.map_ms) ms.push_back(*o.map_ms);
        if (held != Held::nothing) {
            // What the program was asked for up to the copy that took the clipboard from it.
            std::vector<std::string> served;
            for (auto line = owner.line_with("", 10s); line && *line != "lost"; line = owner.line_with("", 10s))
                if (line->starts_with("served ")) served.push_back(line->substr(7));
            std::sort(served.begin(), served.end());
            std::string all;
            for (const auto& f : served) all += " " + f;
            EXPECT_TRUE(std::adjacent_find(served.begin(), served.end()) == served.end()) << "a format asked twice:" << all;
            if (held == Held::image) {
                EXPECT_EQ(served, std::vector<std::string>{"image/png"}) << "one encoding of the image";
            }
        }
        // The restore follows the popover's show once all of the content has come, so on a loaded
        // machine it may come after the popover has gone: each case waits for its content to be
        // back, within a limit, and then checks it. A restore that never comes still fails.
        const auto back_within = [](std::chrono::seconds limit, const std::function<bool()>& back) {
            for (const auto end = SteadyClock::now() + limit; !back() && SteadyClock::now() < end;)
                std::this_thread::sleep_for(100ms);
        };
        if (held == Held::nothing) {
            // A clipboard that held nothing holds nothing again, not the selection the copy put there.
            back_within(10s, [] { return outside_clipboard("UTF8_STRING").empty(); });
            EXPECT_EQ(outside_clipboard("UTF8_STRING"), "");
        }
        if (held == Held::text) {
            back_within(30s, [] { return outside_clipboard("UTF8_STRING").size() == 200; });
            EXPECT_EQ(outside_clipboard("UTF8_STRING").size(), 200u);
        }
        if (held == Held::large_text) {
            back_within(60s, [] {
                return outside_clipboard("UTF8_STRING", " | head -c 26") == "abcdefghijklmnopqrstuvwxyz";
            });
            EXPECT_EQ(korvana::testing::run_capture("timeout 60 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null"
                                                    " | cmp - " + large_text_file + " && echo same"),
                      "same\n");
        }
        if (held == Held::html) {
            const std::string html = "<meta charset=\"utf-8\"><p>Gr\xC3\xBC\xC3\x9F" "e aus <b>K\xC3\xB6ln</b></p>";
            back_within(30s, [&] { return outside_clipboard("text/html") == html; });
            EXPECT_EQ(outside_clipboard("text/html"), html);
            EXPECT_EQ(outside_clipboard("UTF8_STRING"), "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln");
        }
        if (held == Held::image) {
            back_within(30s, [] {
                return outside_clipboard("image/png", " | identify -format '%wx%h' - 2>/dev/null") == "1920x1080";
            });
            EXPECT_EQ(outside_clipboard("image/png", " | identify -format '%wx%h' - 2>/dev/null"), "1920x1080");
            EXPECT_EQ(outside_clipboard("image/bmp", " | identify -format '%m %wx%h' - 2>/dev/null"), "BMP3 1920x1080");
        }
    }
    ASSERT_EQ(ms.size(), 10u) << context(d);
    expect_only_own_x_errors(d);
    std::sort(ms.begin(), ms.end());
    const double median = (ms[4] + ms[5]) / 2;
    std::printf("%s: second Shift release to popover mapped: median %.1f ms over 10 (min %.1f, max %.1f)\n",
                what.c_str(), median, ms.front(), ms.back());
    RecordProperty("median_ms", std::to_string(median));
    owner.say("quit\n");
    owner.stop();
}

INSTANTIATE_TEST_SUITE_P(held, korvana_clipboard_opens,
                         ::testing::Values(Held::nothing, Held::text, Held::html, Held::image, Held::large_text),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Held::nothing: return std::string{"nothing"};
                                 case Held::text: return std::string{"text"};
                                 case Held::html: return std::string{"html"};
                                 case Held::image: return std::string{"image"};
                                 case Held::large_text: return std::string{"large_text"};
                             }
                             return std::string{};
                         });

// The user dismisses the popover and copies anew while the give-back of the clipboard still waits
// for an image its owner encodes slowly: the click is not held up by the owner, the new copy stays
// (whether the image would have come in time or not), and the log says why the old content was not
// put back.
TEST(korvana_clipboard_restore, a_copy_made_while_an_image_still_comes_stays) {
    Desk d("clipboard-new-copy", Bus::with_accessibility, false);
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(d.start_korvana()) << context(d);
    // Started first, so that its copy later is one command away.
    Child copier = Child::spawn({KORVANA_CLIPBOARD_OWNER, "text", "30"});
    ASSERT_TRUE(copier.line_with("owned", 15s));
    // Off the accessibility bus: while it encodes, the bus's registry would wait on it. Its
    // encoding takes longer than the open's read waits for it.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    Child slow = Child::spawn({KORVANA_CLIPBOARD_OWNER, "image", "320", "200", "8000"});
    ::unsetenv("NO_AT_BRIDGE");
    ASSERT_TRUE(slow.line_with("owned", 15s));
    ASSERT_TRUE(copier.line_with("lost", 15s));
    d.focus_application();
    const Open o = open_once(d);
    EXPECT_TRUE(o.capture.starts_with("trigger: has_selection=true selection_len=5 copied=true")) << context(d);
    EXPECT_EQ(o.unseen, "");
    const std::string stays = "trigger: the clipboard was copied to again meanwhile; that copy stays";
    EXPECT_EQ(count_prefix(log_messages(d.log_path()), stays), 0u) << "the dismiss waited for the give-back";
    copier.say("own\n");
    ASSERT_TRUE(copier.line_with("owned", 15s));
    bool lost = false;
    for (const auto end = SteadyClock::now() + 60s; SteadyClock::now() < end;) {
        if (count_prefix(log_messages(d.log_path()), stays) > 0) break;
        if (copier.line_with("lost", 100ms)) {
            lost = true;
            break;
        }
    }
    EXPECT_FALSE(lost) << "the give-back took the new copy's place\n" << context(d);
    EXPECT_EQ(count_prefix(log_messages(d.log_path()), stays), 1u) << context(d);
    EXPECT_EQ(korvana::testing::outside_clipboard("UTF8_STRING"), "abcdefghijklmnopqrstuvwxyzabcd");
    EXPECT_TRUE(d.alive());
    copier.say("quit\n");
    copier.stop();
    slow.stop();
}

}  // namespace

// Programs of the test's own on the desk's display and bus, stopped before the desk.
struct Programs {
    std::deque<Child> children;
    ~Programs() {
        for (auto& c : children) c.stop();
    }
    Child& start(const std::vector<std::string>& argv, bool pipe_out = true) {
        return children.emplace_back(Child::spawn(argv, pipe_out));
    }
};

// A page whose script selects "quick" whenever the window gets the focus, and one with a field
// that holds a selected word and the focus.
void write_pages(const std::string& dir) {
    std::ofstream(dir + "/text.html")
        << "<!doctype html><title>korvana-text</title><p id=p>the quick brown fox</p><script>"
           "function pick(){const t=document.getElementById('p').firstChild,r=document.createRange();"
           "r.setStart(t,4);r.setEnd(t,9);const s=getSelection();s.removeAllRanges();s.addRange(r);}"
           "onload=pick;onfocus=pick;</script>\n";
    std::ofstream(dir + "/field.html")
        << "<!doctype html><title>korvana-field</title><textarea id=t>alpha bravo charlie</textarea><script>"
           "function pick(){const t=document.getElementById('t');t.focus();t.setSelectionRange(6,11);}"
           "onload=pick;onfocus=pick;</script>\n";
}

std::vector<std::string> chromium_argv(const std::string& dir, const std::string& page, bool accessibility) {
    // A profile each: the browser with its tree on and the one without are two programs.
    std::vector<std::string> argv{"chromium", "--no-sandbox",
                                  "--user-data-dir=" + dir + (accessibility ? "/chromium-a11y" : "/chromium"),
                                  "--no-first-run", "--no-default-browser-check", "--password-store=basic",
                                  "--window-position=560,300", "--window-size=640,360"};
    if (accessibility) argv.emplace_back("--force-renderer-accessibility");
    argv.push_back("file://" + dir + "/" + page);
    return argv;
}

Window wait_window(Desk& d, const std::string& title) {
    Window w = 0;
    for (const auto end = SteadyClock::now() + 90s; !w && SteadyClock::now() < end;) {
        w = d.find_window(title);
        if (!w) std::this_thread::sleep_for(100ms);
    }
    return w;
}

struct Target {
    std::string name;
    Window window = 0;
    std::function<bool()> select;
    std::string capture;  // the trigger's capture line expected
};

// Ten opens on each target in turn, dismissed by Escape; the median of each is printed.
void open_each(Desk& d, const std::vector<Target>& targets) {
    for (const auto& t : targets) {
        SCOPED_TRACE(t.name);
        std::vector<double> ms;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(d.activate(t.window)) << "the window manager did not activate it";
            ASSERT_TRUE(t.select());
            // Escape hides the popover once it holds the keyboard focus, and is pressed only then: an
            // Escape the target gets is the start of a command in Emacs. Korvana then gives the
            // focus back to the target: the next target is activated only after that, or the late
            // give-back would make the earlier one the next open's target.
            bool given_back = false;
            const Open o = open_selected(d, [&] {
                for (const auto end = SteadyClock::now() + 20s; SteadyClock::now() < end;) {
                    if (!d.wait_focus_in_popover(1s)) continue;
                    d.escape();
                    if (d.wait_popover(UnmapNotify, 1s)) break;
                }
                for (const auto end = SteadyClock::now() + 10s; !given_back && SteadyClock::now() < end;) {
                    given_back = d.active_window() == t.window;
                    if (!given_back) std::this_thread::sleep_for(20ms);
                }
            });
            ASSERT_TRUE(d.alive()) << "exit " << d.exit_code().value_or(-1) << "\n" << context(d);
            EXPECT_TRUE(given_back) << "the focus did not come back to the target after Escape";
            EXPECT_EQ(o.capture, t.capture);
            if (o.map_ms) ms.push_back(*o.map_ms);
        }
        ASSERT_EQ(ms.size(), 10u) << context(d);
        std::sort(ms.begin(), ms.end());
        std::printf("%s: second Shift release to popover mapped: median %.1f ms over 10 (min %.1f, max %.1f)\n",
                    t.name.c_str(), (ms[4] + ms[5]) / 2, ms.front(), ms.back());
    }
}

// The line of Emacs's buffer.
constexpr const char* emacs_line = "a lazy dog in the sun";

// Emacs as it starts with no init file, its bars off, on a buffer holding that line; it writes the
// buffer to `buffer_file` five times a second, so a test reads what the keys it got did, and what
// it says on its standard error to `errors_file`.
std::vector<std::string> emacs_argv(const std::string& buffer_file, const std::string& errors_file) {
    const std::string eval = "(progn (menu-bar-mode -1) (tool-bar-mode -1) (switch-to-buffer \"korvana\")"
                             " (insert \"" + std::string(emacs_line) + "\") (goto-char 1)"
                             " (run-with-timer 0.2 0.2 (lambda () (with-current-buffer \"korvana\""
                             " (write-region nil nil \"" + buffer_file + "\" nil 0)))))";
    return {"/bin/sh", "-c", "exec emacs -Q -g 50x5+600+450 -T korvana-emacs --eval \"$0\" 2>\"$1\"", eval,
            errors_file};
}

// A GTK entry, a terminal, a Qt line edit, Emacs and a browser with its tree off, all open at once
// under openbox. Only the entries on the accessibility bus take typed text as far as it can tell;
// Emacs, which takes Ctrl+C as the start of a command of its own, is answered by its highlight, and
// the key the user types after the ten opens is the user's. The figures are reported, not
// asserted: they depend on the machine.
TEST(korvana_programs, each_kind_of_target_opens_and_says_whether_it_takes_typed_text) {
    Desk d("programs", Bus::with_accessibility, true);
    ASSERT_TRUE(d.ready());
    write_pages(d.dir());
    Programs programs;
    programs.start({"xterm", "-fa", "DejaVu Sans Mono", "-fs", "10", "-geometry", "50x4+600+100", "-T", "korvana-term",
                    "-xrm", "XTerm*allowTitleOps: false", "-e", "sh", "-c", "echo the quick brown fox; exec cat"},
                   false);
    const std::string emacs_buffer = d.dir() + "/emacs-buffer", emacs_errors = d.dir() + "/emacs-errors";
    programs.start(emacs_argv(emacs_buffer, emacs_errors), false);
    Child& qt = programs.start({"/usr/bin/python3", KORVANA_QT_ENTRY_APP, "the quick brown fox"});
    auto qt_window = qt.line_with("window ", 30s);
    ASSERT_TRUE(qt_window) << "the Qt program did not show its window (python3-pyqt5)";
    programs.start(chromium_argv(d.dir(), "text.html", false), false);
    const Window term = wait_window(d, "korvana-term");
    const Window page = wait_window(d, "korvana-text - Chromium");
    const Window emacs = wait_window(d, "korvana-emacs");
    ASSERT_TRUE(term && page && emacs) << "xterm " << term << ", chromium " << page << ", emacs " << emacs
                                       << " (emacs-gtk)";
    ASSERT_TRUE(d.start_korvana()) << context(d);
    const std::vector<Target> targets{
        {"a GTK entry", d.app_window(), [&] { return d.select(4, 9); },
         "trigger: has_selection=true selection_len=5 copied=true replaceable=true"},
        {"xterm", term, [&] { return d.triple_click(term, 20, 8, "the quick brown fox"); },
         "trigger: has_selection=true selection_len=19 copied=false replaceable=false"},
        {"a Qt line edit", std::stoul(*qt_window),
         [&] { qt.say("select 4 9\n"); return qt.line_with("selected").has_value(); },
         "trigger: has_selection=true selection_len=5 copied=true replaceable=true"},
        {"Emacs", emacs,
         [&] {
             // C-x h: the whole buffer is the region, which Emacs publishes as PRIMARY (its own
             // line: no other program's highlight reads the same).
             if (!d.wait_focus_in(emacs, 10s)) return false;
             d.key(XK_x, true);
             d.key(XK_h);
             return d.wait_primary(emacs_line, 10s);
         },
         "trigger: has_selection=true selection_len=21 copied=false replaceable=false"},
        {"Chromium with its accessibility tree off", page, [] { return true; },
         "trigger: has_selection=true selection_len=5 copied=true replaceable=false"},
    };
    open_each(d, targets);
    // Nothing was left pending in Emacs: the next key the user types goes into the buffer.
    ASSERT_TRUE(d.activate(emacs));
    ASSERT_TRUE(d.wait_focus_in(emacs, 10s));
    d.key(XK_z);
    const std::string typed = std::string("z") + emacs_line;
    std::string buffer;
    for (const auto end = SteadyClock::now() + 10s; SteadyClock::now() < end;) {
        buffer = read_all(emacs_buffer);
        if (buffer == typed) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(buffer, typed) << "the key typed after the opens was taken as part of a command";
    // Korvana asked it nothing its accessibility bridge warns of.
    EXPECT_EQ(read_all(emacs_errors).find("CRITICAL"), std::string::npos) << read_all(emacs_errors);
}

// A browser keeps the focused state on the field of a window that is no longer active: neither
// its other window nor another program (a second browser with its tree off) then takes that
// field's place as the trigger's target.
TEST(korvana_programs, a_field_focused_in_an_inactive_window_answers_for_nobody_else) {
    Desk d("programs-focus", Bus::with_accessibility, true);
    ASSERT_TRUE(d.ready());
    write_pages(d.dir());
    Programs programs;
    programs.start(chromium_argv(d.dir(), "text.html", false), false);
    const Window other = wait_window(d, "korvana-text - Chromium");
    ASSERT_TRUE(other) << "the browser with its tree off did not show its window";
    // Its bridge on as a user's browser with accessibility turned on has it.
    ::setenv("ACCESSIBILITY_ENABLED", "1", 1);
    programs.start(chromium_argv(d.dir(), "field.html", true), false);
    const Window field = wait_window(d, "korvana-field - Chromium");
    auto second = chromium_argv(d.dir(), "text.html#second", true);
    second.insert(second.end() - 1, "--new-window");
    programs.start(second, false);
    Window text = 0;  // the window with the same title that is not the other browser's
    for (const auto end = SteadyClock::now() + 90s; !text && SteadyClock::now() < end;) {
        text = d.find_window("korvana-text - Chromium", other);
        if (!text) std::this_thread::sleep_for(100ms);
    }
    ::unsetenv("ACCESSIBILITY_ENABLED");
    ASSERT_TRUE(field && text) << "chromium windows " << field << ", " << text;
    ASSERT_TRUE(d.start_korvana()) << context(d);
    // Each target after the field's window was the browser's active one.
    const Target the_field{"the browser's field", field, [] { return true; },
                           "trigger: has_selection=true selection_len=5 copied=true replaceable=true"};
    const std::vector<Target> targets{
        the_field,
        {"the browser's other window", text, [] { return true; },
         "trigger: has_selection=true selection_len=5 copied=true replaceable=false"},
        the_field,
        {"another browser with its tree off", other, [] { return true; },
         "trigger: has_selection=true selection_len=5 copied=true replaceable=false"},
    };
    open_each(d, targets);
}
