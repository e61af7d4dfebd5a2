/*
 * Reports which window is in front, who owns it, which monitor it is on, where the pointer is and
 * how long the user has been idle, and moves the focus on request, all over one X connection of
 * its own. The factory at the end opens that connection and hands it to the object, which closes
 * it. Public queries take the object's lock and then use private helpers that expect it to be
 * held. Whether a window manager is running decides most focus questions, and it is asked afresh
 * on each call.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <climits>
#include <mutex>

#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace korvana::platform {
namespace {

// The mutex is not recursive, so a public method must not call another one: shared logic belongs
// in the private helpers, as has_wm() does for has_window_manager().
class X11Desktop final : public Desktop {
public:
    explicit X11Desktop(Display* dpy) : m_dpy{dpy}, m_root{DefaultRootWindow(dpy)} {
        // False creates a missing atom instead of returning None, so these ids stay usable when a
        // window manager starts later.
        a_active = XInternAtom(m_dpy, "_NET_ACTIVE_WINDOW", False);
        a_pid = XInternAtom(m_dpy, "_NET_WM_PID", False);
        a_check = XInternAtom(m_dpy, "_NET_SUPPORTING_WM_CHECK", False);
        a_wm_state = XInternAtom(m_dpy, "WM_STATE", False);
    }
    ~X11Desktop() override { XCloseDisplay(m_dpy); }

    WindowId foreground() override {
        std::lock_guard lock{m_mutex};
        const bool wm = has_wm();
        if (wm) {
            // A missing or zero property is no final answer: the code goes on to ask the server
            // for the input focus.
            if (auto w = window_prop(m_root, a_active); w && *w != 0) return *w;
        }
        const Window focus = input_focus();
        // Focus follows the pointer (the bare server's own mode): the keys go to what lies under it.
        if (focus == None || focus == PointerRoot) return wm ? 0 : window_under_pointer();
        // The root holds the focus when the focused window went away with nobody to pass it on.
        if (focus == m_root) return 0;
        // The focus may sit on an inner child window, so climb to the one directly under the root.
        return top_level(focus);
    }
    bool focus_follows_pointer() override {
        std::lock_guard lock{m_mutex};
        const Window focus = input_focus();
        // Matches the case in which foreground() answers with the window under the pointer.
        return (focus == None || focus == PointerRoot) && !has_wm();
    }
    void return_focus_to_pointer() override {
        std::lock_guard lock{m_mutex};
        if (has_wm()) return;  // the manager decides where the focus goes
        XSetInputFocus(m_dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
        sync_errors();
    }
    std::uint32_t window_pid(WindowId w) override {
        std::lock_guard lock{m_mutex};
        if (w == 0) return 0;
        auto v = cardinal_prop(w, a_pid);
        // 0 stands for unknown: the window has gone or never set the property.
        return v ? static_cast<std::uint32_t>(*v) : 0;
    }
    std::string window_class(WindowId w) override {
        std::lock_guard lock{m_mutex};
        if (w == 0) return {};
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(m_dpy, w, &hint)) {
            // Xlib allocates both strings, and each needs its own XFree. The class is copied
            // before that; for xterm it is "XTerm", while the unused res_name is "xterm".
            if (hint.res_class) out = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        sync_errors();
        return out;
    }
    void force_foreground(WindowId w) override {
        std::lock_guard lock{m_mutex};
        if (w == 0) return;
        if (has_wm()) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = w;
            ev.xclient.message_type = a_active;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = 2;  // a pager-like request: window managers honour it
            ev.xclient.data.l[1] = CurrentTime;
            // Sent to the root with the substructure masks, the event reaches the manager, which
            // holds the redirect there, and not the target window.
            XSendEvent(m_dpy, m_root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        }
        XRaiseWindow(m_dpy, w);
        // Without a window manager nobody else moves the focus; a window that is not viewable
        // gives BadMatch, which the error handler swallows.
        XSetInputFocus(m_dpy, w, RevertToParent, CurrentTime);
        // Neither the raise nor the focus change waits for a reply, so without this sync they
        // could stay in Xlib's output buffer.
        sync_errors();
    }
    bool has_window_manager() override {
        std::lock_guard lock{m_mutex};
        return has_wm();
    }
    std::optional<ScreenPoint> cursor() override {
        std::lock_guard lock{m_mutex};
        Window r, c;
        int rx, ry, wx, wy;
        unsigned mask;
        // False means the pointer is on another screen, where these coordinates would not refer to
        // our root.
        if (!XQueryPointer(m_dpy, m_root, &r, &c, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        return ScreenPoint{rx, ry};
    }
    std::optional<ScreenRect> monitor_of(WindowId w) override {
        std::lock_guard lock{m_mutex};
        XWindowAttributes a{};
        if (w == 0 || !XGetWindowAttributes(m_dpy, w, &a)) {
            sync_errors();
            return std::nullopt;
        }
        int x = 0, y = 0;
        Window child;
        // The attributes give a position relative to the parent, which may be a frame, so the
        // window's origin is translated to root coordinates.
        XTranslateCoordinates(m_dpy, w, m_root, 0, 0, &x, &y, &child);
        const long cx = long{x} + a.width / 2, cy = long{y} + a.height / 2;
        int n = 0;
        XRRMonitorInfo* mons = XRRGetMonitors(m_dpy, m_root, True, &n);
        std::optional<ScreenRect> best;
        long best_d = LONG_MAX;
        for (int i = 0; i < n; ++i) {
            const auto& m = mons[i];
            // Distance from the window's centre to the monitor (0 inside): the nearest wins.
            long dx = cx < m.x ? m.x - cx : cx > m.x + m.width ? cx - (m.x + m.width) : 0;
            long dy = cy < m.y ? m.y - cy : cy > m.y + m.height ? cy - (m.y + m.height) : 0;
            // Squared distance is enough for comparing. With 1920x1080 monitors at x 0 and 1920, a
            // centre at (2000, 500) gives 80 * 80 = 6400 for the first and 0 for the second, which
            // wins. At x = 1920 both give 0, and the strict comparison keeps the one listed first.
            long d = dx * dx + dy * dy;
            if (d < best_d) {
                best_d = d;
                best = ScreenRect{m.x, m.y, m.width, m.height};
            }
        }
        if (mons) XRRFreeMonitors(mons);
        sync_errors();
        // No monitor was listed: fall back to the whole screen.
        if (!best) {
            Screen* s = DefaultScreenOfDisplay(m_dpy);
            best = ScreenRect{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
        }
        return best;
    }
    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock{m_mutex};
        int ev, err;
        if (!XScreenSaverQueryExtension(m_dpy, &ev, &err)) return std::nullopt;
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (!info) return std::nullopt;
        std::optional<std::uint64_t> out;
        if (XScreenSaverQueryInfo(m_dpy, m_root, info)) out = info->idle;
        XFree(info);
        return out;
    }

private:
    // XSync waits until the server has handled every request sent so far, so late errors are
    // counted before the count is cleared. False keeps queued events. Windows can vanish between
    // two calls, so such errors are expected here.
    void sync_errors() {
        XSync(m_dpy, False);
        (void)x11::take_error(m_dpy);
    }
    std::optional<unsigned long> cardinal_prop(Window w, Atom prop, Atom type = XA_CARDINAL) {
        Atom actual;
        int format;
        unsigned long n, after;
        unsigned char* data = nullptr;
        std::optional<unsigned long> out;
        if (XGetWindowProperty(m_dpy, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) == Success &&
            data) {
            // Xlib delivers format 32 items as longs, 8 bytes each on 64-bit systems, hence the
            // cast. A property of another type yields n == 0 and so no value.
            if (n == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
            XFree(data);
        }
        sync_errors();
        return out;
    }
    std::optional<unsigned long> window_prop(Window w, Atom prop) { return cardinal_prop(w, prop, XA_WINDOW); }
    // Only a manager that publishes its check window on the root counts.
    bool has_wm() {
        auto w = window_prop(m_root, a_check);
        return w && *w != 0;
    }
    // May return None or PointerRoot, which are not windows: compare with both before using the
    // result as one.
    Window input_focus() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(m_dpy, &focus, &revert);
        return focus;
    }
    bool has_wm_state(Window w) {
        Atom actual = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Zero length and any type: only the existence matters, and actual stays None when the
        // property is absent.
        const bool ok = XGetWindowProperty(m_dpy, w, a_wm_state, 0, 0, False, AnyPropertyType, &actual, &format, &n,
                                           &after, &data) == Success;
        if (data) XFree(data);
        return ok && actual != None;
    }
    // The window carrying WM_STATE at or below w, `depth` levels down at most; 0 for none.
    Window with_wm_state(Window w, int depth) {
        if (has_wm_state(w)) return w;
        if (depth == 0) return 0;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        Window found = 0;
        // XQueryTree lists children from bottom to top, so the loop runs backwards; i stays one
        // above the index because an unsigned counter cannot go below 0.
        if (XQueryTree(m_dpy, w, &root, &parent, &children, &n))
            for (unsigned i = n; i > 0 && !found; --i)  // topmost first
                found = with_wm_state(children[i - 1], depth - 1);
        if (children) XFree(children);
        return found;
    }
    // The client inside a top-level: the one carrying WM_STATE (in a frame a manager left behind),
    // else the top-level itself, as no manager reparents it.
    Window client_of(Window top) {
        // Depth 2 covers the top-level, its children and its grandchildren.
        const Window client = with_wm_state(top, 2);
        return client ? client : top;
    }
    // The top-level window under the pointer; 0 over the bare root or on another screen.
    WindowId window_under_pointer() {
        Window root = 0, child = 0;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(m_dpy, m_root, &root, &child, &rx, &ry, &wx, &wy, &mask) || child == None) return 0;
        const Window client = client_of(child);
        sync_errors();
        return client;
    }
    // The child of the root that holds w: the client's top-level window when no manager reparents.
    WindowId top_level(Window w) {
        // For a button inside a panel inside window A, w goes button, panel, A, and A is returned
        // because its parent is the root. If a query fails midway, the last window reached is the
        // answer. The bound keeps the walk finite while the tree changes.
        for (int depth = 0; depth < 64; ++depth) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(m_dpy, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == root || parent == 0) return w;
            w = parent;
        }
        sync_errors();
        return w;
    }

    std::mutex m_mutex;  // one caller at a time on this connection
    Display* m_dpy;
    Window m_root;
    Atom a_active, a_pid, a_check, a_wm_state;
};

}  // namespace

// On success the returned object owns the connection; without a server the caller gets an error
// and nothing needs closing.
Result<std::unique_ptr<Desktop>> create_x11_desktop() {
    Display* dpy = x11::open_display();
    if (!dpy) return make_error(ErrorCode::unavailable, "no X display");
    return std::unique_ptr<Desktop>(new X11Desktop(dpy));
}

}  // namespace korvana::platform
