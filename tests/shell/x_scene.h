#pragma once
// An X server of the test's own for the desktop end-to-end tests: a screen of a given size, optionally
// openbox with a bottom panel that reserves a strip, optionally one monitor set with xrandr; pointer
// and keys through XTest; toplevels found by title. Include after gtest (Xlib's macros).
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/support/child_process.h"

namespace korvana::shell::testing {

struct XRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const XRect&) const = default;
};
inline std::ostream& operator<<(std::ostream& o, const XRect& r) { return o << r.w << "x" << r.h << "+" << r.x << "+" << r.y; }

struct SceneSpec {
    std::string screen = "1280x800";
    bool window_manager = false;
    int bottom_strut = 0;   // a dock along the bottom edge reserving this much (needs the manager)
    std::string monitor;    // xrandr --setmonitor geometry, owning the output "screen"
    bool compositor = false;  // xcompmgr: transparent windows show what lies below
};

// ", and it ended with N" (or the signal) once the child has ended, left for stop() to reap; empty
// while it runs.
inline std::string ended(const korvana::testing::Child& c) {
    if (c.pid <= 0) return ", and it did not start";
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return "";
    return info.si_code == CLD_EXITED ? ", and it ended with " + std::to_string(info.si_status)
                                      : ", and signal " + std::to_string(info.si_status) + " ended it";
}

// "60 s"
inline std::string seconds(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// Each start-up step waits for what the next needs, with deadlines meant for a loaded 2-core machine
// (they run out only when something is wrong); why() names the step that did not come.
class XScene {
public:
    // For the X server, the manager's check window and the work area.
    static constexpr std::chrono::milliseconds start_limit{60'000};

    // `extensions_off`: X extensions the server leaves out ("XTEST", "XInputExtension").
    explicit XScene(const SceneSpec& s, const std::vector<std::string>& extensions_off = {}) {
        m_ready = start(s, extensions_off);
    }
    ~XScene() {
        m_compositor.stop();
        m_wm.stop();
        if (m_dpy) XCloseDisplay(m_dpy);
        m_xvfb.stop();
    }
    XScene(const XScene&) = delete;
    XScene& operator=(const XScene&) = delete;

    bool ready() const { return m_ready; }
    const std::string& why() const { return m_why; }  // why it is not ready
    Display* dpy() const { return m_dpy; }

    static bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return done();
    }

    // The first toplevel (or a manager's frame child) with exactly this title; viewable ones only
    // when asked.
    Window find(const std::string& title, bool viewable_only) {
        std::function<Window(Window, int)> walk = [&](Window w, int depth) -> Window {
            char* name = nullptr;
            if (XFetchName(m_dpy, w, &name) && name) {
                const bool match = title == name;
                XFree(name);
                XWindowAttributes a{};
                if (match && (!viewable_only || (XGetWindowAttributes(m_dpy, w, &a) && a.map_state == IsViewable))) return w;
            }
            if (depth == 0) return 0;
            Window root, parent, *children = nullptr;
            unsigned n = 0;
            Window found = 0;
            if (XQueryTree(m_dpy, w, &root, &parent, &children, &n))
                for (unsigned i = 0; i < n && !found; ++i) found = walk(children[i], depth - 1);
            if (children) XFree(children);
            return found;
        };
        return walk(DefaultRootWindow(m_dpy), 3);
    }
    bool viewable(Window w) {
        XWindowAttributes a{};
        return w && XGetWindowAttributes(m_dpy, w, &a) && a.map_state == IsViewable;
    }
    std::optional<XRect> rect(Window w) {
        XWindowAttributes a{};
        if (!w || !XGetWindowAttributes(m_dpy, w, &a)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(m_dpy, w, DefaultRootWindow(m_dpy), 0, 0, &x, &y, &child);
        return XRect{x, y, a.width, a.height};
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(m_dpy, 0, x, y, CurrentTime);
        XSync(m_dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    void press(bool down) {
        XTestFakeButtonEvent(m_dpy, 1, down, CurrentTime);
        XSync(m_dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // In steps, as a hand moves: some move loops only follow motion they see.
    void glide(int x0, int y0, int x1, int y1) {
        for (int i = 1; i <= 6; ++i) move(x0 + (x1 - x0) * i / 6, y0 + (y1 - y0) * i / 6);
    }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(m_dpy, sym);
        XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
        XSync(m_dpy, False);
    }
    // `sym` pressed while `held` is down (Shift+F10).
    void chord(KeySym held, KeySym sym) {
        const KeyCode mod = XKeysymToKeycode(m_dpy, held);
        XTestFakeKeyEvent(m_dpy, mod, True, CurrentTime);
        key(sym);
        XTestFakeKeyEvent(m_dpy, mod, False, CurrentTime);
        XSync(m_dpy, False);
    }
    void double_shift() {
        key(XK_Shift_L);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        key(XK_Shift_L);
    }
    void type(const std::string& lower_case) {
        for (char c : lower_case) {
            key(XStringToKeysym(std::string(1, c).c_str()));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }
    // A picture of a screen rectangle, saved as PNG.
    bool screenshot(const XRect& r, const std::string& path) {
        const std::string geometry = std::to_string(r.w) + "x" + std::to_string(r.h) + "+" + std::to_string(r.x) + "+" +
                                     std::to_string(r.y);
        return std::system(("import -window root -crop " + geometry + " '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    }
    // The colours of a screen rectangle as the X server holds them (no other program involved): the
    // most frequent one and how many there are.
    struct Colours {
        unsigned long dominant = 0;  // 0xRRGGBB
        double dominant_share = 0;
        std::size_t distinct = 0;
    };
    std::optional<Colours> colours(const XRect& r) {
        XImage* img = XGetImage(m_dpy, DefaultRootWindow(m_dpy), r.x, r.y, static_cast<unsigned>(r.w),
                                static_cast<unsigned>(r.h), AllPlanes, ZPixmap);
        if (!img) return std::nullopt;
        std::map<unsigned long, std::size_t> count;
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) ++count[XGetPixel(img, x, y) & 0xffffff];
        XDestroyImage(img);
        Colours out;
        out.distinct = count.size();
        for (const auto& [pixel, n] : count)
            if (n > out.dominant_share) out.dominant = pixel, out.dominant_share = static_cast<double>(n);
        out.dominant_share /= static_cast<double>(r.w) * r.h;
        return out;
    }
    void focus(Window w) {
        XSetInputFocus(m_dpy, w, RevertToParent, CurrentTime);
        XSync(m_dpy, False);
    }
    // Whether the X server's keyboard focus is on `w` or a window inside it: where a key pressed
    // now goes.
    bool focused_on(Window w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_dpy, &focus, &revert);
        while (focus != 0 && focus != PointerRoot && focus != w) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(m_dpy, focus, &root, &parent, &children, &n)) return false;
            if (children) XFree(children);
            if (parent == root) return false;
            focus = parent;
        }
        return focus == w;
    }

private:
    bool start(const SceneSpec& s, const std::vector<std::string>& extensions_off) {
        std::vector<std::string> argv{"Xvfb", "-displayfd", "1", "-screen", "0", s.screen + "x24", "-nolisten", "tcp"};
        for (const auto& e : extensions_off) argv.insert(argv.end(), {"-extension", e});
        m_xvfb = korvana::testing::Child::spawn(argv);
        auto n = m_xvfb.line_with("", start_limit);
        if (!n) return fail("Xvfb named no display within " + seconds(start_limit) + ended(m_xvfb));
        ::setenv("DISPLAY", (":" + *n).c_str(), 1);
        ::unsetenv("XAUTHORITY");
        m_dpy = XOpenDisplay(nullptr);
        if (!m_dpy) return fail("cannot open the display :" + *n);
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may go while we look
        if (!s.monitor.empty() &&
            std::system(("xrandr --setmonitor KORVANA-TEST " + s.monitor + " screen >/dev/null 2>&1").c_str()) != 0)
            return fail("xrandr --setmonitor KORVANA-TEST " + s.monitor + " screen failed");
        if (s.window_manager) {
            m_wm = korvana::testing::Child::spawn({"openbox", "--sm-disable"}, false);
            if (!wait([&] { return has_wm(); }, start_limit))
                return fail("openbox named no _NET_SUPPORTING_WM_CHECK window within " + seconds(start_limit) +
                            ended(m_wm));
            // The check window comes before the manager's event loop runs, and a map request sent
            // in between can be dropped (the window then stays unmapped): a probe that gets mapped
            // shows the manager takes windows.
            const Window probe = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 8, 8, 0, 0, 0);
            const bool manages = map_and_wait(probe);
            XDestroyWindow(m_dpy, probe);
            XSync(m_dpy, False);
            if (!manages) return fail("openbox mapped no window within " + seconds(start_limit) + ended(m_wm));
        }
        if (s.compositor) m_compositor = korvana::testing::Child::spawn({"xcompmgr", "-n"}, false);
        if (s.bottom_strut > 0) {
            if (auto why = add_bottom_dock(s.bottom_strut)) return fail(*why + ended(m_wm));
        }
        return true;
    }
    bool fail(std::string why) {
        m_why = std::move(why);
        return false;
    }
    // The window a property of `w` names, none when it names none.
    std::optional<Window> window_named_by(Window w, const char* property) {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        std::optional<Window> named;
        if (XGetWindowProperty(m_dpy, w, XInternAtom(m_dpy, property, False), 0, 1, False, XA_WINDOW, &type, &format,
                               &n, &after, &data) == Success && data && n == 1)
            named = static_cast<Window>(reinterpret_cast<unsigned long*>(data)[0]);
        if (data) XFree(data);
        return named;
    }
    // Asks for the map again while it is not done, as a request the manager dropped stays dropped.
    bool map_and_wait(Window w) {
        const auto end = std::chrono::steady_clock::now() + start_limit;
        do {
            XMapWindow(m_dpy, w);
            XSync(m_dpy, False);
            if (wait([&] { return viewable(w); }, std::chrono::milliseconds(2000))) return true;
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    // A running manager names a window of its own on the root, and that window names itself.
    bool has_wm() {
        const auto check = window_named_by(DefaultRootWindow(m_dpy), "_NET_SUPPORTING_WM_CHECK");
        return check && window_named_by(*check, "_NET_SUPPORTING_WM_CHECK") == check;
    }
    long work_area_height() {
        Atom wa = XInternAtom(m_dpy, "_NET_WORKAREA", False), type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        long h = -1;
        if (XGetWindowProperty(m_dpy, DefaultRootWindow(m_dpy), wa, 0, 4, False, XA_CARDINAL, &type, &format, &n,
                               &after, &data) == Success && data && n >= 4)
            h = reinterpret_cast<long*>(data)[3];
        if (data) XFree(data);
        return h;
    }
    // A panel docked at the bottom, the way a taskbar reserves its strip; answers why the work area
    // does not show it, none once it does.
    std::optional<std::string> add_bottom_dock(int height) {
        const int screen = DefaultScreen(m_dpy);
        const int w = DisplayWidth(m_dpy, screen), h = DisplayHeight(m_dpy, screen);
        // The manager names its work area once it manages windows; a dock mapped before is not its.
        if (!wait([&] { return work_area_height() > 0; }, start_limit))
            return "the window manager set no _NET_WORKAREA within " + seconds(start_limit);
        Window dock = XCreateSimpleWindow(m_dpy, RootWindow(m_dpy, screen), 0, h - height, w, height, 0, 0, 0);
        Atom type = XInternAtom(m_dpy, "_NET_WM_WINDOW_TYPE", False);
        Atom dock_type = XInternAtom(m_dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
        XChangeProperty(m_dpy, dock, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&dock_type), 1);
        long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, w - 1};
        XChangeProperty(m_dpy, dock, XInternAtom(m_dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(strut), 12);
        XChangeProperty(m_dpy, dock, XInternAtom(m_dpy, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(strut), 4);
        if (!map_and_wait(dock)) return "the window manager did not map the panel within " + seconds(start_limit);
        if (wait([&] { return work_area_height() == h - height; }, start_limit)) return std::nullopt;
        return "_NET_WORKAREA did not shrink to a height of " + std::to_string(h - height) + " for the panel within " +
               seconds(start_limit) + " (it says " + std::to_string(work_area_height()) + ")";
    }

    korvana::testing::Child m_xvfb, m_wm, m_compositor;
    Display* m_dpy = nullptr;
    bool m_ready = false;
    std::string m_why;
};

}  // namespace korvana::shell::testing
