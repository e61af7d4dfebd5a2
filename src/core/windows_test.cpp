/*
 * These tests drive the burst overlay and the feedback and diagnostics windows against a headless
 * shell, with no real display, and check the windows, events and log lines it records. The first
 * group covers pure helpers: colour checking, converting a screen point to a monitor's logical
 * pixels, and the script text handed to the page. The rest go through a running application, where
 * spawned threads are only collected and main-loop work waits in a queue. A test therefore decides
 * when a timer body or queued task runs, and must drain the queue before it can see a deferred
 * build or close.
 */
#include "core/windows.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/test_app.h"
#include "platform/fake/fake_clock.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;
using testing_support::TestApp;

// Builds a monitor from its physical position and size. The work area is set equal to the whole
// monitor, so no panel strip is modelled.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale) {
    shell::Monitor m;
    m.name = "m";
    m.position = {x, y};
    m.size = {w, h};
    m.work_area = {m.position, m.size};
    m.scale_factor = scale;
    return m;
}

// The digit count is tested on both sides of its limits: 2 and 9 digits fall back, 3 and 8 pass,
// and letter case is kept. A quote matters most, because the colour is placed between quotes in a
// script and would end the string there.
TEST(burst, colours) {
    struct Case { const char* value; const char* expected; };
    const Case cases[] = {
        {"#abc", "#abc"},           {"#12345678", "#12345678"}, {"#AbCdEf", "#AbCdEf"},
        {"red", "#7c5cff"},         {"#12", "#7c5cff"},         {"#123456789", "#7c5cff"},
        {"#1234567890", "#7c5cff"}, {"#ggg", "#7c5cff"},        {"", "#7c5cff"},
        {"#", "#7c5cff"},           {"abcd", "#7c5cff"},        {"#abc\"", "#7c5cff"},
        {"#ab\"};alert(1);//", "#7c5cff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_burst_color(c.value, "#7c5cff"), c.expected);
    }
    // A second fallback shows that the caller's value is returned, not a built-in one.
    EXPECT_EQ(parse_burst_color("blue", "#9a9aa6"), "#9a9aa6");
}

TEST(burst, origins) {
    struct Case { const char* name; shell::Monitor m; double cx, cy; BurstOrigin expected; };
    // The monitor's corner is subtracted before dividing by the scale: (2400 - 1920) / 1.5 = 320
    // and 300 / 1.5 = 200. Rounding comes after the division, so 5 at scale 2 gives 2.5 and then
    // 3. A point left of the monitor stays negative: 100 - 1920 = -1820.
    const Case cases[] = {
        {"second monitor at 1.5", monitor(1920, 0, 2880, 1620, 1.5), 2400, 300, {320, 200}},
        {"halves away from zero", monitor(0, 0, 100, 100, 1), 2.5, -2.5, {3, -3}},
        {"half after scaling", monitor(0, 0, 100, 100, 2), 5, -5, {3, -3}},
        {"below the half", monitor(0, 0, 100, 100, 1), 2.49, -2.49, {2, -2}},
        {"left of the monitor", monitor(1920, 0, 1920, 1080, 1), 100, 50, {-1820, 50}},
        {"1e300 is clamped", monitor(0, 0, 100, 100, 1), 1e300, -1e300, {2147483647, -2147483648LL}},
        {"scale zero counts as one", monitor(10, 10, 100, 100, 0), 20, 30, {10, 20}},
        {"negative scale counts as one", monitor(0, 0, 100, 100, -2), 20, 30, {20, 30}},
        {"NaN scale counts as one", monitor(0, 0, 100, 100, std::nan("")), 20, 30, {20, 30}},
        {"infinite scale counts as one", monitor(0, 0, 100, 100, HUGE_VAL), 20, 30, {20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(burst_origin(c.m, c.cx, c.cy), c.expected);
    }
}

TEST(burst, script_bytes) {
    EXPECT_EQ(burst_init_script({640, -12}, "#7c5cff", "#9a9aa6"),
              R"(window.__BURST__={x:640,y:-12,c1:"#7c5cff",c2:"#9a9aa6"};)");
    EXPECT_EQ(burst_init_script({0, 2147483647}, "#abc", "#12345678"),
              R"(window.__BURST__={x:0,y:2147483647,c1:"#abc",c2:"#12345678"};)");
}

// The application on two monitors, with a recording spawn and a clock that moves only when slept on.
struct BurstApp {
    TestApp t;
    platform::FakeClock clock;
    std::vector<std::function<void()>> spawned;
    // The default is a scale 1 monitor with a scale 1.5 one to its right, so a test picks the
    // scale through the x it passes. The options point into `t`, which therefore has to outlive
    // the shell's use of them.
    explicit BurstApp(std::vector<shell::Monitor> monitors = {monitor(0, 0, 1920, 1080, 1),
                                                              monitor(1920, 0, 2880, 1620, 1.5)}) {
        shell::HeadlessShell::Options o;
        o.autostart = &t.autostart;
        o.tasks = &t.tasks;
        o.data_dir = t.data_dir;
        o.log_dir = t.log_dir;
        o.monitors = std::move(monitors);
        EXPECT_TRUE(t.start_with(std::move(o)));
    }
    // The spawn function stores the thread body without running it, so a backstop fires only when
    // a test calls it. It captures `this`, so the fixture must stay where it is while the deps are
    // in use.
    BurstDeps deps() {
        return BurstDeps{clock, [this](std::function<void()> f) { spawned.push_back(std::move(f)); }, t.ctx->log_ring};
    }
    // The default second colour is invalid on purpose, so the fallback #9a9aa6 shows up in the
    // script.
    void run(double cx, double cy, std::string c1 = "#abc", std::string c2 = "nope") {
        burst(*t.shell, deps(), cx, cy, c1, c2);
    }
    // Counts over everything emitted since the start, so the result is cumulative across bursts
    // within one test.
    int done_events() const {
        int n = 0;
        for (const auto& e : t.shell->emitted())
            if (e.event == "korvana-burst-done") {
                EXPECT_FALSE(e.target.has_value());  // to every window
                EXPECT_TRUE(e.payload.is_null());
                ++n;
            }
        return n;
    }
    bool logged(const std::string& line) const {
        auto logs = t.log_messages();
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

TEST(burst, covers_the_monitor_under_the_point_click_through_and_unfocused) {
    BurstApp b;
    b.run(2400, 300);
    auto w = b.t.shell->window("burst");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, "burst.html");
    EXPECT_EQ(w->spec.title, "Korvana");
    EXPECT_EQ(w->spec.init_script, R"(window.__BURST__={x:320,y:200,c1:"#abc",c2:"#9a9aa6"};)");
    // The window's rectangle stays in physical pixels, while the origin in the script above is in
    // the monitor's logical pixels.
    EXPECT_EQ(w->rect, (shell::Rect{{1920, 0}, {2880, 1620}}));
    EXPECT_TRUE(w->spec.popup);
    EXPECT_TRUE(w->spec.transparent);
    EXPECT_FALSE(w->spec.decorations);
    EXPECT_FALSE(w->spec.focus);
    EXPECT_FALSE(w->focused);
    EXPECT_TRUE(w->ignore_cursor);
    EXPECT_TRUE(w->visible);
    // The overlay is up and its backstop is waiting, but nothing has ended yet, so no done event
    // is expected.
    EXPECT_EQ(b.spawned.size(), 1u);
    EXPECT_EQ(b.done_events(), 0);

    // Outside every monitor: the primary one, origin off its edge.
    b.run(-500, 5000);
    w = b.t.shell->window("burst");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->rect, (shell::Rect{{0, 0}, {1920, 1080}}));
    EXPECT_EQ(w->spec.init_script, R"(window.__BURST__={x:-500,y:5000,c1:"#abc",c2:"#9a9aa6"};)");
    EXPECT_EQ(b.t.shell->builds("burst"), 2);  // the second replaced the first
    // Replacing a burst is silent: the first window goes away without a done event.
    EXPECT_EQ(b.done_events(), 0);
}

TEST(burst, every_early_end_says_done_and_leaves_no_window) {
    {
        SCOPED_TRACE("no monitor");
        // An explicitly empty monitor list, in place of the default two.
        BurstApp b{{}};
        b.run(10, 10);
        EXPECT_EQ(b.t.shell->builds("burst"), 0);
        EXPECT_EQ(b.done_events(), 1);
    }
    {
        SCOPED_TRACE("no compositor");
        BurstApp b;
        b.t.shell->set_composited(false);
        b.run(10, 10);
        EXPECT_EQ(b.t.shell->builds("burst"), 0);
        EXPECT_EQ(b.done_events(), 1);
        EXPECT_TRUE(b.logged("burst: no click-through (no compositing manager); skipping"));
        EXPECT_TRUE(b.spawned.empty());
    }
    {
        SCOPED_TRACE("build fails");
        BurstApp b;
        b.t.shell->fail_next_build("burst", Error{ErrorCode::internal, "no visual"});
        b.run(10, 10);
        EXPECT_FALSE(b.t.shell->window_exists("burst"));
        EXPECT_EQ(b.done_events(), 1);
        EXPECT_TRUE(b.logged("burst: window failed (no visual)"));
        EXPECT_TRUE(b.spawned.empty());
    }
    {
        SCOPED_TRACE("click-through fails");
        BurstApp b;
        b.t.shell->fail_click_through(Error{ErrorCode::unavailable, "the display has no SHAPE extension"});
        b.run(10, 10);
        // Unlike the cases above, the window was built before click-through failed, so it has to
        // be closed again; left open, it would cover the monitor and take the clicks.
        EXPECT_EQ(b.t.shell->builds("burst"), 1);
        EXPECT_FALSE(b.t.shell->window_exists("burst"));
        EXPECT_EQ(b.done_events(), 1);
        EXPECT_TRUE(b.logged("burst: no click-through (the display has no SHAPE extension); skipping"));
        EXPECT_TRUE(b.spawned.empty());
    }
}

TEST(burst, the_backstop_closes_after_2200_ms_and_each_burst_ends_twice) {
    BurstApp b;
    b.run(100, 100);
    ASSERT_EQ(b.spawned.size(), 1u);
    // The page asks to close after its animation.
    auto call = b.t.shell->invoke("close_burst", nlohmann::json::object(), "burst");
    ASSERT_TRUE(call->answer && call->answer->ok);
    EXPECT_TRUE(b.t.shell->window_exists("burst"));  // closed after the answer, on the main loop
    EXPECT_EQ(b.t.shell->run_main_queue(), 1);
    EXPECT_FALSE(b.t.shell->window_exists("burst"));
    EXPECT_EQ(b.done_events(), 1);

    const auto before = b.clock.now();
    // The timer body runs on a real thread, as it would in use, but sleeps on the fake clock, so
    // the join returns without a real 2.2 s wait.
    std::thread timer{b.spawned[0]};
    timer.join();
    EXPECT_EQ(b.clock.now() - before, 2200ms);
    EXPECT_EQ(b.done_events(), 1);  // the close waits for the main loop
    EXPECT_EQ(b.t.shell->run_main_queue(), 1);
    // The window was already gone, yet the timer's close still announces the end, so listeners
    // must tolerate a repeated done event.
    EXPECT_EQ(b.done_events(), 2);
}

// A timer is not tied to the burst that started it: it closes whatever burst window exists when it
// fires. Only that one close is announced, since the replacement itself emitted nothing.
TEST(burst, an_earlier_timer_closes_a_later_burst) {
    BurstApp b;
    b.run(100, 100);
    b.run(200, 200);
    ASSERT_EQ(b.spawned.size(), 2u);
    b.spawned[0]();
    b.t.shell->run_main_queue();
    EXPECT_FALSE(b.t.shell->window_exists("burst"));
    EXPECT_EQ(b.done_events(), 1);
}

TEST(page_windows, feedback_twice_builds_once_then_shows_and_focuses) {
    TestApp t;
    ASSERT_TRUE(t.start());
    open_feedback_window(*t.shell);
    open_feedback_window(*t.shell);  // both find it missing
    // Building is deferred to the main loop, so both calls have queued work and no window exists
    // yet. The second queued task must look again when it runs, or the window would be built
    // twice.
    EXPECT_EQ(t.shell->builds("feedback"), 0);
    t.shell->run_main_queue();
    EXPECT_EQ(t.shell->builds("feedback"), 1);
    auto w = t.shell->window("feedback");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, "feedback.html");
    EXPECT_EQ(w->spec.title, "Korvana \u2014 send feedback");
    EXPECT_EQ(w->rect.size, (shell::Size{460, 430}));
    EXPECT_TRUE(w->spec.decorations);
    EXPECT_TRUE(w->visible);
    EXPECT_TRUE(w->focused);

    // An existing window is shown and focused at once.
    ASSERT_TRUE(t.shell->hide("feedback"));
    open_feedback_window(*t.shell);
    EXPECT_TRUE(t.shell->window("feedback")->visible);
    EXPECT_TRUE(t.shell->window("feedback")->focused);
    // Nothing was queued: with the window present, showing and focusing happen inside the call.
    EXPECT_EQ(t.shell->run_main_queue(), 0);

    // One the user closed is built anew.
    ASSERT_TRUE(t.shell->close("feedback"));
    open_feedback_window(*t.shell);
    t.shell->run_main_queue();
    EXPECT_EQ(t.shell->builds("feedback"), 2);
}

TEST(page_windows, diagnostics_window_and_a_failed_build) {
    TestApp t;
    ASSERT_TRUE(t.start());
    t.shell->fail_next_build("diagnostics", Error{ErrorCode::internal, "no view"});
    // Taken as a baseline, since starting the application may already have logged lines.
    const auto logs = t.log_messages().size();
    open_diagnostics_window(*t.shell);
    t.shell->run_main_queue();
    EXPECT_FALSE(t.shell->window_exists("diagnostics"));
    EXPECT_EQ(t.log_messages().size(), logs);  // not reported
    // The injected failure applied to one build only, and a failed attempt leaves nothing behind
    // that blocks the next one.
    open_diagnostics_window(*t.shell);
    t.shell->run_main_queue();
    auto w = t.shell->window("diagnostics");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, "diag.html");
    EXPECT_EQ(w->spec.title, "Korvana diagnostics");
    EXPECT_EQ(w->rect.size, (shell::Size{580, 460}));
    EXPECT_TRUE(w->focused);
}

}  // namespace
}  // namespace korvana
