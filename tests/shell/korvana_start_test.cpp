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

// The top-level windows named "Korvana" with their size and whether they are mapped.
struct Found { unsigned width = 0, height = 0; bool viewable = false; };
std::vector<Found> korvana_windows(Display* d) {
    std::vector<Found> out;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
        char* name = nullptr;
        if (XFetchName(d, w, &name) && name) {
            if (std::string(name) == "Korvana") {
                XWindowAttributes a{};
                if (XGetWindowAttributes(d, w, &a))
                    out.push_back({static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), a.map_state == IsViewable});
            }
            XFree(name);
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

}  // namespace
