/*
 * Runs the shell's windows, page bridge and tray on GTK, WebKitGTK and X11. run_shell hands a
 * second start over to the running instance, or builds a GtkShell, whose start() makes the
 * configured windows and whose run_loop() turns the GLib main loop. A page's message comes in
 * through on_script_message, is accepted only from the shell's own pages and is answered once
 * through PendingReply. Events go the other way through deliver, which holds them until the page
 * listens. Widgets belong to the main thread, so work from other threads is queued with
 * run_on_main.
 */
#include "shell/gtk/gtk_shell.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#endif
#endif

#include "shell/gtk/bridge_args.h"
#include "shell/gtk/page_server.h"
#include "shell/gtk/shell_scripts.h"
#include "shell/gtk/single_instance.h"
#include "platform/files.h"
#include "platform/linux/x11_requests.h"
#include "platform/known_folders.h"

namespace korvana::shell {

namespace {

// JSON text for the page. Strings that are not valid UTF-8 get U+FFFD in place of the bad bytes rather
// than an exception on whichever thread is answering.
template <typename J> std::string page_json(const J& v) { return v.dump(-1, ' ', false, J::error_handler_t::replace); }

constexpr const char* scheme = "korvana";
// The script world that holds the bridge's message handler: only bridge_world.js runs there, in the
// top frame alone, so no sub-frame (same-origin or about:blank) can post to the handler. The
// handler's signal does not say which frame posted; this is what keeps it to the top one.
constexpr const char* bridge_world = "korvana-bridge";
// Used in both directions: build puts it in front of a window's page path, and on_scheme_request
// cuts it off again by length. It carries no trailing slash, so what remains of an address after
// it starts with "/".
constexpr std::string_view page_origin = "korvana://app";

bool is_own_page(std::string_view uri) {
    return uri.starts_with(page_origin) && (uri.size() == page_origin.size() || uri[page_origin.size()] == '/');
}

// One place converts between the pixels GTK speaks (logical) and the pixels we speak (physical).
std::int32_t to_physical(int logical, int scale) { return static_cast<std::int32_t>(logical) * scale; }
// Rounds to the nearest logical pixel, halves away from zero, so the way back is not exact for odd
// values: 501 at scale 2 is 250.5, becomes 251, and reads back as 502. A scale of 0 or less counts
// as 1, which keeps the division defined.
int to_logical(double physical, int scale) { return static_cast<int>(std::lround(physical / (scale > 0 ? scale : 1))); }

// Position, size and work area are all multiplied by this monitor's own scale: a monitor at
// logical x 1920 with scale 2 is reported at 3840. holds and the page's coordinates use the same
// physical pixels.
Monitor monitor_info(GdkMonitor* m) {
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    const int s = gdk_monitor_get_scale_factor(m);
    Monitor out;
    // GDK may have no model name for a monitor, and a std::string must not be built from a null
    // pointer; the name is then empty.
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.position = {to_physical(g.x, s), to_physical(g.y, s)};
    out.size = {static_cast<std::uint32_t>(to_physical(g.width, s)), static_cast<std::uint32_t>(to_physical(g.height, s))};
    out.work_area = {{to_physical(w.x, s), to_physical(w.y, s)},
                     {static_cast<std::uint32_t>(to_physical(w.width, s)), static_cast<std::uint32_t>(to_physical(w.height, s))}};
    out.scale_factor = s;
    return out;
}

// The right and bottom edges are exclusive, so two monitors side by side never both claim a point:
// one of width 1920 at x 0 holds 1919.5 but not 1920. The sums are done in double because the
// position is signed and the size unsigned.
bool holds(const Monitor& m, double x, double y) {
    return x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
           y < m.position.y + double(m.size.height);
}

// The window manager's work area of the current desktop (`_NET_WORKAREA`), in root pixels.
std::optional<Rect> net_work_area(Display* dpy) {
    // Reads up to count values of a root window property. Xlib hands format 32 data over as an
    // array of C long, eight bytes each on 64-bit Linux, hence the cast to long rather than to a
    // 32-bit type. A missing property or another format gives an empty list.
    auto cardinals = [&](const char* name, long count) {
        std::vector<long> out;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, count, False,
                               XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
            data && format == 32)
            out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
        if (data) XFree(data);
        return out;
    };
    const auto desktop = cardinals("_NET_CURRENT_DESKTOP", 1);
    // A window manager that does not publish the current desktop is read as being on desktop 0.
    const long d = desktop.empty() ? 0 : desktop[0];
    // The number comes from a property that any X client can write, so it is bounded before it
    // goes into the length and the index below; at most 4 * 1025 = 4100 values are asked for.
    if (d < 0 || d > 1024) return std::nullopt;
    // The property holds x, y, width and height for each desktop in turn. Desktop 2 needs 12
    // values and its own start at index 8; a shorter list means that there is no entry for it.
    const auto areas = cardinals("_NET_WORKAREA", 4 * (d + 1));
    if (areas.size() < static_cast<std::size_t>(4 * (d + 1))) return std::nullopt;
    const long* a = areas.data() + 4 * d;
    if (a[2] <= 0 || a[3] <= 0) return std::nullopt;
    return Rect{{static_cast<std::int32_t>(a[0]), static_cast<std::int32_t>(a[1])},
                {static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a[3])}};
}

// The monitor of RandR's list that holds a point. GDK lists only monitors with an output, so a monitor
// set over part of one (`xrandr --setmonitor NAME geometry none`) is missing from its list. Its work
// area is the window manager's within it, as GDK gives its own monitors', and its scale the display's.
std::optional<Monitor> randr_monitor_at(GdkDisplay* d, double x, double y) {
    // The X display can be taken only from a GDK display of the X11 backend, so this test has to
    // come first.
    if (!GDK_IS_X11_DISPLAY(d)) return std::nullopt;
    Display* dpy = GDK_DISPLAY_XDISPLAY(d);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // The monitor list came with RandR 1.5, which the sum turns into 105; version 1.4 gives 104
    // and is turned away. The version is asked only once the extension is known to be there.
    if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
        major * 100 + minor < 105)
        return std::nullopt;
    // From here to the pop, X errors on this display are swallowed, for instance when a monitor
    // goes away between two requests. Push and pop must stay paired, so leave the loop by its
    // condition and do not return from inside it.
    gdk_x11_display_error_trap_push(d);
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n);
    std::optional<Monitor> found;
    // The first monitor that holds the point wins, which decides the case of overlapping monitors.
    for (int i = 0; i < n && !found; ++i) {
        Monitor m;
        m.position = {mons[i].x, mons[i].y};
        // Clamped before the cast: a negative width would otherwise turn into a huge unsigned one,
        // and the monitor would seem to hold almost any point to its right.
        m.size = {static_cast<std::uint32_t>(std::max(0, mons[i].width)),
                  static_cast<std::uint32_t>(std::max(0, mons[i].height))};
        if (!holds(m, x, y)) continue;
        if (char* name = mons[i].name != None ? XGetAtomName(dpy, mons[i].name) : nullptr) {
            m.name = name;
            XFree(name);
        }
        // The whole monitor is the default. It stays when the window manager publishes no work
        // area, or one that does not overlap this monitor.
        m.work_area = {m.position, m.size};
        if (auto wa = net_work_area(dpy)) {
            // Intersects the monitor with the desktop's work area. For a monitor at x 960, 960
            // wide and 1080 high, and a work area of 1920 × 1053 at (0, 27), this leaves 960 ×
            // 1053 at (960, 27). The 64-bit sums matter: a negative int32 position plus a uint32
            // size would be computed as unsigned and wrap.
            const std::int64_t x0 = std::max<std::int64_t>(m.position.x, wa->position.x);
            const std::int64_t y0 = std::max<std::int64_t>(m.position.y, wa->position.y);
            const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{m.position.x} + m.size.width,
                                                           std::int64_t{wa->position.x} + wa->size.width);
            const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{m.position.y} + m.size.height,
                                                           std::int64_t{wa->position.y} + wa->size.height);
            if (x1 > x0 && y1 > y0)
                m.work_area = {{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)},
                               {static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)}};
        }
        GdkMonitor* any = gdk_display_get_n_monitors(d) > 0 ? gdk_display_get_monitor(d, 0) : nullptr;
        // With no GDK monitor to ask, the scale is 1, so that later divisions by it stay
        // meaningful.
        m.scale_factor = any ? gdk_monitor_get_scale_factor(any) : 1;
        found = std::move(m);
    }
    if (mons) XRRFreeMonitors(mons);
    gdk_x11_display_error_trap_pop_ignored(d);
    return found;
}

// The nested pairs become JSON objects, and their key names are what the page reads. window_op
// uses this for both monitor operations and answers null where there is no monitor.
nlohmann::json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"workArea",
             {{"position", {{"x", m.work_area.position.x}, {"y", m.work_area.position.y}}},
              {"size", {{"width", m.work_area.size.width}, {"height", m.work_area.size.height}}}}},
            {"scaleFactor", m.scale_factor}};
}

// The band along a frameless window's edges that resizes it, in logical (CSS) pixels.
constexpr int resize_band = 7;

// One row of the table below. A row's position in the table is also the index of its band in
// WindowData::border, so make_border, place_border and on_border_press must all walk the table in
// the same order.
struct ResizeEdge {
    GdkWindowEdge edge;
    const char* cursor;        // CSS cursor name
    GdkCursorType fallback;    // when the cursor theme has no such name
};
// Corners last: they sit where two edges meet and win there.
constexpr std::array<ResizeEdge, 8> resize_edges = {{
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GDK_TOP_SIDE},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GDK_BOTTOM_SIDE},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GDK_LEFT_SIDE},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GDK_RIGHT_SIDE},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GDK_TOP_LEFT_CORNER},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GDK_TOP_RIGHT_CORNER},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GDK_BOTTOM_LEFT_CORNER},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GDK_BOTTOM_RIGHT_CORNER},
}};

// Where each band lies in a window of w × h logical pixels: {x, y, width, height}.
GdkRectangle resize_band_rect(GdkWindowEdge edge, int w, int h) {
    // A 300 × 200 window gets the full 7 pixels, since 200 / 3 = 66 is more. A 12 × 9 window gets
    // 3, which leaves 6 × 3 in the middle for the page. The inner max keeps the band at 1 for
    // windows under 3 pixels.
    const int b = std::min(resize_band, std::max(1, std::min(w, h) / 3));  // a tiny window keeps a middle
    // The length of the bands between the corners: a window 300 wide has a top band from 7 to 293.
    // For tiny windows the result could reach 0, and a GDK window needs at least one pixel.
    const int iw = std::max(1, w - 2 * b), ih = std::max(1, h - 2 * b);
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH: return {b, 0, iw, b};
        case GDK_WINDOW_EDGE_SOUTH: return {b, h - b, iw, b};
        case GDK_WINDOW_EDGE_WEST: return {0, b, b, ih};
        case GDK_WINDOW_EDGE_EAST: return {w - b, b, b, ih};
        case GDK_WINDOW_EDGE_NORTH_WEST: return {0, 0, b, b};
        case GDK_WINDOW_EDGE_NORTH_EAST: return {w - b, 0, b, b};
        case GDK_WINDOW_EDGE_SOUTH_WEST: return {0, h - b, b, b};
        case GDK_WINDOW_EDGE_SOUTH_EAST: return {w - b, h - b, b, b};
    }
    // Not reached for the eight edges; it gives a valid one-pixel rectangle for a value outside
    // the enum.
    return {0, 0, 1, 1};
}

// The pointer state has a bit for buttons 1 to 5 only. Another button, such as 8, gives 0, so
// button_held reports it as released and a move drag cannot start from it.
GdkModifierType button_mask(guint button) {
    switch (button) {
        case 1: return GDK_BUTTON1_MASK;
        case 2: return GDK_BUTTON2_MASK;
        case 3: return GDK_BUTTON3_MASK;
        case 4: return GDK_BUTTON4_MASK;
        case 5: return GDK_BUTTON5_MASK;
        default: return static_cast<GdkModifierType>(0);
    }
}

// Whether the pointer's button is down right now, asked of the X server: a release still queued
// behind the page's call does not count as holding it.
bool button_held(GtkWidget* widget, guint button) {
    // Null until the widget is realized; a widget without a window counts as having no button
    // held.
    GdkWindow* g = gtk_widget_get_window(widget);
    GdkDisplay* d = gtk_widget_get_display(widget);
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!g || !pointer) return false;
    GdkModifierType mask{};
    // Only the modifier mask is wanted, so the two coordinates are passed as null.
    gdk_window_get_device_position(g, pointer, nullptr, nullptr, &mask);
    return (mask & button_mask(button)) != 0;
}

// Where this X server put the extensions of our own requests: read at start, before the handler
// is installed, and only read after.
std::vector<platform::x11::ExtensionOpcode> g_own_extensions;

// The server assigns an extension's major opcode when it starts, so the number has to be asked for
// and cannot be a constant. Extensions this server lacks are left out. The list is cleared first,
// so that a second call does not double the entries.
void read_own_extensions(Display* dpy) {
    g_own_extensions.clear();
    for (std::string_view name : platform::x11::own_extensions()) {
        int major = 0, event = 0, error = 0;
        if (XQueryExtension(dpy, std::string{name}.c_str(), &major, &event, &error))
            g_own_extensions.push_back({name, major});
    }
}

// Replaces GDK's handler from start() on. Xlib ignores the value returned, and a handler must not
// send requests on the display it is called for, so this one only looks up texts and prints.
int x_error_handler(Display* dpy, XErrorEvent* e) {
    // An X error (a window gone between two calls, a property on a destroyed window) is never
    // worth the process; GDK's default handler would end it. Only an error of a request we may
    // have sent is worth a line: another extension's (the GL driver's) is none of the user's concern.
    const auto request = platform::x11::request_name(e->request_code, e->minor_code, g_own_extensions);
    if (!request) return 0;
    static std::atomic<int> reported{0};
    // Caps the output at 20 lines for the life of the process, since one broken state can repeat
    // an error on each frame. The counter goes on rising past 20; it is atomic because Xlib calls
    // the handler on whichever thread reads the error.
    if (reported.fetch_add(1) < 20) {
        char text[128] = {};
        XGetErrorText(dpy, e->error_code, text, sizeof text);
        std::cerr << "[korvana] x11: ignored error " << (text[0] ? text : "code") << " (" << int(e->error_code)
                  << ") of " << *request << "\n";
    }
    return 0;
}

// Launch at login is not available (no executable path, no config directory): asking for it says so.
class NoAutostart final : public platform::Autostart {
public:
    // Takes the reason why no real autostart could be made. The GtkShell constructor chooses
    // between the two, so autostart() has an object to return in either case.
    explicit NoAutostart(std::string why) : m_why{std::move(why)} {}
    Result<void> enable() override { return make_error(ErrorCode::unavailable, m_why); }
    Result<void> disable() override { return make_error(ErrorCode::unavailable, m_why); }
    // An error rather than false: a caller can tell "switched off" from "cannot be known here".
    Result<bool> is_enabled() const override { return make_error(ErrorCode::unavailable, m_why); }
private:
    std::string m_why;
};

// Without a tray host the indicator library falls back to an XEmbed status icon a moment after
// start, and that fallback reads freed memory here (seen under AddressSanitizer). A missing host
// must not be fatal, so the icon stays unshown until a host appears instead.
void disable_status_icon_fallback() {
    // Changes the class structure that all indicators share, so it is needed once and must happen
    // before the first indicator is made. The class reference is kept for good: releasing it could
    // let the class go, and the change with it.
    static bool done = false;
    if (done) return;
    done = true;
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = nullptr;
    klass->unfallback = nullptr;
}

// A value counts only if it is an absolute path: with XDG_CACHE_HOME set to "cache", or empty, the
// result is $HOME/.cache. Without HOME the fallback is placed under "/".
std::filesystem::path xdg_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return v;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / fallback;
}

}  // namespace

// The state of one window, owned by Impl::windows. GTK and WebKit signals carry the raw pointer as
// their data, so the object must not move and must outlive the widgets; on_destroy sees to its
// end. Apart from the lookup in the map, it is used on the main thread.
struct WindowData {
    GtkShell::Impl* impl = nullptr;
    // Equal to the key in Impl::windows. on_destroy finds the entry through it, so it must not
    // change after build.
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A reference of our own next to the one the view holds, released in on_destroy.
    WebKitUserContentManager* ucm = nullptr;
    bool keep_alive = false;  // the popover is hidden, never destroyed
    Size last_size{};
    // The last press on the page that is still held: what a move drag starts from.
    guint press_button = 0;
    // Root window coordinates, as the move drag wants them, not coordinates within the page.
    double press_x = 0, press_y = 0;
    // The server time of the press. The window manager gets it with the drag, to match the drag to
    // that press.
    guint32 press_time = 0;
    // An undecorated resizable window has no frame to resize by: a band of input-only windows
    // along its edges takes that place (index = ResizeEdge).
    bool resize_border = false;
    // Null until make_border has run. border[0] stands for the whole array: the bands are made
    // together and dropped together.
    std::array<GdkWindow*, 8> border{};
    // The events the current document has subscribed to, and what came for other names before it
    // did: a page that has not yet listened would drop them (held_per_event of each name, newest kept).
    std::set<std::string, std::less<>> listening;
    // Pairs of event name and payload text in order of arrival, for all names together.
    std::deque<std::pair<std::string, std::string>> held;
};
// Counted per name and per window, so a chatty event cannot push out the held events of another
// name.
constexpr std::size_t held_per_event = 16;

// One tray icon with its callbacks. create_tray gives the address of the map's element to a signal
// handler; std::map keeps elements in place when others are added, which a vector would not.
struct Tray {
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string title;
    std::function<void(const std::string&)> on_menu_event;
    std::function<void()> on_no_host;  // called once, then cleared
    std::function<void()> on_quit;
    // Borrowed pointers into the current menu, by item id. build_menu refills them; items without
    // an id and separators are not in here, so set_menu_item_text cannot reach them.
    std::map<std::string, GtkWidget*> items;
};

// The state behind GtkShell, and the home of the static functions that GTK and WebKit call back.
// Most of these get a WindowData as data and come here through its impl pointer.
struct GtkShell::Impl {
    // Set by the GtkShell constructor right after this object is made, so it is still null while
    // Impl itself is being constructed.
    GtkShell* self = nullptr;
    // A reference, not a copy: the context must outlive the shell. Window icons, too, point
    // straight into its pixels.
    const ShellContext& ctx;
    AppSpec spec;
    // Taken when the shell is constructed, so the shell has to be constructed on the thread that
    // later runs the loop.
    std::thread::id main_thread = std::this_thread::get_id();
    WebKitWebContext* web_context = nullptr;
    mutable std::mutex windows_mutex;  // guards the map; the widgets themselves are main-thread only
    std::map<std::string, std::unique_ptr<WindowData>, std::less<>> windows;
    std::map<std::string, Tray, std::less<>> trays;
    std::unique_ptr<platform::Autostart> autostart;
    std::unique_ptr<platform::TaskRuntime> tasks = platform::make_thread_pool_runtime(2, 16);
    // Written by the closure that exit queues, before it stops the loop, and read by run_loop
    // after the loop has ended.
    int exit_code = 0;
    guint term_source = 0;  // the SIGTERM watch while the loop runs (run_loop)
    GMainLoop* loop = nullptr;

    Impl(const ShellContext& c, AppSpec s) : ctx{c}, spec{std::move(s)} {}

    // The lock covers the search only, not the use of the pointer returned. Windows are destroyed
    // on the main thread, so there the pointer holds until the window closes; another thread may
    // test it for null and no more.
    WindowData* find(std::string_view label) const {
        std::lock_guard lock{windows_mutex};
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    int scale_of(const WindowData& w) const { return gtk_widget_get_scale_factor(w.window); }

    // --- page scheme -------------------------------------------------------------------------
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // A view into a string that belongs to the request; path below points into it as well, so
        // neither may be kept after the request is finished.
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        // WebKit sends every host of the scheme here. Only "app" has pages; another host is
        // answered with an error instead of leaving the request open.
        if (!is_own_page(uri)) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        std::string_view path = uri.substr(page_origin.size());
        if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
        std::optional<PageResponse> r = serve_page(impl->ctx.assets, impl->ctx.config.csp, path);
        if (!r) {
            GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
            webkit_uri_scheme_request_finish_error(request, e);
            g_error_free(e);
            return;
        }
        // Copies the body. WebKit reads the stream after this function has returned, when the
        // response in r is gone.
        GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r->body.size()));
        webkit_uri_scheme_response_set_status(resp, 200, "OK");
        webkit_uri_scheme_response_set_content_type(resp, r->content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // Only some responses carry a policy; without one, no header is sent.
        if (r->csp) soup_message_headers_append(headers, "Content-Security-Policy", r->csp->c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, resp);
        // The request now holds what it needs; these three calls drop the references made here,
        // and leaving one out would leak a page's bytes on each load.
        g_object_unref(resp);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // Makes the web context on the first build; later calls return at once, so all windows share
    // it. build calls this before it makes a view, since the context is fixed when a view is
    // created.
    void ensure_web_context() {
        if (web_context) return;
        auto data_dir = platform::xdg_known_folders().app_data_dir(ctx.config.identifier);
        // Without a data directory the store goes to a private fallback folder, so the windows
        // still open.
        std::filesystem::path base =
            (data_dir ? *data_dir : platform::xdg_known_folders().private_fallback_dir()) / "webdata";
        // Two levels: the view writes into webcache below, while the tightening further down
        // covers the whole cache folder of this application, with whatever else lies in it.
        const std::filesystem::path own_cache = xdg_dir("XDG_CACHE_HOME", ".cache") / ctx.config.identifier;
        const std::filesystem::path cache = own_cache / "webcache";
        // The view would make these itself, readable by everyone; its store holds the pages' data and
        // its cache the hosts they visited. What an earlier run left readable is made private too.
        for (const auto& dir : {base, cache}) (void)platform::create_private_directories(dir);
        // Runs after the folders exist and before WebKit opens them. Failures here and in the line
        // above are ignored on purpose of the call: a folder whose rights cannot be changed does
        // not keep the window from opening.
        for (const auto& dir : {base, own_cache}) (void)platform::make_tree_private(dir);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        // One context with one persistent store: the pages share their local storage.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        web_context = webkit_web_context_new_with_website_data_manager(data);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(data);
        // The handler gets this object as a bare pointer with no release function, so Impl must
        // outlive the context; the GtkShell destructor drops the context before the Impl goes.
        webkit_web_context_register_uri_scheme(web_context, scheme, &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* sm = webkit_web_context_get_security_manager(web_context);
        // Makes the pages count as a secure context, as https pages do; some web features are
        // closed to other pages. The next line lets requests to the scheme take part in CORS.
        webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    }

    // --- the bridge --------------------------------------------------------------------------
    struct PendingReply {
        // One call's answer, still owed to the page. It is held by shared pointer: the message
        // handler and each copy of a command's resolver keep it alive, and the last one to let go
        // without an answer triggers the rejection in the destructor.
        Impl* impl;
        WebKitScriptMessageReply* reply;
        JSCContext* js;
        // A command may answer from any thread, so the choice of the first answer has to be
        // atomic.
        std::atomic<bool> done{false};
        PendingReply(Impl* i, WebKitScriptMessageReply* r, JSCContext* c)
            : impl{i}, reply{webkit_script_message_reply_ref(r)}, js{JSC_CONTEXT(g_object_ref(c))} {}
        // Answers on the main thread; a second answer is dropped. ok: `text` is the value's JSON;
        // otherwise it is the rejection's text.
        void answer(bool ok, std::string text) {
            // A rejection's plain text is turned into a JSON string here, so no becomes "no" with
            // its quotes; a success text is JSON already and must not be quoted twice.
            send(ok, ok ? std::move(text) : page_json(nlohmann::json(std::move(text))));
        }
        // A command's answer: its value, or what it was rejected with (a text, or a record).
        void answer_value(bool ok, const nlohmann::ordered_json& v) { send(ok, page_json(v)); }
        // Both halves travel as JSON: the page's bridge tells a rejection's text from its record.
        void send(bool ok, std::string json_text) {
            // exchange returns the old value, so exactly one caller sees false and goes on. A test
            // followed by a separate store would let two threads through, and the references below
            // would be released twice.
            if (done.exchange(true)) return;
            auto* r = reply;
            auto* c = js;
            // Captures the two pointers and not this: the PendingReply may be gone before the
            // closure runs. With them the closure takes over both references and releases them on
            // the main thread, where the script objects belong.
            auto finish = [r, c, ok, text = std::move(json_text)] {
                if (ok) {
                    // The page receives a JavaScript string that holds JSON, not the value itself;
                    // its bridge does the parsing.
                    JSCValue* v = jsc_value_new_string(c, text.c_str());
                    webkit_script_message_reply_return_value(r, v);
                    g_object_unref(v);
                } else {
                    webkit_script_message_reply_return_error_message(r, text.c_str());
                }
                webkit_script_message_reply_unref(r);
                g_object_unref(c);
            };
            // run_on_main always queues, so an answer never reaches WebKit from within
            // on_script_message, even when a command answers at once.
            impl->self->run_on_main(std::move(finish));
        }
        // Runs when the last shared copy is let go, on whichever thread that happens; the
        // rejection is queued like any other answer.
        ~PendingReply() {
            // A dispatcher that drops a call without answering must not leave the page waiting.
            if (!done.load()) answer(false, "command ended without an answer");
        }
    };

    // Entry point for what a page posts. Exceptions stop here, because they must not travel
    // through the C code of GLib that made the call; the page gets them as a rejection.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        auto pending = std::make_shared<PendingReply>(w->impl, reply, jsc_value_get_context(value));
        try {
            w->impl->handle_message(*w, value, pending);
        } catch (const std::exception& e) {
            pending->answer(false, std::string("bridge: ") + e.what());
        } catch (...) {
            pending->answer(false, "bridge: internal error");
        }
        // Tells WebKit that the message is taken care of. The reply object has been referenced, so
        // the answer may come much later.
        return TRUE;
    }

    // Checks the sender, reads the text, then goes by "kind": invoke for application commands,
    // listen for events, window for the shell's own operations. Each path answers through pending,
    // and what throws on the way is caught by the caller.
    void handle_message(WindowData& w, JSCValue* value, const std::shared_ptr<PendingReply>& pending) {
        // The view's current address decides, not anything the message says about itself.
        const char* uri = webkit_web_view_get_uri(w.view);
        const bool own = uri && is_own_page(uri);
        if (!own) return pending->answer(false, "only Korvana's own pages may call the shell");
        if (!jsc_value_is_string(value)) return pending->answer(false, "bridge: malformed message");
        // The string is allocated for us and has to be freed. That can happen right after the
        // read, since the parsed message holds copies.
        char* text = jsc_value_to_string(value);
        auto read = read_bridge_message(text ? std::string_view{text} : std::string_view{});
        g_free(text);
        if (!read) return pending->answer(false, std::move(read).error());
        nlohmann::json& msg = *read;
        // The order matters: contains makes sure the key is there before it is read, and both need
        // an object.
        if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string())
            return pending->answer(false, "bridge: malformed message");
        const std::string kind = msg["kind"];
        if (kind == "invoke") {
            if (!msg.contains("command") || !msg["command"].is_string())
                return pending->answer(false, "bridge: malformed message");
            Invoke call;
            call.command = msg["command"];
            // Missing arguments become an empty object, so a handler can look up keys without
            // testing for null first. The move leaves msg["args"] empty; nothing reads it
            // afterwards.
            call.args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
            call.window_label = w.label;
            call.resolver = Resolver([pending](bool ok, nlohmann::ordered_json v) {
                pending->answer_value(ok, v);
            });
            // A copy made before the handler runs, so the rejection below does not depend on what
            // the handler did with the resolver in call.
            Resolver keep = call.resolver;
            // False means that no handler is set or that it does not know the command. After true
            // the answer is the handler's duty; if it drops the resolver, the destructor of
            // PendingReply answers.
            const bool known = spec.invoke_handler && spec.invoke_handler(call);
            if (!known) keep.reject("Command " + call.command + " not found");
            return;
        }
        if (kind == "listen") {
            // Listening is an operation of the shell, so the window needs a grant for it; invoke
            // above does not ask the authority.
            if (!ctx.authority.is_allowed("event.listen", w.label, own))
                return pending->answer(false, "event.listen not allowed on window " + w.label);
            // The answer is queued, while start_listening hands held events to the view right
            // away, so they may overtake it. The page's bridge has to keep events that arrive
            // before its listen is answered.
            pending->answer(true, "null");
            if (msg.contains("event") && msg["event"].is_string()) start_listening(w, msg["event"].get<std::string>());
            return;
        }
        if (kind == "window") {
            // value throws when "op" is there but is not a string; on_script_message turns that
            // into a rejection. The default applies to a missing key.
            const std::string op = msg.value("op", "");
            const nlohmann::json args = msg.value("args", nlohmann::json::object());
            window_op(w, op, args, own, pending);
            return;
        }
        pending->answer(false, "bridge: unknown message kind");
    }

    // Translates the page's name for an operation into the authority's, asks for permission,
    // carries it out and answers. Numbers from the page are physical pixels. Runs on the main
    // thread, inside the signal of the posted message.
    void window_op(WindowData& w, const std::string& op, const nlohmann::json& args, bool own,
                   const std::shared_ptr<PendingReply>& pending) {
        // Left the page's name, right the name that grants use. An entry here does not by itself
        // make an operation work: "show", for example, has no branch below and ends at "is not
        // available" even when it is granted.
        static const std::map<std::string, std::string> operations = {
            {"innerSize", "window.inner_size"},         {"outerPosition", "window.outer_position"},
            {"scaleFactor", "window.scale_factor"},     {"currentMonitor", "window.current_monitor"},
            {"monitorFromPoint", "window.monitor_from_point"}, {"setSize", "window.set_size"},
            {"setPosition", "window.set_position"},     {"startDragging", "window.start_dragging"},
            {"close", "window.close"},                  {"show", "window.show"},
            {"hide", "window.hide"},                    {"setFocus", "window.set_focus"},
            {"setAlwaysOnTop", "window.set_always_on_top"},
        };
        auto it = operations.find(op);
        // An unknown name gets the plain prefix, so "foo" is checked as "window.foo" and normally
        // fails for want of a grant, before anything is done.
        const std::string operation = it == operations.end() ? "window." + op : it->second;
        if (!ctx.authority.is_allowed(operation, w.label, own))
            return pending->answer(false, operation + " not allowed on window " + w.label);
        const int s = scale_of(w);
        // A missing or non-numeric value reads as 0, the same rule page_number_in_range follows.
        // The two must agree, or a value could be checked as one number and used as another.
        auto num = [&](const char* k) { return args.contains(k) && args[k].is_number() ? args[k].get<double>() : 0.0; };
        // The page's numbers are checked before any conversion to an integer: out of range, they would be undefined.
        auto in_range = [&](const char* k, double lo, double hi) { return page_number_in_range(args, k, lo, hi); };
        // Operations with nothing to report leave this at null, and so does a monitor query that
        // finds none.
        nlohmann::json out = nullptr;
        if (op == "innerSize") {
            int lw = 0, lh = 0;
            gtk_window_get_size(GTK_WINDOW(w.window), &lw, &lh);
            out = {{"width", to_physical(lw, s)}, {"height", to_physical(lh, s)}};
        } else if (op == "outerPosition") {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
            out = {{"x", to_physical(x, s)}, {"y", to_physical(y, s)}};
        } else if (op == "scaleFactor") {
            out = s;
        } else if (op == "currentMonitor") {
            if (auto m = self->current_monitor(w.label)) out = monitor_json(*m);
        } else if (op == "monitorFromPoint") {
            if (auto m = self->monitor_from_point(num("x"), num("y"))) out = monitor_json(*m);
        } else if (op == "setSize") {
            // Catches 0, negative and missing sizes with a clearer text. The range check then
            // still has work to do: a width of 0.5 is positive but below 1 and would be cut to 0
            // by the cast, and 40000 is above the limit.
            if (num("width") <= 0 || num("height") <= 0) return pending->answer(false, "size must be positive");
            if (!in_range("width", 1, max_window_extent) || !in_range("height", 1, max_window_extent))
                return pending->answer(false, "size out of range");
            (void)self->set_size(w.label, {static_cast<std::uint32_t>(num("width")), static_cast<std::uint32_t>(num("height"))});
        } else if (op == "setPosition") {
            // Negative positions are allowed, since a monitor can lie left of or above the origin.
            // A missing coordinate is 0 and passes.
            if (!in_range("x", -max_window_extent, max_window_extent) || !in_range("y", -max_window_extent, max_window_extent))
                return pending->answer(false, "position out of range");
            (void)self->set_position(w.label, {static_cast<std::int32_t>(num("x")), static_cast<std::int32_t>(num("y"))});
        } else if (op == "startDragging") {
            // A press already let go (a quick click) would leave the window following the pointer
            // until the next release: GDK's own move loop, and the window manager's, wait for one.
            if (w.press_button != 0 && !button_held(w.window, w.press_button)) w.press_button = 0;
            // Zero when no press was seen, when its release came in, or when the line above found
            // the button up.
            if (w.press_button == 0) return pending->answer(false, "no pointer press to drag from");
            // Uses the values stored by on_button_press: the page's message carries no event, and
            // the window manager needs the button, the root position and the time of the real
            // press.
            gtk_window_begin_move_drag(GTK_WINDOW(w.window), static_cast<gint>(w.press_button),
                                       static_cast<gint>(w.press_x), static_cast<gint>(w.press_y), w.press_time);
        } else if (op == "close") {
            // The label is copied because closing may destroy w. The answer is queued first and
            // the close after it, both at the same priority, so the page hears back before its
            // view goes; closing at once would destroy the view inside its own signal.
            const std::string label = w.label;
            pending->answer(true, "null");
            self->run_on_main([this, label] { (void)self->close(label); });
            return;
        } else {
            return pending->answer(false, operation + " is not available");
        }
        pending->answer(true, page_json(out));
    }

    // --- navigation lock ---------------------------------------------------------------------
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // FALSE leaves a decision to WebKit's default, TRUE says it has been made here. Responses
        // are left alone: they belong to a navigation that was already let through.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            // Links and scripts that ask for a new window are dropped, whatever the address.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        // Own pages and the empty page go on by the default. An action without an address falls
        // through and is refused.
        if (uri && (is_own_page(uri) || std::string_view(uri) == "about:blank")) return FALSE;
        std::cerr << "[korvana] shell: refused navigation to a foreign page\n";
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Returning no widget tells WebKit that no new view was made, so a window request that gets
    // this far ends here.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
        return TRUE;  // release builds: no context menu (and with it no inspector entry)
#else
        return FALSE;
#endif
    }
    // Only notes the press and returns FALSE, so the page still gets it. A later press of another
    // button replaces the first.
    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        w->press_button = e->button;
        w->press_x = e->x_root;
        w->press_y = e->y_root;
        w->press_time = e->time;
        return FALSE;
    }
    static gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        // Another button's release must not end the record: with button 1 held, letting go of
        // button 3 leaves it in place.
        if (e->button == w->press_button) w->press_button = 0;
        return FALSE;
    }

    // --- resize border --------------------------------------------------------------------------
    static void make_border(WindowData& w) {
        // Connected after the view's own realize, so that the view's window exists and the bands
        // can be put above it.
        GdkWindow* parent = gtk_widget_get_window(w.window);
        // Without a window there is nothing to attach to. With bands already there, making them
        // again would lose the old ones.
        if (!parent || w.border[0]) return;
        GdkDisplay* d = gdk_window_get_display(parent);
        for (std::size_t i = 0; i < resize_edges.size(); ++i) {
            GdkWindowAttr attr{};
            attr.window_type = GDK_WINDOW_CHILD;
            // Such a window takes events but draws nothing, so the page stays visible beneath it.
            // The size of 1 × 1 is a placeholder until place_border runs below.
            attr.wclass = GDK_INPUT_ONLY;
            attr.width = 1;
            attr.height = 1;
            attr.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK;
            GdkCursor* cursor = gdk_cursor_new_from_name(d, resize_edges[i].cursor);
            // A cursor theme need not know the CSS names; the numbered X cursors are the second
            // choice. If neither is there, the band simply has no cursor of its own.
            if (!cursor) cursor = gdk_cursor_new_for_display(d, resize_edges[i].fallback);
            attr.cursor = cursor;
            const gint mask = GDK_WA_CURSOR;
            w.border[i] = gdk_window_new(parent, &attr, mask);
            // The band's window keeps its own reference to the cursor.
            if (cursor) g_object_unref(cursor);
            // Events on the band reach the window's own handlers.
            gtk_widget_register_window(w.window, w.border[i]);
            gdk_window_show(w.border[i]);
        }
        place_border(w);
    }
    static void place_border(WindowData& w) {
        // Size allocations can arrive before the bands are made; make_border places them itself
        // once they exist.
        if (!w.border[0]) return;
        int lw = gtk_widget_get_allocated_width(w.window), lh = gtk_widget_get_allocated_height(w.window);
        for (std::size_t i = 0; i < resize_edges.size(); ++i) {
            const GdkRectangle r = resize_band_rect(resize_edges[i].edge, std::max(lw, 1), std::max(lh, 1));
            gdk_window_move_resize(w.border[i], r.x, r.y, r.width, r.height);
            gdk_window_raise(w.border[i]);  // above the web view's window, which would take the press
        }
    }
    static void drop_border(WindowData& w) {
        // Undoes make_border before GTK takes the parent window down. Each band is unregistered
        // first, while it still exists, and the cleared pointers let make_border build a new set
        // if the window is realized again.
        for (GdkWindow*& b : w.border) {
            if (!b) continue;
            gtk_widget_unregister_window(w.window, b);
            gdk_window_destroy(b);
            b = nullptr;
        }
    }
    static void on_view_realize(GtkWidget*, gpointer data) { make_border(*static_cast<WindowData*>(data)); }
    static void on_window_unrealize(GtkWidget*, gpointer data) { drop_border(*static_cast<WindowData*>(data)); }
    // Runs after GTK's own handler, so the allocated size read by place_border is the new one.
    static void on_window_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
        place_border(*static_cast<WindowData*>(data));
    }
    static gboolean on_border_press(GtkWidget* widget, GdkEventButton* e, gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        // GDK reports a double click as extra events with types of their own; only the plain press
        // of the primary button starts a resize.
        if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
        for (std::size_t i = 0; i < resize_edges.size(); ++i) {
            // The event names the window it hit, which identifies the band. A press outside the
            // bands matches none and is passed on.
            if (e->window != w->border[i]) continue;
            // Told before the resize begins, so the page has it before the blur a window manager's
            // keyboard grab brings: the page never sees this press and would take that blur for leaving.
            deliver(*w, "resize-started", "null");
            gtk_window_begin_resize_drag(GTK_WINDOW(widget), resize_edges[i].edge, static_cast<gint>(e->button),
                                         static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
            return TRUE;
        }
        return FALSE;
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        const int s = w->impl->scale_of(*w);
        // GTK reports logical sizes: 400 × 300 at scale 2 is sent to the page as 800 × 600.
        Size now{static_cast<std::uint32_t>(to_physical(e->width, s)), static_cast<std::uint32_t>(to_physical(e->height, s))};
        // Moving a window brings configure events too; the comparison keeps those from being sent
        // as "resized".
        if (now != w->last_size) {
            w->last_size = now;
            w->impl->self->emit_to(w->label, "resized", {{"width", now.width}, {"height", now.height}});
        }
        return FALSE;
    }
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* w = static_cast<WindowData*>(data);
        // FALSE lets GTK go on and destroy the window, which leads to on_destroy. TRUE stops that,
        // so the hidden window and its loaded page can be shown again.
        if (!w->keep_alive) return FALSE;
        gtk_widget_hide(widget);
        return TRUE;
    }
    static void on_destroy(GtkWidget*, gpointer data) {
        // Takes the window out of the map under the lock, so find no longer returns it, and passes
        // its ownership to an idle callback that deletes it once this signal is over.
        auto* w = static_cast<WindowData*>(data);
        Impl* impl = w->impl;
        std::unique_ptr<WindowData> owned;
        {
            std::lock_guard lock{impl->windows_mutex};
            auto it = impl->windows.find(w->label);
            // Compares the object as well as the label, so that an entry belonging to another
            // window of the same name would be left alone.
            if (it != impl->windows.end() && it->second.get() == w) {
                owned = std::move(it->second);
                impl->windows.erase(it);
            }
        }
        if (owned && owned->ucm) g_object_unref(owned->ucm);
        // The struct stays alive until the end of this handler, after which no signal refers to it.
        if (owned) g_idle_add([](gpointer p) -> gboolean { delete static_cast<WindowData*>(p); return G_SOURCE_REMOVE; },
                              owned.release());
    }

    // Makes one window, for start() with keep_alive set and for build_window without. The order
    // counts: context and scripts before the view, signals before loading, the map entry before
    // the first load, showing last. The guard for private file creation lives until the function
    // returns, so the making of the view and the start of its load fall under it.
    Result<void> build(const WindowSpec& spec_in, bool keep_alive, bool shadow) {
        // A hidden configured window still exists, so its label stays taken.
        if (find(spec_in.label)) return make_error(ErrorCode::invalid_argument, "a window labelled " + spec_in.label + " already exists");
        // The view starts its web and network processes while it is made and loads its page, and they
        // create their stores under the umask they inherit: 0755 folders and 0644 files under the usual 022.
        const platform::PrivateCreation private_stores;
        ensure_web_context();
        auto data = std::make_unique<WindowData>();
        // The bare pointer remains valid when data is moved into the map further down: the move
        // passes on ownership, and the object stays where it is.
        WindowData* w = data.get();
        w->impl = this;
        w->label = spec_in.label;
        w->keep_alive = keep_alive;

        // A popup is override-redirect: the window manager neither places, decorates nor focuses it.
        w->window = gtk_window_new(spec_in.popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(w->window);
        gtk_window_set_title(win, spec_in.title.c_str());
        gtk_window_set_decorated(win, spec_in.decorations);
        gtk_window_set_resizable(win, spec_in.resizable);
        gtk_window_set_keep_above(win, spec_in.always_on_top);
        gtk_window_set_skip_taskbar_hint(win, spec_in.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, spec_in.skip_taskbar);
        // Two separate things: the window refuses keyboard focus, and showing it does not ask for
        // any.
        if (!spec_in.focus) {
            gtk_window_set_accept_focus(win, FALSE);
            gtk_window_set_focus_on_map(win, FALSE);
        }
        // A hint to the window manager for windows without shadow or decoration. Popups are left
        // out because the manager does not handle them.
        if (!spec_in.popup && (!shadow || !spec_in.decorations)) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
        if (ctx.default_window_icon && !ctx.default_window_icon->rgba.empty()) {
            const Icon& i = *ctx.default_window_icon;
            // The pixbuf borrows the context's pixels and copies nothing, which is why the context
            // must outlive it. Four bytes per pixel give the row length: 32 pixels take 128 bytes.
            GdkPixbuf* pb = gdk_pixbuf_new_from_data(i.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(i.width),
                                                     static_cast<int>(i.height), static_cast<int>(i.width * 4), nullptr, nullptr);
            gtk_window_set_icon(win, pb);
            g_object_unref(pb);
        }
        if (spec_in.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(w->window);
            // The visual has to be chosen before the window is realized below, as an X window
            // cannot change it later. Without an RGBA visual the window keeps the default one.
            if (GdkVisual* v = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, v);
            gtk_widget_set_app_paintable(w->window, TRUE);
        }
        const int s = gtk_widget_get_scale_factor(w->window);
        int lw = static_cast<int>(std::lround(spec_in.width)), lh = static_cast<int>(std::lround(spec_in.height));
        // A physical size, where given, replaces the logical width and height: 800 × 600 at scale
        // 2 asks GTK for 400 × 300.
        if (spec_in.physical_size) {
            lw = to_logical(spec_in.physical_size->width, s);
            lh = to_logical(spec_in.physical_size->height, s);
        }
        gtk_window_set_default_size(win, lw, lh);
        // GTK does not accept a size below 1, hence the lower bound.
        if (spec_in.popup) gtk_window_resize(win, std::max(1, lw), std::max(1, lh));
        if (spec_in.position) gtk_window_move(win, to_logical(spec_in.position->x, s), to_logical(spec_in.position->y, s));

        // One manager per window: its scripts and its message handler carry this window's data, so
        // it cannot be shared between views.
        w->ucm = webkit_user_content_manager_new();
        // These run in the order they are added, at document start, before the page's own scripts;
        // the window's init script follows them. The string is copied because a string_view need
        // not end in the zero byte that the C call relies on.
        for (std::string_view script : ctx.page_scripts) {
            WebKitUserScript* us = webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->ucm, us);
            webkit_user_script_unref(us);
        }
        if (!spec_in.init_script.empty()) {
            WebKitUserScript* us = webkit_user_script_new(spec_in.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->ucm, us);
            webkit_user_script_unref(us);
        }
        {
            const std::string world_script{generated::bridge_world_script()};
            WebKitUserScript* us = webkit_user_script_new_for_world(
                world_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                bridge_world, nullptr, nullptr);
            webkit_user_content_manager_add_script(w->ucm, us);
            webkit_user_script_unref(us);
        }
        // Connected before the handler is registered, so that no message can arrive with nobody
        // listening. The part after "::" must be the name registered on the next line.
        g_signal_connect(w->ucm, "script-message-with-reply-received::korvana", G_CALLBACK(&Impl::on_script_message), w);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "korvana", bridge_world);

        // Context and content manager can be given only at construction, so both must be ready by
        // now.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                               w->ucm, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
#ifdef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_javascript_can_access_clipboard(settings, spec_in.page_clipboard);
        // Being set is enough; an empty value switches the page's console output on as well.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("KORVANA_PAGE_CONSOLE") != nullptr);
        if (spec_in.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            // The window's visual alone does not show what lies behind: the view would still paint
            // its own opaque background.
            webkit_web_view_set_background_color(w->view, &clear);
        }
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w);
        g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w);
        g_signal_connect(w->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), w);
        g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w);
        g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button_release), w);
        // Decorated windows have the window manager's frame to resize by, and popups are not
        // resized by the user.
        w->resize_border = spec_in.resizable && !spec_in.decorations && !spec_in.popup;
        if (w->resize_border) {
            g_signal_connect_after(w->view, "realize", G_CALLBACK(&Impl::on_view_realize), w);
            g_signal_connect(w->window, "unrealize", G_CALLBACK(&Impl::on_window_unrealize), w);
            g_signal_connect_after(w->window, "size-allocate", G_CALLBACK(&Impl::on_window_size_allocate), w);
            g_signal_connect(w->window, "button-press-event", G_CALLBACK(&Impl::on_border_press), w);
        }
        g_signal_connect(w->window, "configure-event", G_CALLBACK(&Impl::on_configure), w);
        g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w);
        g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
        gtk_widget_realize(w->window);  // an X window id exists before the first show

        {
            // Entered before the page is loaded and the window shown, so that calls by label work
            // by the time the page or a signal uses them.
            std::lock_guard lock{windows_mutex};
            windows.emplace(w->label, std::move(data));
        }
        std::string page = spec_in.page;
        if (!page.starts_with("/")) page.insert(page.begin(), '/');
        webkit_web_view_load_uri(w->view, (std::string(page_origin) + page).c_str());
        // A window that starts hidden loads its page all the same, and is ready when show is
        // called.
        if (spec_in.visible) gtk_widget_show(w->window);
        return {};
    }

    // --- events -------------------------------------------------------------------------------
    // Held until the page listens: an open that comes while the page still loads is not lost.
    static void deliver(WindowData& w, const std::string& event, const std::string& payload) {
        // Sends an event to a page that listens, or stores it. Call it on the main thread.
        if (!w.listening.contains(event)) {
            auto named = [&](const auto& e) { return e.first == event; };
            // With 16 events of this name held, the 17th removes the oldest one of the same name,
            // so the page later gets the newest 16 in order.
            if (std::count_if(w.held.begin(), w.held.end(), named) >= static_cast<std::ptrdiff_t>(held_per_event))
                w.held.erase(std::find_if(w.held.begin(), w.held.end(), named));
            w.held.emplace_back(event, payload);
            return;
        }
        send_to_page(w, event, payload);
    }
    // The page's bridge keeps what arrives while its own listen is still unanswered, so the held
    // events may follow the answer at once.
    static void start_listening(WindowData& w, const std::string& event) {
        // A second listen for the same name has nothing to do: since the first, events of that
        // name go straight to the page.
        if (!w.listening.insert(event).second) return;
        std::deque<std::pair<std::string, std::string>> rest;
        std::vector<std::string> now;
        // Splits the store in one pass that keeps the order on both sides: this event's payloads
        // are sent, oldest first, and the others stay held.
        for (auto& e : w.held) {
            if (e.first == event) now.push_back(std::move(e.second));
            else rest.push_back(std::move(e));
        }
        w.held = std::move(rest);
        for (const auto& payload : now) send_to_page(w, event, payload);
    }
    // A new document has subscribed to nothing yet.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Committed is the point where the new document replaces the old one. From here events are
        // held again until the new page asks for them; sending them earlier would lose them.
        if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowData*>(data)->listening.clear();
    }
    // A paced event's `ready`, owed once the page's call has returned and a frame has passed.
    struct PacedDelivery {
        std::function<void()> ready;
        // From the monotonic clock, so a change of the system's time cannot stretch or skip the
        // wait.
        gint64 sent_us = 0;
    };
    static void send_to_page(WindowData& w, const std::string& event, const std::string& payload,
                             std::function<void()> ready = {}) {
        // The two values become the parameters event and payload of the function below. Strings in
        // a GVariant must be valid UTF-8, which page_json takes care of for the payload.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        GAsyncReadyCallback done = nullptr;
        PacedDelivery* paced = nullptr;
        // Without ready, no completion callback is set and the result of the call is ignored. With
        // it, the small object made here belongs to the callback chain and is deleted in
        // paced_ready.
        if (ready) {
            paced = new PacedDelivery{std::move(ready), g_get_monotonic_time()};
            done = &Impl::on_paced_delivered;
        }
        // The payload travels as a string argument and is parsed by the page: data, never script text.
        webkit_web_view_call_async_javascript_function(
            w.view, "if (window.__korvanaDeliver) window.__korvanaDeliver(event, payload);", -1, g_variant_builder_end(&b),
            nullptr, "korvana://app/__deliver", nullptr, done, paced);
    }
    // The page's handlers have run (or the call failed: a page that went away takes nothing more).
    static void on_paced_delivered(GObject* view, GAsyncResult* result, gpointer data) {
        auto* paced = static_cast<PacedDelivery*>(data);
        GError* error = nullptr;
        // Value and error are both freed without a look. ready is owed in either case: a producer
        // waiting for it would otherwise stop for good when a page goes away.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        // The frame counts from the moment of sending, so time spent in the page's handlers is
        // part of it and a slow page waits no longer than it has to.
        const gint64 frame_us = std::chrono::microseconds(page_frame).count();
        const gint64 left_us = paced->sent_us + frame_us - g_get_monotonic_time();
        if (left_us <= 0) return paced_ready(paced);
        // Rounds up to whole milliseconds, so that the wait never ends early: 10500 µs left gives
        // (10500 + 999) / 1000 = 11 ms.
        g_timeout_add(static_cast<guint>((left_us + 999) / 1000), [](gpointer p) -> gboolean {
            paced_ready(static_cast<PacedDelivery*>(p));
            return G_SOURCE_REMOVE;
        }, paced);
    }
    static void paced_ready(PacedDelivery* paced) {
        // The function is moved out and the object deleted before the call, so an exception from
        // ready cannot leak it. The exception is caught here because the caller is C code.
        auto ready = std::move(paced->ready);
        delete paced;
        try {
            ready();
        } catch (const std::exception& e) {
            std::cerr << "[korvana] shell: paced delivery's follow-up failed: " << e.what() << "\n";
        }
    }

    // --- tray ---------------------------------------------------------------------------------
    static void on_menu_activate(GtkMenuItem* item, gpointer data) {
        // The item carries the tray's id, not a pointer to it, and the tray is looked up at the
        // time of the click.
        auto* impl = static_cast<Impl*>(data);
        const char* tray_id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvana-tray"));
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "korvana-id"));
        const bool quit = g_object_get_data(G_OBJECT(item), "korvana-quit") != nullptr;
        auto it = tray_id ? impl->trays.find(std::string_view(tray_id)) : impl->trays.end();
        // Quit runs the tray's own on_quit first and then asks the loop to stop. It does so even
        // if the tray is not found, so the entry always ends the program.
        if (quit) {
            if (it != impl->trays.end() && it->second.on_quit) it->second.on_quit();
            return impl->self->exit(0);
        }
        if (!id) return;
        if (it != impl->trays.end() && it->second.on_menu_event) it->second.on_menu_event(id);
    }

    // Builds a complete new menu from the model and points tray.items at its entries. The caller
    // puts the menu into tray.menu and gives it to the indicator.
    GtkWidget* build_menu(Tray& tray, const std::string& tray_id, const TrayMenu& model) {
        GtkWidget* menu = gtk_menu_new();
        // The old pointers belong to the menu being replaced and must not be used for text changes
        // any more.
        tray.items.clear();
        for (const MenuItem& m : model.items) {
            GtkWidget* item = nullptr;
            if (m.kind == MenuItem::Kind::separator) {
                item = gtk_separator_menu_item_new();
            } else {
                // Only a quit entry gets a default text; another entry with an empty text stays
                // empty.
                const std::string text = m.kind == MenuItem::Kind::quit && m.text.empty() ? "Quit" : m.text;
                item = gtk_menu_item_new_with_label(text.c_str());
                gtk_widget_set_sensitive(item, m.enabled);
                // The item gets its own copies, freed with it, because model may be gone by the
                // time it is clicked.
                g_object_set_data_full(G_OBJECT(item), "korvana-tray", g_strdup(tray_id.c_str()), g_free);
                g_object_set_data_full(G_OBJECT(item), "korvana-id", g_strdup(m.id.c_str()), g_free);
                if (m.kind == MenuItem::Kind::quit) g_object_set_data(G_OBJECT(item), "korvana-quit", GINT_TO_POINTER(1));
                g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_menu_activate), this);
                if (!m.id.empty()) tray.items[m.id] = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        return menu;
    }

    std::filesystem::path runtime_icon_dir() const {
        auto dir = instance_dir(ctx.config.identifier);
        return dir ? *dir : platform::xdg_known_folders().private_fallback_dir();  // never a shared /tmp name
    }
};

GtkShell::GtkShell(const ShellContext& ctx, AppSpec spec) : m{std::make_unique<Impl>(ctx, std::move(spec))} {
    m->self = this;
    // A real autostart needs both its directory and the program's own path. If one is missing, its
    // error message becomes the reason that NoAutostart gives.
    auto dir = platform::xdg_autostart_dir();
    auto exe = platform::current_executable();
    if (dir && exe)
        m->autostart = platform::make_xdg_autostart(*dir, ctx.config.identifier, ctx.config.product_name, *exe,
                                                    m->spec.autostart_args);
    else
        m->autostart = std::make_unique<NoAutostart>(!dir ? dir.error().message : exe.error().message);
}

GtkShell::~GtkShell() {
    // The widgets are collected first and destroyed after the lock is released: destroying one
    // runs on_destroy, which takes the same mutex and erases from the same map. Within the loop
    // that would block forever.
    std::vector<GtkWidget*> widgets;
    {
        std::lock_guard lock{m->windows_mutex};
        for (auto& [label, w] : m->windows) widgets.push_back(w->window);
    }
    for (GtkWidget* w : widgets) gtk_widget_destroy(w);
    for (auto& [id, t] : m->trays)
        if (t.indicator) g_object_unref(t.indicator);
    // Runs what is still queued, among it the idle callbacks that delete the windows' data and
    // closures that use this shell. It has to happen while Impl and the web context are still
    // there.
    while (g_main_context_iteration(nullptr, FALSE)) {}
    if (m->web_context) g_object_unref(m->web_context);
    if (m->loop) g_main_loop_unref(m->loop);
}

// Call after GTK has opened the display and before run_loop. The first window or setup step that
// fails ends it with that error.
Result<void> GtkShell::start() {
    if (GdkDisplay* d = gdk_display_get_default(); d && GDK_IS_X11_DISPLAY(d)) {
        // Filled before the handler is installed, because the handler reads the list without a
        // lock.
        read_own_extensions(GDK_DISPLAY_XDISPLAY(d));
        XSetErrorHandler(&x_error_handler);
    }
    // Configured windows are kept alive: closing them only hides them. They exist before setup
    // runs, so setup can address them by label.
    for (const WindowConfig& w : m->ctx.config.windows) TRY(m->build(w.spec, true, w.shadow));
    if (m->spec.setup) TRY(m->spec.setup(*this));
    return {};
}

int GtkShell::run_loop() {
    if (!m->loop) m->loop = g_main_loop_new(nullptr, FALSE);
    // The session ends the program with SIGTERM (logout, shutdown): a quit like the tray's Quit, so
    // what each tray does at quit (writing what is still held) runs first, on the main thread.
    // A second SIGTERM finds the default action again and ends the process at once.
    m->term_source = g_unix_signal_add(
        SIGTERM,
        [](gpointer p) -> gboolean {
            auto* impl = static_cast<Impl*>(p);
            // Returning G_SOURCE_REMOVE below removes the watch; the cleared id keeps run_loop
            // from removing it a second time. GLib calls this from the main loop and not inside
            // the signal itself, so ordinary code may run here.
            impl->term_source = 0;
            for (auto& [id, tray] : impl->trays)
                if (tray.on_quit) tray.on_quit();
            impl->self->exit(0);
            return G_SOURCE_REMOVE;
        },
        m.get());
    g_main_loop_run(m->loop);
    // Still set when the loop ended for another reason, such as the tray's Quit.
    if (m->term_source != 0) g_source_remove(std::exchange(m->term_source, 0));
    return m->exit_code;
}

bool GtkShell::window_exists(std::string_view label) const { return m->find(label) != nullptr; }

// Windows made at run time are not kept alive, so closing one really destroys it, and its label
// can be used again.
Result<void> GtkShell::build_window(const WindowSpec& spec) { return m->build(spec, false, true); }

// Declares w in the calling function and returns from it when there is no such window, so it must
// stand as a statement of its own at the top of a function that returns a Result.
#define KORVANA_WINDOW_OR_FAIL(w, label)                                                        \
    WindowData* w = m->find(label);                                                              \
    if (!w) return make_error(ErrorCode::not_found, "no window labelled " + std::string(label))

Result<void> GtkShell::show(std::string_view label) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    gtk_widget_show(w->window);
    return {};
}
Result<void> GtkShell::hide(std::string_view label) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    gtk_widget_hide(w->window);
    return {};
}
Result<void> GtkShell::set_focus(std::string_view label) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    // Three steps: bring the window up and ask for activation, set the focus on its X window, and
    // put the keyboard focus on the view, so that typing reaches the page.
    gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
    if (GdkWindow* g = gtk_widget_get_window(w->window)) gdk_window_focus(g, GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
}
Result<void> GtkShell::close(std::string_view label) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    // A configured window (the popover) lives as long as the process: nothing could build it again.
    if (w->keep_alive) {
        gtk_widget_hide(w->window);
        return {};
    }
    // on_destroy runs within this call, so w must not be used after it.
    gtk_widget_destroy(w->window);
    return {};
}
Result<bool> GtkShell::is_focused(std::string_view label) const {
    KORVANA_WINDOW_OR_FAIL(w, label);
    return static_cast<bool>(gtk_window_has_toplevel_focus(GTK_WINDOW(w->window)));
}
Result<Rect> GtkShell::outer_rect(std::string_view label) const {
    KORVANA_WINDOW_OR_FAIL(w, label);
    const int s = m->scale_of(*w);
    int x = 0, y = 0, lw = 0, lh = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w->window), &lw, &lh);
    return Rect{{to_physical(x, s), to_physical(y, s)},
                {static_cast<std::uint32_t>(to_physical(lw, s)), static_cast<std::uint32_t>(to_physical(lh, s))}};
}
Result<void> GtkShell::set_position(std::string_view label, Position p) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    const int s = m->scale_of(*w);
    // Takes physical pixels like the rest of the interface: (200, 100) at scale 2 moves the window
    // to (100, 50) in GTK's terms.
    gtk_window_move(GTK_WINDOW(w->window), to_logical(p.x, s), to_logical(p.y, s));
    return {};
}
Result<void> GtkShell::set_size(std::string_view label, Size sz) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    const int s = m->scale_of(*w);
    // Small sizes can round to nothing: 1 pixel at scale 3 is 0.33 and becomes 0, which GTK would
    // refuse, so at least 1 is passed.
    gtk_window_resize(GTK_WINDOW(w->window), std::max(1, to_logical(sz.width, s)), std::max(1, to_logical(sz.height, s)));
    return {};
}
Result<void> GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    KORVANA_WINDOW_OR_FAIL(w, label);
    if (ignore) {
        // An empty input shape lets every click through; without SHAPE GTK would silently do nothing.
        GdkDisplay* d = gtk_widget_get_display(w->window);
        int event_base = 0, error_base = 0;
        if (!d || !GDK_IS_X11_DISPLAY(d) ||
            !XShapeQueryExtension(GDK_DISPLAY_XDISPLAY(d), &event_base, &error_base))
            return make_error(ErrorCode::unavailable, "the display has no SHAPE extension");
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(w->window, empty);
        cairo_region_destroy(empty);
    } else {
        // No shape at all means that the whole window takes clicks again, unlike the empty shape
        // above.
        gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    return {};
}
// The X window id, or 0 for an unknown label or a window without an X window. build realizes each
// window, so the id is there even before the first show.
std::uint64_t GtkShell::native_handle(std::string_view label) const {
    WindowData* w = m->find(label);
    if (!w) return 0;
    GdkWindow* g = gtk_widget_get_window(w->window);
    return g && GDK_IS_X11_WINDOW(g) ? GDK_WINDOW_XID(g) : 0;
}

bool GtkShell::supports_transparency() const {
    GdkScreen* screen = gdk_screen_get_default();
    // GDK offers an RGBA visual without a compositor too; only compositing makes it see-through.
    return screen && gdk_screen_is_composited(screen);
}

// The point is in physical pixels. A point outside all monitors, in a gap between them for
// instance, gives nothing.
std::optional<Monitor> GtkShell::monitor_from_point(double x, double y) const {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
        Monitor mon = monitor_info(gdk_display_get_monitor(d, i));
        if (holds(mon, x, y)) return mon;
    }
    // The monitors GDK leaves out, as the trigger reads them (RandR's list).
    return randr_monitor_at(d, x, y);
}
std::optional<Monitor> GtkShell::primary_monitor() const {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    GdkMonitor* p = gdk_display_get_primary_monitor(d);
    // X11 need not have a primary monitor set; the first in the list then stands in.
    if (!p && gdk_display_get_n_monitors(d) > 0) p = gdk_display_get_monitor(d, 0);
    if (!p) return std::nullopt;
    return monitor_info(p);
}
std::optional<Monitor> GtkShell::current_monitor(std::string_view label) const {
    WindowData* w = m->find(label);
    GdkDisplay* d = gdk_display_get_default();
    if (!w || !d) return std::nullopt;
    GdkWindow* g = gtk_widget_get_window(w->window);
    GdkMonitor* mon = g ? gdk_display_get_monitor_at_window(d, g) : nullptr;
    // Without a monitor for the window, the primary one is the answer; only an unknown label or a
    // missing display gives nothing directly.
    if (!mon) return primary_monitor();
    return monitor_info(mon);
}

// The payload is turned into text on the calling thread, so the caller's object need not live
// until the main thread gets to it. The same holds for the other emit functions.
void GtkShell::emit(std::string_view event, const nlohmann::json& payload) { emit_text(event, page_json(payload)); }
// The page receives the keys as they stand.
void GtkShell::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit_text(event, page_json(payload));
}
void GtkShell::emit_text(std::string_view event, std::string text) {
    run_on_main([this, event = std::string(event), text = std::move(text)] {
        // Pointers are collected under the lock and used after it, so WebKit is not called with
        // the mutex held. They stay valid, since windows are deleted on this same thread by a
        // later callback.
        std::vector<WindowData*> all;
        {
            std::lock_guard lock{m->windows_mutex};
            for (auto& [label, w] : m->windows) all.push_back(w.get());
        }
        for (WindowData* w : all) Impl::deliver(*w, event, text);
    });
}
void GtkShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    run_on_main([this, label = std::string(label), event = std::string(event), text = page_json(payload)] {
        // Looked up when the closure runs, not when the event is emitted: if the window has closed
        // in between, the event is dropped.
        if (WindowData* w = m->find(label)) Impl::deliver(*w, event, text);
    });
}
void GtkShell::emit_paced_to(std::string_view label, std::string_view event, const nlohmann::json& payload,
                             std::function<void()> ready) {
    // Mutable, since ready is moved on from inside. It is called at once when nothing is sent now,
    // and otherwise by paced_ready after the page has taken the event.
    run_on_main([this, label = std::string(label), event = std::string(event), text = page_json(payload),
                 ready = std::move(ready)]() mutable {
        WindowData* w = m->find(label);
        // Held for a listen to come, or nowhere to go: the producer need not wait for either.
        if (!w || !w->listening.contains(event)) {
            if (w) Impl::deliver(*w, event, text);
            return ready();
        }
        Impl::send_to_page(*w, event, text, std::move(ready));
    });
}

Result<MenuItem> GtkShell::create_menu_item(MenuItem item) {
    // GTK labels must be UTF-8; a bad one would show as garbage or warnings.
    if (!g_utf8_validate(item.text.data(), static_cast<gssize>(item.text.size()), nullptr))
        return make_error(ErrorCode::invalid_argument, "menu entry " + item.id + ": label is not UTF-8");
    return item;
}

Result<void> GtkShell::create_tray(TraySpec spec) {
    if (m->trays.contains(spec.id)) return make_error(ErrorCode::invalid_argument, "tray " + spec.id + " exists");
    // Creates the entry in the map and keeps a reference; the signal handler below gets this
    // address and relies on it staying the same.
    Tray& tray = m->trays[spec.id];
    tray.on_menu_event = std::move(spec.on_menu_event);
    tray.on_no_host = std::move(spec.on_no_host);
    tray.on_quit = std::move(spec.on_quit);
    tray.title = spec.tooltip;
    const std::string indicator_id = m->ctx.config.identifier + "." + spec.id;
    // The themed name used when there is no icon, or when the file cannot be written.
    std::string icon_name = "image-missing";
    std::filesystem::path icon_dir;
    if (spec.icon && !spec.icon->rgba.empty()) {
        // The indicator takes icons by name from a theme path, so the pixels go into a private file.
        icon_dir = m->runtime_icon_dir();
        const Icon& i = *spec.icon;
        // Borrows the pixels of spec.icon, so the file has to be written before spec goes away.
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(i.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(i.width),
                                                 static_cast<int>(i.height), static_cast<int>(i.width * 4), nullptr, nullptr);
        const std::string file = "tray-" + spec.id;
        // The name is given without ".png": the indicator looks it up as an icon name within the
        // folder set below and finds the extension itself.
        if (gdk_pixbuf_save(pb, (icon_dir / (file + ".png")).c_str(), "png", nullptr, nullptr)) icon_name = file;
        g_object_unref(pb);
    }
    // Has to come before the first indicator is created on the next line.
    disable_status_icon_fallback();
    tray.indicator = app_indicator_new(indicator_id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_dir.empty()) app_indicator_set_icon_theme_path(tray.indicator, icon_dir.c_str());
    // The indicator protocol has no tooltip; the title is what hosts show in its place.
    app_indicator_set_title(tray.indicator, spec.tooltip.c_str());
    tray.menu = m->build_menu(tray, spec.id, spec.menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    // Without a StatusNotifier host (or a bus) the indicator reports itself unconnected.
    g_signal_connect(tray.indicator, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                         auto* t = static_cast<Tray*>(data);
                         // Reports only the loss or lack of a host. The callback is moved out and
                         // cleared before it is called, so a second signal, even one raised during
                         // the call, finds nothing to report.
                         if (connected || !t->on_no_host) return;
                         auto report = std::move(t->on_no_host);
                         t->on_no_host = nullptr;
                         report();
                     }),
                     &tray);
    // Last of all, so that the icon, the menu and the handler are in place when the tray appears.
    app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}
Result<void> GtkShell::set_tray_menu(std::string_view tray_id, TrayMenu menu) {
    // The success returned below means "queued": an unknown tray is passed over in silence when
    // the closure runs. The tooltip and item text functions work the same way.
    run_on_main([this, id = std::string(tray_id), menu = std::move(menu)] {
        auto it = m->trays.find(id);
        if (it == m->trays.end()) return;
        // The new menu is stored before the indicator gets it, so tray_labels and later text
        // changes refer to the menu that is shown.
        it->second.menu = m->build_menu(it->second, id, menu);
        app_indicator_set_menu(it->second.indicator, GTK_MENU(it->second.menu));
    });
    return {};
}
Result<void> GtkShell::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
    run_on_main([this, id = std::string(tray_id), text = std::string(text)] {
        auto it = m->trays.find(id);
        if (it == m->trays.end()) return;
        it->second.title = text;
        app_indicator_set_title(it->second.indicator, text.c_str());
    });
    return {};
}
Result<void> GtkShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
    run_on_main([this, id = std::string(item_id), text = std::string(text)] {
        // Item ids are not tied to a tray here, so an id that occurs in several trays is changed
        // in each of them.
        for (auto& [tid, tray] : m->trays)
            if (auto it = tray.items.find(id); it != tray.items.end())
                gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
    });
    return {};
}
std::optional<Icon> GtkShell::default_window_icon() const { return m->ctx.default_window_icon; }

// Queues work for the main loop and returns without waiting. Closures queued from one thread run
// in that order, which callers such as the close operation rely on. Nothing runs until the loop
// turns, so never wait here for the result on the main thread.
void GtkShell::run_on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Always queued: g_main_context_invoke runs the closure on the calling thread whenever nobody
    // iterates the context (before the loop starts, after it ends), which is not the main thread.
    GSource* source = g_idle_source_new();
    // An idle source would by default come after redraws and input; at the default priority it
    // takes its turn with ordinary events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(p))();
            } catch (const std::exception& e) {
                std::cerr << "[korvana] shell: main-thread task failed: " << e.what() << "\n";
            }
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, nullptr);
    // The main context holds its own reference from the attach on.
    g_source_unref(source);
}
bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == m->main_thread; }
void GtkShell::exit(int code) {
    // Queued like other work, so answers and events queued earlier still go out. A call made
    // before run_loop also works: the closure runs in the loop's first turn, when m->loop is set.
    run_on_main([this, code] {
        m->exit_code = code;
        if (m->loop) g_main_loop_quit(m->loop);
    });
}

platform::Autostart& GtkShell::autostart() { return *m->autostart; }
platform::TaskRuntime& GtkShell::tasks() { return *m->tasks; }
Result<std::filesystem::path> GtkShell::app_data_dir() const {
    return platform::xdg_known_folders().app_data_dir(m->ctx.config.identifier);
}
Result<std::filesystem::path> GtkShell::app_log_dir() const {
    return platform::xdg_known_folders().app_log_dir(m->ctx.config.identifier);
}

std::string GtkShell::page_uri(std::string_view label) const {
    WindowData* w = m->find(label);
    const char* uri = w ? webkit_web_view_get_uri(w->view) : nullptr;
    return uri ? uri : "";
}
// Shows what the last executed closure has set; a tooltip change still in the queue is not visible
// yet.
std::string GtkShell::tray_title(std::string_view tray_id) const {
    auto it = m->trays.find(tray_id);
    return it == m->trays.end() ? "" : it->second.title;
}
std::vector<std::string> GtkShell::tray_labels(std::string_view tray_id) const {
    std::vector<std::string> out;
    auto it = m->trays.find(tray_id);
    if (it == m->trays.end()) return out;
    // The list is ours to free, the widgets in it are the menu's; g_list_free therefore releases
    // only the list.
    GList* children = gtk_container_get_children(GTK_CONTAINER(it->second.menu));
    for (GList* c = children; c; c = c->next)
        if (!GTK_IS_SEPARATOR_MENU_ITEM(c->data)) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(c->data)));
    g_list_free(children);
    return out;
}

Result<int> run_shell(const ShellContext& ctx, AppSpec spec, int argc, char** argv) {
    // Settled before GTK is touched, so a second start can hand over its arguments without opening
    // the display.
    auto dir = instance_dir(ctx.config.identifier);
    std::unique_ptr<SingleInstance> instance;
    // A failed lock is reported but does not stop the start: the program then runs without
    // single-instance behaviour.
    auto acquired = dir ? SingleInstance::acquire(*dir) : std::unexpected(dir.error());
    if (acquired) instance = std::move(*acquired);
    else std::cerr << "[korvana] shell: single instance unavailable (" << acquired.error().message << ")\n";
    if (instance && instance->role() == SingleInstance::Role::secondary) {
        Handover h;
        // Starts at 1 to leave out the program's own name.
        for (int i = 1; i < argc; ++i) h.args.emplace_back(argv[i]);
        std::error_code ec;
        // With the error code, a working directory that has been deleted gives an empty text
        // instead of an exception.
        h.cwd = std::filesystem::current_path(ec).string();
        auto sent = instance->hand_over(h);
        if (!sent) std::cerr << "[korvana] shell: could not reach the running instance (" << sent.error().message << ")\n";
        return 0;
    }

    // Must come before GTK is initialised, which picks the backend. The X11 calls in this shell
    // depend on that choice.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return make_error(ErrorCode::unavailable, "cannot open an X11 display");
    // Copied before spec is moved into the shell on the line after next.
    auto on_second = spec.on_second_instance;
    auto on_dropped = spec.on_handover_dropped;
    GtkShell shell(ctx, std::move(spec));
    if (instance && on_second)
        instance->listen(
            [&shell, on_second](Handover h) {
                // The shell is used only through run_on_main here, so the window work that a
                // handover leads to takes place on the main thread.
                shell.run_on_main([&shell, on_second, h = std::move(h)]() mutable { on_second(shell, std::move(h.args), std::move(h.cwd)); });
            },
            [&shell, on_dropped](std::string why) {
                if (on_dropped) shell.run_on_main([&shell, on_dropped, why = std::move(why)] { on_dropped(shell, why); });
            });
    if (auto started = shell.start(); !started) return std::unexpected(started.error());
    // Does not return, so the shell and the instance above are not destroyed on this path; their
    // destructors run only when start() fails.
    end_process(shell.run_loop());
}

// Ends the process without running destructors or exit handlers.
void end_process(int code) {
    // Detached threads (hotkeys, pastes, pool work) may still run: destroying the shell, its pools
    // or any static under them would pull their state away. The kernel releases the instance lock.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check normally runs in an exit handler, which _exit skips, so sanitizer builds have
    // to call it here.
    __lsan_do_leak_check();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    __lsan_do_leak_check();
#endif
#endif
    ::_exit(code);
}

}  // namespace korvana::shell
