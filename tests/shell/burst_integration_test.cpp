// The burst overlay on the GTK shell under its own X server: skipped without a compositor; with
// xcompmgr it covers the monitor, lets a click through to the window below, shows the desktop (not
// black) and is gone after the page's close or the 2.2 s backstop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "core/base/log.h"
#include "core/windows.h"
#include "platform/clock.h"
#include "platform/tasks.h"
#include "shell/gtk/gtk_shell.h"
#include "tests/shell/test_support.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace korvana {
namespace {

using namespace std::chrono_literals;

using shell::testing::pump_until;

pid_t start_child(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Stands in for the clock of the burst's backstop: its sleeps last until the test ends them, so the
// overlay stays up for as long as a step needs, however slowly its page loads on a busy machine.
class HeldClock final : public platform::Clock {
public:
    Steady now() const override { return std::chrono::steady_clock::now(); }
    System system_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds) override {
        std::unique_lock lock{m_mutex};
        m_changed.wait(lock, [&] { return m_released; });
    }
    void release() {
        std::lock_guard lock{m_mutex};
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

TEST(burst_gtk, skipped_without_compositor_then_click_through_over_the_desktop) {
    ::unsetenv("DISPLAY");  // a server of its own: the compositor must not touch other tests' windows
    shell::testing::ensure_display();
    const std::string dir = shell::testing::use_private_environment("burst");
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    static std::atomic<bool> allow_page_close{false};
    static std::atomic<int> page_closes{0};
    static std::atomic<int> page_logs{0};
    static shell::GtkShell* shell_ptr = nullptr;
    static const shell::ShellContext ctx = shell::testing::test_context();
    shell::AppSpec spec;
    spec.invoke_handler = [](shell::Invoke& call) {
        if (call.command == "close_burst") {
            ++page_closes;
            if (allow_page_close) shell_ptr->run_on_main([] { close_burst_window(*shell_ptr); });
            call.resolver.resolve(nullptr);
            return true;
        }
        if (call.command == "log") {
            ++page_logs;
            call.resolver.resolve(nullptr);
            return true;
        }
        return false;
    };
    shell::GtkShell app(ctx, std::move(spec));
    shell_ptr = &app;
    ASSERT_TRUE(app.start());
    auto ring = new_log_ring();
    BurstDeps deps{platform::system_clock(), platform::spawn_detached, ring};

    // No compositor: nothing is built.
    ASSERT_FALSE(app.supports_transparency());
    burst(app, deps, 640, 400, "#ff0000", "#00ff00");
    EXPECT_FALSE(app.window_exists("burst"));
    auto lines = log_snapshot(ring);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("burst: no click-through (no compositing manager); skipping"));

    // A plain window below, white, that counts the clicks it gets.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int screen = DefaultScreen(d);
    Window below = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, 1280, 800, 0, BlackPixel(d, screen),
                                       WhitePixel(d, screen));
    XSelectInput(d, below, ButtonPressMask | ExposureMask);
    XMapWindow(d, below);
    XSync(d, False);

    const pid_t compositor = start_child({"xcompmgr", "-n"});
    ASSERT_TRUE(pump_until([&] { return app.supports_transparency(); })) << "xcompmgr did not start";

    // The backstop on the real clock, the page's close ignored: it covers the monitor, then ends.
    auto started = std::chrono::steady_clock::now();
    burst(app, deps, 640, 400, "#ff0000", "#00ff00");
    ASSERT_TRUE(app.window_exists("burst"));
    auto rect = app.outer_rect("burst");
    ASSERT_TRUE(rect);
    EXPECT_EQ(*rect, (shell::Rect{{0, 0}, {1280, 800}}));
    ASSERT_TRUE(pump_until([&] { return !app.window_exists("burst"); }, 30s));
    const long long backstop = ms_since(started);
    EXPECT_GE(backstop, 2100);
    std::printf("burst closed by the backstop after %lld ms\n", backstop);

    // Held up: once its page runs and it is mapped, a click at the centre lands on the window below.
    static HeldClock held;
    BurstDeps held_deps{held, platform::spawn_detached, ring};
    const int logs_before = page_logs;
    burst(app, held_deps, 640, 400, "#ff0000", "#00ff00");
    ASSERT_TRUE(pump_until([&] { return page_logs.load() > logs_before; }, 60s)) << "the test page never ran";
    const auto overlay = static_cast<Window>(app.native_handle("burst"));
    ASSERT_NE(overlay, 0u);
    ASSERT_TRUE(pump_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(d, overlay, &a) && a.map_state == IsViewable;
    })) << "the overlay was never mapped";
    (void)std::system("xdotool mousemove 640 400 click 1");
    bool clicked = false;
    const auto click_end = std::chrono::steady_clock::now() + 10s;
    while (!clicked && std::chrono::steady_clock::now() < click_end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ButtonPress && e.xbutton.window == below) clicked = true;
        }
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(clicked);
    ASSERT_TRUE(app.window_exists("burst"));
    // A screenshot once the overlay has painted its page (the word "burst", dark, at the top left): the
    // rest of the monitor is the white desktop window through it, not a black overlay.
    const std::string shot = std::string(KORVANA_TEST_OUTPUT_DIR) + "/burst-over-desktop.png";
    const auto darkest = [&](const std::string& region) {
        FILE* px = ::popen(("convert " + shot + " -crop " + region + " -colorspace gray -format '%[fx:minima]' info:-").c_str(), "r");
        char buf[64] = {};
        if (px) {
            if (!std::fgets(buf, sizeof buf, px)) buf[0] = 0;
            ::pclose(px);
        }
        return buf[0] ? std::atof(buf) : -1.0;
    };
    const bool painted = pump_until([&] {
        return std::system(("import -window root " + shot + " 2>/dev/null").c_str()) == 0 &&
               darkest("200x40+0+0") >= 0 && darkest("200x40+0+0") < 0.5;
    }, 30s);
    EXPECT_TRUE(painted) << "the overlay's page never showed in " << shot;
    EXPECT_EQ(darkest("1280x700+0+100"), 1.0) << "not the white desktop below the page's text in " << shot;
    ASSERT_TRUE(app.window_exists("burst"));
    started = std::chrono::steady_clock::now();
    held.release();
    ASSERT_TRUE(pump_until([&] { return !app.window_exists("burst"); }, 15s));
    std::printf("burst closed %lld ms after its backstop woke\n", ms_since(started));

    // The page's own close ends it, the backstop held off.
    static HeldClock never;
    BurstDeps page_deps{never, platform::spawn_detached, ring};
    allow_page_close = true;
    const int closes_before = page_closes;
    started = std::chrono::steady_clock::now();
    burst(app, page_deps, 640, 400, "#ff0000", "#00ff00");
    ASSERT_TRUE(app.window_exists("burst"));
    ASSERT_TRUE(pump_until([&] { return !app.window_exists("burst"); }, 60s));
    EXPECT_GT(page_closes.load(), closes_before);
    std::printf("burst closed by the page after %lld ms\n", ms_since(started));
    never.release();
    (void)pump_until([] { return false; }, 1s);  // the held backstop closes nothing

    XDestroyWindow(d, below);
    XCloseDisplay(d);
    stop_child(compositor);
}

// Without SHAPE nothing can make the overlay let clicks through: it is built, refused and gone before
// it is shown, and the log says why. Runs again in a child that has the shim preloaded.
TEST(burst_gtk, no_click_through_without_shape_builds_nothing_to_see) {
    if (!std::getenv("KORVANA_NO_SHAPE_CHILD")) {
        const std::string out = std::string(KORVANA_TEST_OUTPUT_DIR) + "/burst-no-shape.log";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("KORVANA_NO_SHAPE_CHILD", "1", 1);
            ::setenv("LD_PRELOAD", KORVANA_NO_SHAPE_SHIM, 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:verify_asan_link_order=0", 1);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            ::execl("/proc/self/exe", "burst_integration_test",
                    "--gtest_filter=burst_gtk.no_click_through_without_shape_builds_nothing_to_see",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        const auto code = shell::testing::wait_exit(pid, 120s);
        if (!code) ::kill(pid, SIGKILL);
        EXPECT_EQ(code, std::optional<int>{0}) << shell::testing::read_all(out);
        return;
    }
    ::unsetenv("LD_PRELOAD");  // loaded here already; the compositor keeps the server's own view
    ::unsetenv("DISPLAY");
    shell::testing::ensure_display();
    shell::testing::use_private_environment("burst-no-shape");
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_FALSE(gdk_display_supports_shapes(display)) << "the shim is not in effect";
    ASSERT_FALSE(gdk_display_supports_input_shapes(display));

    static const shell::ShellContext ctx = shell::testing::test_context();
    shell::GtkShell app(ctx, shell::AppSpec{});
    ASSERT_TRUE(app.start());
    auto ring = new_log_ring();
    BurstDeps deps{platform::system_clock(), platform::spawn_detached, ring};
    const pid_t compositor = start_child({"xcompmgr", "-n"});
    ASSERT_TRUE(pump_until([&] { return app.supports_transparency(); })) << "xcompmgr did not start";

    burst(app, deps, 640, 400, "#ff0000", "#00ff00");
    EXPECT_FALSE(app.window_exists("burst"));
    const auto lines = log_snapshot(ring);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("burst: no click-through (the display has no SHAPE extension); skipping")) << lines[0];

    // Nothing of ours was ever mapped over the desktop.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    int mapped_overlays = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
                a.width == 1280 && a.height == 800)
                ++mapped_overlays;
        }
        if (children) XFree(children);
    }
    EXPECT_EQ(mapped_overlays, 0);
    XCloseDisplay(d);
    stop_child(compositor);
}

}  // namespace
}  // namespace korvana
