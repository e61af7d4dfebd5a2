// Korvana itself under X: it starts with its popover hidden, and a second launch exits 0 while
// the running instance logs nothing. Started with a piece of the desktop missing, it runs on and
// says what is missing.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "tests/shell/test_support.h"
#include "tests/shell/tray_driver.h"
#include "tests/support/recording_browser.h"

#include <gio/gio.h>

#include "build_info.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::MenuEntry;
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

    // Start-up's own lines first, however late a busy machine brings them: the hooks are installed on a
    // thread of their own, and the log then stays the same for two seconds.
    std::string before;
    {
        const auto end = std::chrono::steady_clock::now() + 60s;
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            const std::string now = log_lines(first_log);
            if (now != before) {
                before = now;
                quiet_since = std::chrono::steady_clock::now();
            } else if (now.find("hotkey: low-level hooks installed") != std::string::npos &&
                       std::chrono::steady_clock::now() - quiet_since >= 2s) {
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    if (before.find("hotkey: low-level hooks installed") == std::string::npos) stop(first);
    ASSERT_NE(before.find("hotkey: low-level hooks installed"), std::string::npos) << read_all(first_log);
    const pid_t second = spawn_korvana(second_log);
    const auto code = wait_exit(second, 15s);
    if (!code) stop(second);
    EXPECT_TRUE(code && *code == 0) << read_all(second_log);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log_lines(first_log), before);  // the running one logs nothing
    EXPECT_EQ(::kill(first, 0), 0);

    // A hand-over it cannot read is dropped, and said.
    const std::string sock = dir + "/run/" KORVANA_APP_ID "/instance.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << sock;
    ASSERT_EQ(::send(fd, "{nope", 5, MSG_NOSIGNAL), 5);
    ::close(fd);
    const std::string dropped = "shell: dropped a hand-over from a second launch (malformed)";
    for (int i = 0; i < 300 && log_lines(first_log).find(dropped) == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(log_lines(first_log).find(dropped), std::string::npos) << read_all(first_log);

    // The data directory and the web view's store in it are private.
    for (const char* sub : {"", "/webdata"}) {
        SCOPED_TRACE(sub);
        struct stat st{};
        ASSERT_EQ(::stat((dir + "/data/" KORVANA_APP_ID + sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    stop(first);
}

// A session bus of its own with no service it could start: no Secret Service, no tray host.
struct BareBus {
    pid_t pid = -1;
    std::string address;
    explicit BareBus(const std::string& dir) {
        const std::string conf = dir + "/bare-bus.conf";
        std::ofstream(conf) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)" << dir << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>)";
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", ("--config-file=" + conf).c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(fds[0]);
    }
    ~BareBus() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Korvana with some variables changed (an empty value unsets it), its output in `log_path`.
pid_t spawn_with(const std::map<std::string, std::string>& env, const std::string& log_path) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v.empty()) ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execl(KORVANA_EXE, KORVANA_EXE, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(korvana_start, a_missing_piece_of_the_desktop_is_said_and_korvana_runs_on) {
    ::unsetenv("DISPLAY");
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana-missing");
    std::ofstream(dir + "/a-file") << "x";
    BareBus bare(dir);
    ASSERT_FALSE(bare.address.empty()) << "dbus-daemon did not start";
    const std::string log_file = dir + "/state/" KORVANA_APP_ID "/logs/korvana.log";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> lines;  // each once, on standard error (and in the log when there is one)
    };
    const Case cases[] = {
        {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus-here"}},
         {"dbus: no session bus ("}},
        {"a bus without Secret Service or tray host", {{"DBUS_SESSION_BUS_ADDRESS", bare.address}},
         {"keyring: no Secret Service ("}},
        {"an unwritable data directory", {{"XDG_DATA_HOME", dir + "/a-file/data"}, {"DBUS_SESSION_BUS_ADDRESS", bare.address}},
         {"storage: data directory " + dir + "/a-file/data/" KORVANA_APP_ID " is not writable (",
          "; the device id is not kept"}},
        {"an unwritable log directory", {{"XDG_STATE_HOME", dir + "/a-file/state"}, {"DBUS_SESSION_BUS_ADDRESS", bare.address}},
         {"log: no log file in " + dir + "/a-file/state/" KORVANA_APP_ID "/logs (", "; lines go to standard error only"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir + "/state");
        std::filesystem::remove_all(dir + "/data");
        const std::string out = dir + "/case-" + std::to_string(++n) + ".out";
        const pid_t pid = spawn_with(c.env, out);
        ASSERT_GT(pid, 0);
        auto all_there = [&] {
            const std::string text = log_lines(out);
            for (const auto& l : c.lines)
                if (text.find(l) == std::string::npos) return false;
            return true;
        };
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!all_there() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(1s);  // a repeat would show by now
        const bool running = !wait_exit(pid, 200ms);
        if (running) stop(pid);
        EXPECT_TRUE(running) << "Korvana ended: " << read_all(out);
        const std::string text = log_lines(out), file = read_all(log_file);
        for (const auto& l : c.lines) {
            EXPECT_EQ(count_of(text, l), 1u) << l << "\n" << read_all(out);
            if (std::filesystem::exists(log_file)) {
                EXPECT_EQ(count_of(file, l), 1u) << l << "\n" << file;
            }
        }
    }
}

template <typename F> bool eventually(F done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Resident memory of the process and of its WebKit children, in KiB; `children` counts those.
long rss_kib(pid_t pid, int* children = nullptr) {
    long total = 0;
    if (children) *children = 0;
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
        if (children && ppid == pid) ++*children;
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
    std::vector<MenuEntry> menu;
    const auto tray = korvana::shell::testing::find_tray(bus, pid, 8, 60s, &menu);
    if (!tray) stop(pid);
    ASSERT_TRUE(tray) << read_all(log);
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
    tray->click(feedback);
    const bool shown = eventually([&] { return mapped().size() == 1; });
    ASSERT_TRUE(shown) << tray->dest << " " << tray->menu() << " " << feedback << read_all(log);
    EXPECT_EQ(mapped()[0].width, 460u);
    EXPECT_EQ(mapped()[0].height, 430u);
    tray->click(feedback);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(korvana_windows(d, title).size(), 1u);  // shown again, not built again

    // Memory across opening and closing the window; reported, not asserted.
    const auto close_all = [&] {
        for (const auto& f : korvana_windows(d, title)) close_window(d, f.id);
        return eventually([&] { return korvana_windows(d, title).empty(); });
    };
    ASSERT_TRUE(close_all());
    std::this_thread::sleep_for(1s);
    int children_after_first = 0;
    const long after_first = rss_kib(pid, &children_after_first);
    for (int i = 0; i < 19; ++i) {
        tray->click(feedback);
        ASSERT_TRUE(eventually([&] { return mapped().size() == 1; }));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(close_all());
    }
    // The web processes of the last closed windows take a while to end on a busy machine: measure
    // once as many remain as after the first window.
    eventually([&] {
        int now = 0;
        (void)rss_kib(pid, &now);
        return now <= children_after_first;
    }, 30s);
    std::this_thread::sleep_for(1s);
    const long after_twenty = rss_kib(pid);
    std::printf("resident memory with web processes: after 1 open/close %ld KiB, after 20 %ld KiB, growth %ld KiB\n",
                after_first, after_twenty, after_twenty - after_first);

    tray->click(id_of(menu, "Manage actions\u2026"));
    EXPECT_TRUE(eventually([&] { return !read_all(record.string()).empty(); })) << read_all(log);
    EXPECT_EQ(read_all(record.string()), std::string(korvana::build::web_origin) + "/dashboard#installed\n");

    // WebKit drops the script context behind the pages' replies once it has been idle for ten to twenty
    // seconds; that release has to happen while Korvana runs, not only on a slow machine.
    std::this_thread::sleep_for(25s);
    ASSERT_EQ(wait_exit(pid, 100ms), std::nullopt) << "Korvana ended while idle\n" << read_all(log);

    tray->click(id_of(menu, "Quit Korvana"));
    const auto code = wait_exit(pid, 30s);
    if (!code) stop(pid);
    EXPECT_EQ(code, std::optional<int>{0}) << read_all(log);
    XCloseDisplay(d);
    g_object_unref(bus);
}

}  // namespace
