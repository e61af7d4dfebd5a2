/*
 * Checks when the popover hides and where the focus goes afterwards, with a recording shell and a
 * fake desktop in place of the real ones. The Escape and click tests set up flags, window state
 * and cursor, call one hide path and then compare the open flag, the recorded shell calls and the
 * event sent to the page. The focus tests look at which window the desktop was asked to focus, or
 * whether the focus was given back to the pointer. Threads that dismiss would start are caught by
 * a spawner of the test's own, so that nothing runs at an unknown moment.
 */
#include "hotkey/hide_paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "hotkey/testing/recording_shell.h"
#include "platform/fake/fake_desktop.h"

#if defined(__SANITIZE_ADDRESS__)
// A closure that writes into a frame its caller has left must be reported, not go unnoticed.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
#endif

namespace korvana {
namespace {

using namespace std::chrono_literals;

using namespace platform;

// Both paths end in hide_popover, which gives up during a sign-in; before that, each has its own
// reasons to keep the window. A focus or rectangle that cannot be read is no such reason, so these
// cases hide, while a missing cursor position keeps the popover open.
TEST(hide_paths, escape_and_click_cases) {
    enum class Path { escape, click };
    // The defaults describe an open, unfocused popover with the cursor outside it and no sign-in,
    // which hides on either path. Each case names only what differs from that.
    struct Case {
        const char* name;
        Path path;
        bool open = true;
        bool auth = false;
        bool exists = true;
        Result<bool> focused = false;
        // Covers x from 100 to 400 and y from 100 to 300 with the edges included, so a click at x
        // 400 is still inside and one at 401 is outside.
        Result<shell::Rect> rect = shell::Rect{{100, 100}, {300, 200}};
        std::optional<ScreenPoint> cursor = ScreenPoint{10, 10};
        bool hidden;
    };
    auto unreadable = [] { return make_error(ErrorCode::unavailable, "gone"); };
    const Case cases[] = {
        {.name = "Escape in another application hides", .path = Path::escape, .hidden = true},
        {.name = "Escape with the popover focused: nothing", .path = Path::escape, .focused = true, .hidden = false},
        {.name = "Escape when the focus cannot be read hides", .path = Path::escape, .focused = unreadable(),
         .hidden = true},
        {.name = "Escape during a sign-in: nothing", .path = Path::escape, .auth = true, .hidden = false},
        {.name = "click outside hides", .path = Path::click, .hidden = true},
        {.name = "click on the right edge stays", .path = Path::click, .cursor = ScreenPoint{400, 150}, .hidden = false},
        {.name = "click on the bottom edge stays", .path = Path::click, .cursor = ScreenPoint{250, 300},
         .hidden = false},
        {.name = "click one pixel past the edge hides", .path = Path::click, .cursor = ScreenPoint{401, 150},
         .hidden = true},
        {.name = "click outside during a sign-in stays", .path = Path::click, .auth = true, .hidden = false},
        {.name = "click queued before a hide: nothing", .path = Path::click, .open = false, .hidden = false},
        {.name = "click without a cursor position: nothing", .path = Path::click, .cursor = std::nullopt,
         .hidden = false},
        {.name = "click when the rectangle cannot be read hides", .path = Path::click, .rect = unreadable(),
         .cursor = ScreenPoint{150, 150}, .hidden = true},
        {.name = "click with no popover window: nothing", .path = Path::click, .exists = false, .hidden = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, since the emitted events and the call log add up over the shell's
        // life.
        hotkey::testing::RecordingShell sh;
        sh.has_popover = c.exists;
        sh.popover_focused = c.focused;
        sh.popover_rect = c.rect;
        FakeDesktop desktop;
        desktop.set_cursor(c.cursor);
        std::atomic<bool> open{c.open};
        std::atomic<bool> auth{c.auth};
        PopoverFlags flags{open, auth};
        if (c.path == Path::escape)
            hide_popover_on_escape(sh, flags);
        else
            hide_popover_on_click(sh, flags, desktop);
        EXPECT_EQ(!sh.emitted().empty(), c.hidden);
        // Exactly one call, the hide. The questions about focus and rectangle do not count here,
        // and a second hide would fail the case.
        EXPECT_EQ(sh.call_log().size(), c.hidden ? 1u : 0u);
        if (c.hidden) {
            EXPECT_FALSE(open.load());
            EXPECT_EQ(sh.emitted()[0].event, "korvana-hidden");
            EXPECT_EQ(sh.emitted()[0].payload, "null");
        } else {
            // A path that does nothing must also leave the flag as it was, whether it started open
            // or closed.
            EXPECT_EQ(open.load(), c.open);
        }
    }
}

// The main thread answers after the caller gave up: the late answer must land nowhere, and the
// hide itself still happens, in order.
TEST(hide_paths, a_main_thread_that_answers_late) {
    enum class Path { escape, click };
    for (Path path : {Path::escape, Path::click}) {
        SCOPED_TRACE(path == Path::escape ? "Escape" : "click");
        hotkey::testing::RecordingShell sh;
        sh.popover_focused = true;                       // would keep it open, if asked in time
        sh.popover_rect = shell::Rect{{0, 0}, {50, 50}};  // the cursor is on it, likewise
        FakeDesktop desktop;
        desktop.set_cursor(ScreenPoint{10, 10});
        std::atomic<bool> open{true};
        std::atomic<bool> auth{false};
        // The question about focus or rectangle gets no answer in time, so on_main_value returns
        // empty and the values set above, which would keep the popover open, cannot take part in
        // the decision.
        sh.run_main_late(2500ms);
        sh.hold_main(true);
        if (path == Path::escape)
            hide_popover_on_escape(sh, {open, auth});
        else
            hide_popover_on_click(sh, {open, auth}, desktop);
        EXPECT_FALSE(open.load()) << "no answer counts as unreadable: the popover hides";
        // Now the work queued for the main thread runs, the late question as well as the hide. The
        // caller's frame is gone by then, so a closure that still wrote its answer there would
        // show up here under the address sanitizer.
        sh.hold_main(false);
        sh.drain_main();
        // The late answer must not undo the hide or cause another one.
        EXPECT_EQ(sh.call_log(), std::vector<std::string>{"hide popover"});
        ASSERT_EQ(sh.emitted().size(), 1u);
        EXPECT_EQ(sh.emitted()[0].event, "korvana-hidden");
    }
}

TEST(hide_paths, point_in_rect_does_not_wrap) {
    // The right edge is 2147483000 + 4000 = 2147487000, past the largest 32-bit value 2147483647.
    // Wrapped to 32 bits it would be negative, and the first point would count as outside.
    shell::Rect far{{2147483000, 0}, {4000, 10}};
    EXPECT_TRUE(point_in_outer_rect({2147483647, 5}, far));
    EXPECT_FALSE(point_in_outer_rect({-2147483647, 5}, far));
}

TEST(hide_paths, dismiss_cases) {
    struct Case {
        const char* name;
        std::optional<bool> restore;
        WindowId target;
        bool thread_started;
        bool followed_pointer = false;  // the focus followed the pointer when the popover opened
    };
    // An absent or false option takes the return_focus_after_hide way, which does nothing while a
    // window manager runs, so the focus stays at 0. With true, restore_focus_later looks at the
    // pointer before the target; that is why target 0 starts nothing in one case and still starts
    // a thread in the last.
    const Case cases[] = {
        {"absent option leaves the focus", std::nullopt, 7, false},
        {"false leaves the focus", false, 7, false},
        {"true gives it back", true, 7, true},
        {"true with no remembered window starts nothing", true, 0, false},
        {"true lets a focus that followed the pointer follow it again", true, 7, true, true},
        {"the same when the pointer was over no window", true, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hotkey::testing::RecordingShell sh;
        FakeDesktop desktop;
        desktop.add_window(7, {.pid = 1});
        std::atomic<bool> open{true};
        std::vector<std::function<void()>> spawned;
        // Collects the bodies instead of starting threads, so they can be counted first and then
        // run here, in order.
        dismiss(sh, open, c.target, c.restore, desktop, [&](std::function<void()> f) { spawned.push_back(f); },
                c.followed_pointer);
        EXPECT_FALSE(open.load());
        EXPECT_EQ(sh.emitted().size(), 1u);
        // Stops the test on a wrong count, before any of the bodies run.
        ASSERT_EQ(spawned.size(), c.thread_started ? 1u : 0u);
        for (auto& f : spawned) f();
        // A focus that followed the pointer must not be pinned to window 7, so there the
        // foreground stays 0 and the return to the pointer is counted instead.
        EXPECT_EQ(desktop.foreground(), c.thread_started && !c.followed_pointer ? 7u : 0u);
        EXPECT_EQ(desktop.pointer_returns(), c.thread_started && c.followed_pointer ? 1u : 0u);
    }
}

TEST(hide_paths, focus_goes_back_to_the_target_only_without_a_window_manager) {
    // The hidden popover is recognised by its process: a focus on a window with this process id
    // counts as still ours and may be moved.
    const auto own = static_cast<std::uint32_t>(getpid());
    // With no window manager the focus may follow the pointer (the bare server's own mode). When it
    // did before the popover opened, the hide lets it follow the pointer again instead of pinning it
    // to the target; a focus that sat on the target goes back to the target, even when it follows
    // the pointer after the hide.
    struct Case {
        // returned means that the focus was requested for the target, pointer_returns that it was
        // given back to the pointer. At most one of the two is expected in a case.
        const char* name;
        bool wm;
        WindowId focus_after_hide;  // 0: nowhere (the root); while it follows the pointer, the window under it
        WindowId target;
        bool returned;
        bool followed_before = false;  // the focus followed the pointer when the popover opened
        bool follows_after = false;    // the focus follows the pointer (or is nowhere) after the hide
        std::size_t pointer_returns = 0;
    };
    // Window 8 under the focus means two things. When the focus does not follow the pointer,
    // another application took it and nothing is done; when it does, 8 is merely the window under
    // the pointer, the focus counts as nowhere, and it goes to 7 or back to the pointer. The state
    // before the popover opened chooses between those two, the state after the hide only tells
    // whether 8 really holds the focus. Target 0 stops the return unless the focus followed the
    // pointer before.
    const Case cases[] = {
        {"no manager, focus fell to the root", false, 0, 7, true},
        {"no manager, focus still on the hidden popover", false, 9, 7, true},
        {"no manager, the target has it already", false, 7, 7, true},
        {"no manager, another application took it", false, 8, 7, false},
        {"no manager, no remembered window", false, 0, 0, false},
        {"a manager decides by itself", true, 0, 7, false},
        {"sat on the target, now nowhere, another window under the pointer", false, 8, 7, true, false, true},
        {"followed the pointer, fell to the root", false, 0, 7, false, true, false, 1},
        {"followed the pointer, still on the hidden popover", false, 9, 7, false, true, false, 1},
        {"followed the pointer, on the target as the paste or the page left it", false, 7, 7, false, true, false, 1},
        {"followed the pointer, nowhere, another window under the pointer", false, 8, 7, false, true, true, 1},
        {"followed the pointer, which was over the bare root", false, 0, 0, false, true, false, 1},
        {"followed the pointer, another application took it", false, 8, 7, false, true, false, 0},
        {"followed the pointer, a manager decides by itself", true, 0, 7, false, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDesktop desktop;
        desktop.set_window_manager(c.wm);
        desktop.add_window(7, {.pid = 1});
        desktop.add_window(8, {.pid = 2});
        desktop.add_window(9, {.pid = own});  // the popover
        desktop.set_foreground(c.focus_after_hide);
        desktop.set_focus_follows_pointer(c.follows_after);
        return_focus_after_hide(desktop, c.target, c.followed_before);
        // Compares the requests, not the resulting foreground: when the target already has the
        // focus, the foreground would be the same with or without a request.
        EXPECT_EQ(desktop.focus_requests(), c.returned ? std::vector<WindowId>{c.target} : std::vector<WindowId>{});
        EXPECT_EQ(desktop.pointer_returns(), c.pointer_returns);
    }
}

// Escape and click reach the return through after_hide, which hide_popover runs last; dismiss has
// no such callback and calls return_focus_after_hide itself. All three must end with the focus on
// window 7.
TEST(hide_paths, every_hide_path_returns_the_focus_without_a_window_manager) {
    enum class Path { escape, click, dismiss };
    for (Path path : {Path::escape, Path::click, Path::dismiss}) {
        SCOPED_TRACE(static_cast<int>(path));
        hotkey::testing::RecordingShell sh;
        FakeDesktop desktop;
        desktop.set_window_manager(false);
        desktop.add_window(7, {.pid = 1});
        desktop.set_cursor(ScreenPoint{10, 10});  // outside the popover
        std::atomic<bool> open{true};
        std::atomic<bool> auth{false};
        PopoverFlags flags{open, auth, [&] { return_focus_after_hide(desktop, 7); }};
        if (path == Path::escape) hide_popover_on_escape(sh, flags);
        if (path == Path::click) hide_popover_on_click(sh, flags, desktop);
        // With restore_focus false the spawner is not used, so an empty one will do.
        if (path == Path::dismiss) dismiss(sh, open, 7, false, desktop, [](std::function<void()>) {});
        EXPECT_EQ(desktop.foreground(), 7u);
    }
    // A path that does not hide leaves the focus alone.
    hotkey::testing::RecordingShell sh;
    // A focused popover handles its own Escape, so the path returns before hide_popover and
    // after_hide does not run. With no window manager and a target of 7, running it would have
    // left a focus request.
    sh.popover_focused = true;
    FakeDesktop desktop;
    desktop.set_window_manager(false);
    desktop.add_window(7, {.pid = 1});
    std::atomic<bool> open{true};
    std::atomic<bool> auth{false};
    hide_popover_on_escape(sh, {open, auth, [&] { return_focus_after_hide(desktop, 7); }});
    EXPECT_TRUE(desktop.focus_requests().empty());
}

}  // namespace
}  // namespace korvana
