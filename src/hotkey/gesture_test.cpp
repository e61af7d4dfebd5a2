/*
 * Feeds scripted key events into Gesture and counts the triggers and escapes that come out. Time
 * is made up: each event carries an offset from a fixed base, so no test sleeps and the limits can
 * be hit to the millisecond. The first table goes through run, which leaves the server stamp out
 * and so measures gaps by read time; the stamped table builds its events itself to set both clocks
 * apart. Every case starts with a new Gesture, because held keys and a pending tap carry over from
 * one event to the next.
 */
#include "hotkey/gesture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace korvana::hotkey {
namespace {

using platform::KeyEvent;
using platform::KeyKind;
using namespace std::chrono_literals;

// The codes have to differ from each other and stay below 256, the size of the table in which
// Gesture remembers held keys; releases are matched to presses by code, not by kind.
constexpr std::uint32_t shift_l = 50, shift_r = 62, key_a = 38, esc = 9, ctrl = 37;

// One key event. at_ms is the read time as an offset from the base in run, and popover_open is the
// state handed to on_key together with this event.
struct Step {
    std::uint32_t keycode;
    KeyKind kind;
    bool down;
    int at_ms;
    bool popover_open = false;
};
Step down(std::uint32_t k, KeyKind kind, int ms, bool open = false) { return {k, kind, true, ms, open}; }
Step up(std::uint32_t k, KeyKind kind, int ms, bool open = false) { return {k, kind, false, ms, open}; }
// A full Shift press and release at one instant.
std::vector<Step> press(std::uint32_t k, int down_ms, int up_ms) {
    return {down(k, KeyKind::shift, down_ms), up(k, KeyKind::shift, up_ms)};
}
// Joins the parts in the order given. Nothing sorts by time afterwards, so the parts must be
// listed in the order the keys are to arrive.
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Counts instead of flags, so that a gesture that fires twice shows up as 2 and fails the case.
struct Totals {
    int triggers = 0;
    int escapes = 0;
};

Totals run(const std::vector<Step>& steps) {
    Gesture g;
    Totals t;
    const auto base = std::chrono::steady_clock::time_point{} + 10h;
    for (const auto& s : steps) {
        // No server stamp is given, so gap falls back to the difference of the read times.
        auto out = g.on_key(KeyEvent{s.keycode, s.kind, s.down}, base + std::chrono::milliseconds{s.at_ms}, s.popover_open);
        t.triggers += out.trigger;
        t.escapes += out.escape;
    }
    return t;
}

TEST(gesture, double_shift_table) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int triggers;
    };
    // The limit is exclusive and runs from release to release. Releases at 10 and 409 are 399 ms
    // apart and fire; 10 and 410 are 400 ms apart, so the second release becomes the new pending
    // tap, and one at 510 then fires with a gap of 100. A hold does not count: released at 2000
    // and again at 2300 gives 300. A repeated release finds its key already up and is dropped
    // before the tap logic, so it neither fires nor re-arms.
    const Case cases[] = {
        {"releases 399 ms apart fire", cat({press(shift_l, 0, 10), press(shift_l, 300, 409)}), 1},
        {"releases 400 ms apart do not fire", cat({press(shift_l, 0, 10), press(shift_l, 300, 410)}), 0},
        {"400 ms re-arms: a third release 100 ms later fires",
         cat({press(shift_l, 0, 10), press(shift_l, 300, 410), press(shift_l, 450, 510)}), 1},
        {"a third quick release after a fired gesture only arms",
         cat({press(shift_l, 0, 10), press(shift_l, 50, 100), press(shift_l, 150, 200)}), 1},
        {"Shift, A, Shift does not fire",
         cat({press(shift_l, 0, 10), {down(key_a, KeyKind::other, 50), up(key_a, KeyKind::other, 60)},
              press(shift_l, 100, 150)}),
         0},
        {"left then right Shift fires", cat({press(shift_l, 0, 10), press(shift_r, 100, 200)}), 1},
        {"Shift held two seconds, then tapped 300 ms after its release",
         cat({press(shift_l, 0, 2000), press(shift_l, 2200, 2300)}), 1},
        {"auto-repeat of a held Shift changes nothing",
         cat({{down(shift_l, KeyKind::shift, 0), down(shift_l, KeyKind::shift, 30), down(shift_l, KeyKind::shift, 60),
               up(shift_l, KeyKind::shift, 90)},
              press(shift_l, 150, 200)}),
         1},
        {"our own Ctrl+C between the taps cancels",
         cat({press(shift_l, 0, 10), {down(ctrl, KeyKind::other, 40), up(ctrl, KeyKind::other, 50)},
              press(shift_l, 100, 150)}),
         0},
        {"a release of a key that is not down is not a tap",
         cat({press(shift_l, 0, 10), {up(shift_l, KeyKind::shift, 11)}}), 0},
        {"repeated raw releases of one tap count once",
         cat({press(shift_l, 0, 10), {up(shift_l, KeyKind::shift, 10)}, press(shift_l, 100, 150),
              {up(shift_l, KeyKind::shift, 150)}}),
         1},
        {"key releases of other keys change nothing",
         cat({{down(key_a, KeyKind::other, 0)}, press(shift_l, 10, 20), {up(key_a, KeyKind::other, 30)},
              press(shift_l, 40, 50)}),
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps).triggers, c.triggers);
    }
}

// Without the clamp to zero the gap would be minus five seconds. The second release must still
// complete the gesture, even though it was read before the first.
TEST(gesture, backwards_clock_gives_a_zero_gap) {
    Gesture g;
    const auto t = std::chrono::steady_clock::time_point{} + 10h;
    (void)g.on_key({shift_l, KeyKind::shift, true}, t, false);
    // The first release only arms, whatever the clock says.
    EXPECT_FALSE(g.on_key({shift_l, KeyKind::shift, false}, t, false).trigger);
    (void)g.on_key({shift_l, KeyKind::shift, true}, t - 5s, false);
    EXPECT_TRUE(g.on_key({shift_l, KeyKind::shift, false}, t - 5s, false).trigger);
}

// The display server's time of each key, not when the hook thread read it, measures the gap: a
// starved reader takes a quick double tap in late, or a slow one in a burst.
TEST(gesture, server_times_decide_the_gap_whenever_the_keys_carry_them) {
    struct Tap {
        // Both events of a tap share one read time, since only releases are measured.
        std::int64_t read_ms;                     // when the hook thread read the release (its press just before)
        std::optional<std::uint32_t> server_ms;  // the server's stamp of both
    };
    struct Case {
        const char* name;
        std::vector<Tap> taps;
        int triggers;
    };
    constexpr std::uint32_t near_wrap = 0xFFFF'FF00u;  // 256 ms before the 32-bit count wraps
    // 2,160,000,000 ms, just above the 2,147,483,648 at which gap stops using the stamps. Taken as
    // a signed 32-bit number this difference is negative and would be clamped to zero, so without
    // that check the second tap would fire.
    constexpr std::int64_t days_25 = 25LL * 24 * 3600 * 1000;  // past half the count's range
    // Across the wrap the unsigned subtraction still gives the true distance: 256 ms up to the
    // wrap plus 100 after it is 356, below 400. In the 399 and 400 case the second tap fires and
    // clears the pending one, the third arms at 1000, and the fourth at 1400 only arms again,
    // hence one trigger in total.
    const Case cases[] = {
        {"read 900 ms apart, stamped 120 ms apart: fires", {{0, 5000}, {900, 5120}}, 1},
        {"read in one burst, stamped 600 ms apart: no trigger", {{0, 5000}, {2, 5600}}, 0},
        {"stamped 399 ms apart fires, 400 does not", {{0, 100}, {0, 499}, {1, 1000}, {1, 1400}}, 1},
        {"the count wraps between the taps, 356 ms apart: fires", {{0, near_wrap}, {3, 100}}, 1},
        {"the count wraps between the taps, 756 ms apart: no trigger", {{0, near_wrap}, {3, 500}}, 0},
        {"a stamp earlier than the first gives a zero gap", {{0, 7000}, {1, 6995}}, 1},
        {"a first tap read 25 days earlier, whose wrapped stamp looks recent, only arms",
         {{0, 1000}, {days_25, static_cast<std::uint32_t>(1000 + days_25)}}, 0},
        {"a tap without a stamp after one with: read times", {{0, 5000}, {100, std::nullopt}}, 1},
        {"a tap without a stamp read late after one with: no trigger", {{0, 5000}, {900, std::nullopt}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gesture g;
        const auto base = std::chrono::steady_clock::time_point{} + 10h;
        int triggers = 0;
        for (const auto& t : c.taps) {
            const auto at = base + std::chrono::milliseconds{t.read_ms};
            // The press must be fed as well: a release of a key not known to be down is ignored.
            triggers += g.on_key({shift_l, KeyKind::shift, true, t.server_ms}, at, false).trigger;
            triggers += g.on_key({shift_l, KeyKind::shift, false, t.server_ms}, at, false).trigger;
        }
        EXPECT_EQ(triggers, c.triggers);
    }
}

TEST(gesture, escape_and_click_forwarded_only_while_open) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int escapes;
        int triggers;
    };
    // In the last case the Shift releases at 10 and 50 are close enough to fire, but the Escape
    // press at 20 clears the pending tap, so the release at 50 only arms. That same press is also
    // forwarded, which gives one escape and no trigger.
    const Case cases[] = {
        {"Escape with the popover closed sends nothing",
         {down(esc, KeyKind::escape, 0), up(esc, KeyKind::escape, 10)}, 0, 0},
        {"Escape down with it open sends once; its key-up nothing",
         {down(esc, KeyKind::escape, 0, true), up(esc, KeyKind::escape, 10, true)}, 1, 0},
        {"Escape while open also cancels a pending tap",
         cat({press(shift_l, 0, 10), {down(esc, KeyKind::escape, 20, true), up(esc, KeyKind::escape, 30, true)},
              press(shift_l, 40, 50)}),
         1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = run(c.steps);
        EXPECT_EQ(t.escapes, c.escapes);
        EXPECT_EQ(t.triggers, c.triggers);
    }
    EXPECT_TRUE(Gesture::forwards_click(true));
    EXPECT_FALSE(Gesture::forwards_click(false));
}

}  // namespace
}  // namespace korvana::hotkey
