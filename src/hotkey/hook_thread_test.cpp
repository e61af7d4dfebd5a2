/*
 * Runs the listener and the consumer loop on the test's own thread against a scripted hook backend
 * and a virtual clock. run_listener feeds the items queued in the backend through hotkey_listener
 * until the fake ends the loop, then drains the channel into a Run for the cases to compare. One
 * thread is enough because the channel keeps events until they are read, but the senders must be
 * gone before the draining starts, or the last receive() would block forever.
 */
#include "hotkey/hook_thread.h"

#include <gtest/gtest.h>

#include "hotkey/watchdog.h"
#include "platform/fake/fake_hook_backend.h"
#include "platform/fake/virtual_clock.h"

namespace korvana::hotkey {
namespace {

using namespace platform;
using namespace std::chrono_literals;

KeyEvent shift(bool down) { return {50, KeyKind::shift, down}; }

struct Run {
    std::vector<std::string> logs;
    std::vector<HotkeyEvent> events;
    bool hotkey_ok = false;
};

Run run_listener(FakeHookBackend& backend, VirtualClock& clock, bool popover_open = false, HookLink* link = nullptr) {
    Run r;
    HookLink own;
    HookLink& l = link ? *link : own;
    auto [sender, receiver] = HotkeyChannel::create();
    auto open = std::make_shared<std::atomic<bool>>(popover_open);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    {
        // Copies the sender, so two are counted now. The copy moves into hotkey_listener's
        // parameter and goes when the call is over; the one from create() is still left.
        ListenerDeps deps{l, backend, clock, sender, open, ok, [&](std::string_view l) { r.logs.emplace_back(l); }};
        hotkey_listener(std::move(deps));
    }
    {
        // The binding itself lives until the function returns, so its share is moved into a local
        // that dies with this block and brings the count to zero.
        auto drop = std::move(sender);
    }
    while (auto e = receiver->receive()) r.events.push_back(*e);  // ends: every sender is gone
    // False after a full run whatever the installs did, since the listener clears the flag on its
    // way out.
    r.hotkey_ok = ok->load();
    return r;
}

TEST(hook_thread, forwards_gesture_escape_and_clicks) {
    struct Case {
        const char* name;
        bool popover_open;
        std::vector<HookItem> items;
        std::vector<HotkeyEvent> want;
    };
    // The trigger wanted in the last case belongs to the four Shift events after the re-install;
    // the fake has to swallow the four before it.
    const Case cases[] = {
        {"double Shift sends one trigger", false,
         {shift(true), shift(false), shift(true), shift(false)}, {HotkeyEvent::trigger}},
        {"buttons while closed send nothing, wheel and motion never", false,
         {ButtonEvent{1}, MotionEvent{}}, {}},
        {"a button while open sends a click", true, {ButtonEvent{3}, MotionEvent{}}, {HotkeyEvent::click}},
        {"Escape while open", true, {KeyEvent{9, KeyKind::escape, true}}, {HotkeyEvent::escape}},
        {"killed hooks see no input until re-installed", false,
         {HookCommand::kill, shift(true), shift(false), shift(true), shift(false), HookCommand::reinstall,
          shift(true), shift(false), shift(true), shift(false)},
         {HotkeyEvent::trigger}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHookBackend backend;
        VirtualClock clock;
        for (const auto& i : c.items) backend.push(i);
        EXPECT_EQ(run_listener(backend, clock, c.popover_open).events, c.want);
    }
}

TEST(hook_thread, install_and_reinstall_log_lines) {
    struct Case {
        const char* name;
        // The first entry answers the install at thread start, the next ones the re-installs; an
        // empty list means success.
        std::deque<Result<void>> installs;
        std::deque<RemoveOutcome> removes;
        std::vector<HookItem> items;
        std::vector<std::string> logs;
        bool ok_at_end_of_loop;
    };
    auto fail = [](const char* m) { return Result<void>{make_error(ErrorCode::denied, m)}; };
    const std::string installed = "hotkey: low-level hooks installed";
    const std::string ended = "hotkey: message loop ended, listener stopping";
    // In the streak case the three re-installs and the loop's end use up one remove outcome each.
    // The keyboard fails, fails, succeeds, fails, so it is logged first and last; the mouse fails
    // in the second alone. The listed order holds only if the remove() inside install_hooks, with
    // nothing left to unhook, takes no scripted outcome.
    const Case cases[] = {
        {"install then end", {}, {}, {}, {installed, ended}, false},
        {"install failure keeps the thread for a later repair",
         {fail("keyboard hook: BadAccess"), Result<void>{}}, {}, {HookCommand::reinstall},
         {"hotkey: install failed: keyboard hook: BadAccess", "hotkey: re-install succeeded", ended}, false},
        {"kill with nothing installed logs only the kill line",
         {fail("keyboard hook: x")}, {}, {HookCommand::kill},
         {"hotkey: install failed: keyboard hook: x", "hotkey: hooks killed on request (debug)", ended}, false},
        {"two failing re-installs log once; success logs; a second success is quiet",
         {Result<void>{}, fail("keyboard hook: gone"), fail("keyboard hook: gone"), Result<void>{}, Result<void>{}},
         {},
         {HookCommand::reinstall, HookCommand::reinstall, HookCommand::reinstall, HookCommand::reinstall},
         {installed, "hotkey: re-install failed: keyboard hook: gone", "hotkey: re-install succeeded", ended}, false},
        {"unhook failures are logged once per streak",
         {},
         {RemoveOutcome{false, true}, RemoveOutcome{false, false}, RemoveOutcome{true, true}, RemoveOutcome{false, true}},
         {HookCommand::reinstall, HookCommand::reinstall, HookCommand::reinstall},
         {installed, "hotkey: failed to unhook keyboard hook", "hotkey: re-install succeeded",
          "hotkey: failed to unhook mouse hook", "hotkey: failed to unhook keyboard hook", ended},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHookBackend backend;
        VirtualClock clock;
        backend.script_install(c.installs);
        backend.script_remove(c.removes);
        for (const auto& i : c.items) backend.push(i);
        auto r = run_listener(backend, clock);
        EXPECT_EQ(r.logs, c.logs);
        EXPECT_EQ(r.hotkey_ok, c.ok_at_end_of_loop);
        EXPECT_FALSE(backend.installed());  // the loop's end removes them
    }
}

TEST(hook_thread, every_callback_refreshes_the_tick_and_posts_reach_the_running_thread) {
    FakeHookBackend backend;
    VirtualClock clock;
    std::vector<std::uint32_t> ticks;
    HookLink link;
    backend.push(MotionEvent{});
    backend.push(HookCommand::kill);
    // Runs before the listener handles the item, so each reading shows the tick left by the item
    // before. The motion, the kill, the posted re-install and the item that ends the loop make
    // four readings.
    backend.on_deliver = [&](const HookItem& item) {
        ticks.push_back(last_hook_tick(link));
        if (std::holds_alternative<MotionEvent>(item)) {
            EXPECT_TRUE(post_to_hook_thread(link, HookCommand::reinstall));
        }
        clock.advance(1500ms);
    };
    const auto start = tick_ms(clock.now());
    run_listener(backend, clock, false, &link);
    // The thread's start, then the motion seen at +1500 ms; the commands at +3000 ms and later do
    // not count as input.
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[0], start);
    EXPECT_EQ(ticks[1], start + 1500);
    EXPECT_EQ(ticks.back(), start + 1500);
    EXPECT_EQ(backend.posts(), 1);
    // The link is the test's own and outlives the listener, which left a null backend in it.
    EXPECT_FALSE(post_to_hook_thread(link, HookCommand::reinstall));  // no hook thread any more
}

TEST(hook_thread, consumer_handles_events_in_order_until_closed) {
    auto [sender, receiver] = HotkeyChannel::create();
    std::string seen;
    sender.send(HotkeyEvent::trigger);
    sender.send(HotkeyEvent::click);
    sender.send(HotkeyEvent::escape);
    {
        auto drop = std::move(sender);
    }
    // Click is sent before escape while the handlers stand as trigger, escape, click, so swapped
    // handlers or a lost order would not give TCE.
    hotkey_event_loop(receiver, {[&] { seen += 'T'; }, [&] { seen += 'E'; }, [&] { seen += 'C'; }});
    EXPECT_EQ(seen, "TCE");
}

}  // namespace
}  // namespace korvana::hotkey
