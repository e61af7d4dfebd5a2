// Korvana itself under X: it starts with its popover hidden, and a second launch exits 0 while
// the running instance logs nothing.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "tests/shell/test_support.h"
#include "tests/support/recording_browser.h"

#include <gio/gio.h>

#include "build_info.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::read_all;
using korvana::shell::testing::wait_exit;

pid_t spawn_korvana(const std::string& log_path) { return korvana::shell::testing::spawn_logged(KORVANA_EXE, {}, log_path); }

// The application's log lines ("[korvana] HH:MM:SS message"), without other diagnostics on stderr.
std::string log_lines(const std::string& path) {
    std::ifstream in(path);
    std::string line, out;
    while (std::getline(in, line)) {
        const bool timed = line.size() > 19 && line.starts_with("[korvana] ") && line[12] == ':' && line[15] == ':' &&
                           line[18] == ' ';
        if (timed) out += line + "\n";
    }
    return out;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The top-level windows with this title, with their size and whether they are mapped.
struct Found { unsigned width = 0, height = 0; bool viewable = false; Window id = 0; };
std::vector<Found> korvana_windows(Display* d, const std::string& title = "Korvana") {
    std::vector<Found> out;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        // _NET_WM_NAME carries the UTF-8 title; WM_NAME may hold it as compound text.
        std::string utf8;
        {
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                                   XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after, &data) == Success &&
                data) {
                utf8.assign(reinterpret_cast<char*>(data), n);
                XFree(data);
            }
        }
        char* name = nullptr;
        if (!utf8.empty() || (XFetchName(d, w, &name) && name)) {
            if ((utf8.empty() ? std::string(name) : utf8) == title) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(d, w, &a))
                    out.push_back({static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), a.map_state == IsViewable, w});
            }
            if (name) XFree(name);
        }
        if (depth > 2) return;
        Window root, parent, *children = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, w, &root, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) walk(children[i], depth + 1);
            if (children) XFree(children);
        }
    };
    walk(DefaultRootWindow(d), 0);
    return out;
}

TEST(korvana_start, popover_hidden_and_second_launch_exits_zero) {
    // A display of its own: on a shared one the windows of other tests carry the same title.
    ::unsetenv("DISPLAY");
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana");
    const std::string first_log = dir + "/first.log", second_log = dir + "/second.log";
    const pid_t first = spawn_korvana(first_log);
    ASSERT_GT(first, 0);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // On a display shared with other tests their windows can vanish mid-walk; Xlib's default handler
    // would end this process for that.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    std::vector<Found> found;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        found = korvana_windows(d);
        if (!found.empty() && read_all(first_log).find("[korvana] ") != std::string::npos) break;
        std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(d);
    if (found.empty()) stop(first);
    ASSERT_EQ(found.size(), 1u) << read_all(first_log);  // only the popover exists at start
    EXPECT_FALSE(found[0].viewable);
    EXPECT_EQ(found[0].width, 320u);
    EXPECT_EQ(found[0].height, 140u);

    std::this_thread::sleep_for(2s);  // let start-up finish its own log lines
    const std::string before = log_lines(first_log);
    const pid_t second = spawn_korvana(second_log);
    const auto code = wait_exit(second, 15s);
    if (!code) stop(second);
    EXPECT_TRUE(code && *code == 0) << read_all(second_log);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log_lines(first_log), before);  // the running one logs nothing
    EXPECT_EQ(::kill(first, 0), 0);
    stop(first);
}

// --- the tray menu over D-Bus ----------------------------------------------------------------

struct MenuEntry { int id = 0; std::string label; bool enabled = true; bool separator = false; };

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) g_error_free(err);
    return r;
}

// The unique bus names owned by the process `pid` (GTK's accessibility bridge has one of its own).
std::vector<std::string> bus_names_of(GDBusConnection* bus, pid_t pid) {
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    std::vector<std::string> found;
    if (!names) return found;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* p = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        if (!p) continue;
        guint32 owner = 0;
        g_variant_get(p, "(u)", &owner);
        g_variant_unref(p);
        if (static_cast<pid_t>(owner) == pid) found.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
}

// The menu object: a child node of /org/ayatana/NotificationItem (named after the indicator's id) with "Menu".
std::string menu_path(GDBusConnection* bus, const std::string& dest) {
    const std::string base = "/org/ayatana/NotificationItem";
    GVariant* xml = call(bus, dest, base, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!xml) return "";
    const char* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
    std::string path;
    if (info && info->nodes && info->nodes[0]) path = base + "/" + info->nodes[0]->path + "/Menu";
    if (info) g_dbus_node_info_unref(info);
    g_variant_unref(xml);
    return path;
}

std::vector<MenuEntry> menu_layout(GDBusConnection* bus, const std::string& dest, const std::string& path) {
    std::vector<MenuEntry> out;
    GVariant* r = call(bus, dest, path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get_child(child, 0, "i", &e.id);
        props = g_variant_get_child_value(child, 1);
        const char* s = nullptr;
        gboolean b = TRUE;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        if (visible) out.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

void click(GDBusConnection* bus, const std::string& dest, const std::string& path, int id) {
    GVariant* r = call(bus, dest, path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
}

int id_of(const std::vector<MenuEntry>& menu, const std::string& label) {
    for (const auto& e : menu)
        if (e.label == label) return e.id;
    return -1;
}

template <typename F> bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Resident memory of the process and of its WebKit children, in KiB.
long rss_kib(pid_t pid) {
    long total = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        long ppid = -1, rss = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("PPid:")) ppid = std::stol(line.substr(5));
            if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
        }
        if (std::stol(name) == pid || ppid == pid) total += rss;
    }
    return total;
}

void close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

TEST(korvana_start, tray_menu_over_dbus_opens_feedback_and_the_dashboard_and_quits) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    ::unsetenv("DISPLAY");
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana-tray");
    const auto record = korvana::testing_support::install_recording_browser(dir + "/data", dir + "/config");
    const std::string log = dir + "/korvana.log";
    const pid_t pid = spawn_korvana(log);
    ASSERT_GT(pid, 0);

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    std::string dest, path;
    std::vector<MenuEntry> menu;
    eventually([&] {
        if (path.empty())
            for (const auto& name : bus_names_of(bus, pid))
                if (auto p = menu_path(bus, name); !p.empty()) {
                    dest = name;
                    path = p;
                    break;
                }
        if (!path.empty()) menu = menu_layout(bus, dest, path);
        return menu.size() >= 8;
    }, 60s);
    if (menu.empty()) stop(pid);
    ASSERT_EQ(menu.size(), 8u) << read_all(log);
    const std::pair<std::string, bool> expected[] = {
        {"Korvana v0.6.4", false}, {"Open", true}, {"Manage actions\u2026", true}, {"Send feedback\u2026", true},
        {"Settings\u2026", true}, {"Check for updates\u2026", true}, {"", true}, {"Quit Korvana", true},
    };
    for (std::size_t i = 0; i < menu.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(menu[i].label, expected[i].first);
        EXPECT_EQ(menu[i].enabled, expected[i].second);
        EXPECT_EQ(menu[i].separator, i == 6);
    }

    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const std::string title = "Korvana \u2014 send feedback";
    auto mapped = [&] {
        std::vector<Found> out;
        for (const auto& f : korvana_windows(d, title))
            if (f.viewable) out.push_back(f);
        return out;
    };
    const int feedback = id_of(menu, "Send feedback\u2026");
    click(bus, dest, path, feedback);
    const bool shown = eventually([&] { return mapped().size() == 1; });
    ASSERT_TRUE(shown) << dest << " " << path << " " << feedback << read_all(log);
    EXPECT_EQ(mapped()[0].width, 460u);
    EXPECT_EQ(mapped()[0].height, 430u);
    click(bus, dest, path, feedback);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(korvana_windows(d, title).size(), 1u);  // shown again, not built again

    // Memory across opening and closing the window; reported, not asserted.
    const auto close_all = [&] {
        for (const auto& f : korvana_windows(d, title)) close_window(d, f.id);
        return eventually([&] { return korvana_windows(d, title).empty(); });
    };
    ASSERT_TRUE(close_all());
    std::this_thread::sleep_for(1s);
    const long after_first = rss_kib(pid);
    for (int i = 0; i < 19; ++i) {
        click(bus, dest, path, feedback);
        ASSERT_TRUE(eventually([&] { return mapped().size() == 1; }));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(close_all());
    }
    std::this_thread::sleep_for(1s);
    const long after_twenty = rss_kib(pid);
    std::printf("resident memory with web processes: after 1 open/close %ld KiB, after 20 %ld KiB, growth %ld KiB\n",
                after_first, after_twenty, after_twenty - after_first);

    click(bus, dest, path, id_of(menu, "Manage actions\u2026"));
    EXPECT_TRUE(eventually([&] { return !read_all(record.string()).empty(); })) << read_all(log);
    EXPECT_EQ(read_all(record.string()), std::string(korvana::build::web_origin) + "/dashboard#installed\n");

    click(bus, dest, path, id_of(menu, "Quit Korvana"));
    const auto code = wait_exit(pid, 30s);
    if (!code) stop(pid);
    EXPECT_EQ(code, std::optional<int>{0}) << read_all(log);
    XCloseDisplay(d);
    g_object_unref(bus);
}

}  // namespace
