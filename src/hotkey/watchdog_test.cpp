/*
 * Checks the watchdog at three levels: the state machine alone, the staleness arithmetic alone,
 * and whole checks against a virtual clock and a fake desktop. The state table feeds sequences of
 * checks to a round and compares each Outcome in full. The last two tests call watchdog_check
 * directly instead of the endless loop, and vary the idle time, the hook tick or what the post
 * does to drive the shared flag.
 */
#include "hotkey/watchdog.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_desktop.h"
#include "platform/fake/virtual_clock.h"

namespace korvana::hotkey {
namespace {

// These three are compared as whole strings, so they must change together with the texts in
// watchdog.cpp.
constexpr const char* dead = "hotkey: hook appears dead, repairing";
constexpr const char* alive = "hotkey: hook is alive again";
constexpr const char* unreachable = "hotkey: watchdog could not reach the listener thread to repair it";

// One on_check call and the Outcome it must give. The defaults make {true} a stale check with a
// delivered post that expects no flag change, no log line and no report.
struct Check {
    bool stale;
    bool delivered = true;
    std::optional<bool> set_ok;
    std::vector<std::string> logs;
    std::optional<FaultReason> report;
};

TEST(watchdog, state_table) {
    struct Case {
        const char* name;
        std::vector<Check> checks;
    };
    // In the last case the healthy second check passes delivered as true but never reaches
    // note_post, so the streak survives it. The third check's delivered post ends the streak,
    // which is why the fourth logs the unreachable line again, ahead of the alarm.
    const Case cases[] = {
        {"healthy in the normal state stays quiet", {{false, true, {}, {}, {}}}},
        {"a first strike re-installs quietly", {{true, true, {}, {}, {}}}},
        {"the second stale check in a row raises the alarm",
         {{true, true, {}, {}, {}}, {true, true, false, {dead}, FaultReason::hotkey_dead}}},
        {"stale while alarmed only re-posts and clears the flag",
         {{true}, {true, true, false, {dead}, FaultReason::hotkey_dead}, {true, true, false, {}, {}},
          {true, true, false, {}, {}}}},
        {"the first healthy check after an alarm reports the recovery once",
         {{true}, {true, true, false, {dead}, FaultReason::hotkey_dead},
          {false, true, true, {alive}, FaultReason::hotkey_recovered}, {false, true, {}, {}, {}}}},
        {"stale, healthy, stale: two first strikes, never an alarm",
         {{true, true, {}, {}, {}}, {false, true, {}, {}, {}}, {true, true, {}, {}, {}}}},
        {"suspect then healthy goes back to normal silently",
         {{true, true, {}, {}, {}}, {false, true, {}, {}, {}}, {false, true, {}, {}, {}}}},
        {"an unreachable listener is logged once per streak, before the alarm line",
         {{true, false, {}, {unreachable}, {}},
          {true, false, false, {dead}, FaultReason::hotkey_dead},
          {true, false, false, {}, {}}}},
        {"a delivered post clears the unreachable streak",
         {{true, false, {}, {unreachable}, {}}, {false, true, {}, {}, {}}, {true, true, {}, {}, {}},
          {true, false, false, {unreachable, dead}, FaultReason::hotkey_dead}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, but shared by the checks within it, since the strike and the alarm
        // must carry over.
        WatchdogRound round;
        int i = 0;
        for (const auto& ch : c.checks) {
            SCOPED_TRACE(i++);
            auto out = round.on_check(ch.stale, ch.delivered);
            EXPECT_EQ(out.set_hotkey_ok, ch.set_ok);
            EXPECT_EQ(out.log_lines, ch.logs);
            EXPECT_EQ(out.report, ch.report);
        }
    }
}

TEST(watchdog, staleness_threshold) {
    struct Case {
        std::uint32_t input, hook;
        bool owned;
        bool stale;
    };
    // In the wrap case the hook tick is 4294964795, 2501 ticks before zero; the input at 3000 is
    // therefore 5501 ms newer.
    const Case cases[] = {
        {10000, 5000, true, false},          // exactly 5000 ms: healthy
        {10001, 5000, true, true},           // 5001 ms: stale
        {4000, 5000, true, false},           // no input since the last callback
        {10001, 5000, false, false},         // no foreground owner: healthy
        {3000, 0xFFFFFFFFu - 2500, true, true},  // the tick wrapped around
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.input << " vs " << c.hook);
        EXPECT_EQ(hooks_stale(c.input, c.hook, c.owned), c.stale);
    }
}

TEST(watchdog, check_reads_idle_time_posts_and_reports) {
    platform::VirtualClock clock;
    platform::FakeDesktop desktop;
    // Both the window and its pid must be nonzero, or the foreground counts as unowned and no
    // check could be stale.
    desktop.add_window(5, {.pid = 77});
    desktop.set_foreground(5);
    auto ok = std::make_shared<std::atomic<bool>>(true);
    std::vector<std::string> logs;
    std::vector<FaultReason> reports;
    int posts = 0;
    // With input 100 ms ago, the gap is 60000 - 100 = 59900 ms, well past the threshold. The
    // subtraction may wrap below zero, which the tick comparison allows for.
    std::uint32_t hook_tick = tick_ms(clock.now()) - 60000;  // the hooks saw nothing for a minute
    WatchdogDeps deps{clock, desktop, ok, [&](std::string_view l) { logs.emplace_back(l); },
                      [&] { ++posts; return true; }, [&](FaultReason r) { reports.push_back(r); },
                      [&] { return hook_tick; }};
    WatchdogRound round;

    desktop.set_idle_ms(std::nullopt);  // no idle time: the round is skipped
    EXPECT_FALSE(watchdog_check(round, deps));
    EXPECT_EQ(posts, 0);

    desktop.set_idle_ms(100);  // the user typed 100 ms ago
    // The first strike posts without logging or reporting; the second check posts again and raises
    // the alarm, hence two posts but one log line and one report.
    EXPECT_TRUE(watchdog_check(round, deps));
    EXPECT_TRUE(watchdog_check(round, deps));
    EXPECT_EQ(posts, 2);
    EXPECT_FALSE(ok->load());
    EXPECT_EQ(logs, std::vector<std::string>{dead});
    ASSERT_EQ(reports.size(), 1u);

    // The lambda captured hook_tick by reference, so the next check sees this value. The last
    // input is now 100 ms older than the callback, a gap of -100, so the check is healthy and ends
    // the alarm.
    hook_tick = tick_ms(clock.now());  // the repair worked
    EXPECT_TRUE(watchdog_check(round, deps));
    EXPECT_TRUE(ok->load());
    EXPECT_EQ(logs.back(), alive);
    EXPECT_EQ(reports.back(), FaultReason::hotkey_recovered);
}

TEST(watchdog, a_repair_that_succeeds_at_once_is_not_overwritten) {
    platform::VirtualClock clock;
    platform::FakeDesktop desktop;
    desktop.add_window(5, {.pid = 77});
    desktop.set_foreground(5);
    desktop.set_idle_ms(100);
    auto ok = std::make_shared<std::atomic<bool>>(true);
    // Never moves forward, so all three checks below are stale even though the post claims
    // success.
    const std::uint32_t hook_tick = tick_ms(clock.now()) - 60000;
    // The hook thread re-installs before the post even returns, and reports success.
    std::vector<bool> ok_when_posted;
    WatchdogDeps deps{clock, desktop, ok, [](std::string_view) {},
                      [&] {
                          // Read before the store below, so each entry shows the flag as
                          // watchdog_check left it at the moment of posting.
                          ok_when_posted.push_back(ok->load());
                          ok->store(true);
                          return true;
                      },
                      [](FaultReason) {}, [&] { return hook_tick; }};
    WatchdogRound round;
    watchdog_check(round, deps);  // first strike: a quiet repair, hotkey_ok untouched
    watchdog_check(round, deps);  // the alarm
    watchdog_check(round, deps);  // stale while alarmed
    // The first strike leaves the initial true. The second check clears the flag before posting,
    // and the post sets it back to true; the third, already alarmed, clears it again.
    EXPECT_EQ(ok_when_posted, (std::vector<bool>{true, false, false})) << "cleared before each alarmed post";
    // Storing the outcome's false after the post would leave the flag false here, with working
    // hooks shown as dead until a healthy check.
    EXPECT_TRUE(ok->load()) << "the hook thread's own success stands";
}

}  // namespace
}  // namespace korvana::hotkey
