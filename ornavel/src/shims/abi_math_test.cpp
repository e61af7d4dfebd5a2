/*
 * Pins down the rounding, saturation and floors of the guest interface's arithmetic, plus the
 * remainder handling of ticker_pass. The functions are pure, so the tests need no engine, thread
 * or real clock. Expected values are written out as literals where possible, so a change of
 * rounding direction shows up as a difference of one.
 */
#include "ornavel/src/shims/abi_math.h"

#include <gtest/gtest.h>

#include "ornavel/src/runtime/ticker.h"

namespace ornavel {
namespace {

using namespace std::chrono_literals;

TEST(reply_word, packs_address_high_and_length_low) {
    EXPECT_EQ(reply_word(0x1000, 5), (std::int64_t{0x1000} << 32) | 5);
    EXPECT_EQ(reply_word(16, 0), std::int64_t{16} << 32);
    // Both halves at their largest, to show that the length's top bit doesn't spill into the
    // address.
    const std::int64_t w = reply_word(0x7fffffff, 0xffffffffu);
    EXPECT_EQ(reply_address(w), 0x7fffffff);
    EXPECT_EQ(reply_length(w), 0xffffffffu);
}

TEST(affordable_fuel, what_the_unspent_glint_buys) {
    struct Case {
        const char* name;
        std::uint64_t glint, charges, per_million, want;
    };
    // The default grant works out as (100,000,000 - 100) x 1,000,000 / 1,000 = 99,999,900,000. In
    // the rounding case 1,000 glint at 3 per million buys 333,333,333.3, and the fraction is
    // dropped so that fuel is not promised beyond the glint.
    const Case cases[] = {
        {"default grant", 100'000'000, 100, 1'000, 99'999'900'000},
        {"glint below the charges buys nothing", 50, 100, 1'000, 0},
        {"free fuel is unlimited", 1, 100, 0, glint_max},
        {"rounds down", 1'100, 100, 3, 333'333'333},
        {"huge glint saturates", glint_max, 0, 1, glint_max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(affordable_fuel(c.glint, c.charges, c.per_million), c.want);
    }
}

TEST(fuel_glint, rounds_up_and_saturates) {
    EXPECT_EQ(fuel_glint(50'000'000, 1'000), 50'000u);
    EXPECT_EQ(fuel_glint(1, 1'000), 1u);
    EXPECT_EQ(fuel_glint(0, 1'000), 0u);
    // 999,999 x 1 / 1,000,000 is just under one glint and is rounded up, the opposite direction to
    // affordable_fuel.
    EXPECT_EQ(fuel_glint(999'999, 1), 1u);
    EXPECT_EQ(fuel_glint(glint_max, glint_max), glint_max);
    EXPECT_EQ(fuel_glint(123, 0), 0u);
}

TEST(retune_target, never_above_the_start_grant_nor_the_glint) {
    // remaining + withdrawn is what the start grant leaves; affordable - used is what the glint leaves.
    EXPECT_EQ(retune_target(1'000, 0, 5'000, 200), 1'000u);   // the grant binds
    // The smaller of 1,000 + 0 and 700 - 200.
    EXPECT_EQ(retune_target(1'000, 0, 700, 200), 500u);       // the glint binds
    EXPECT_EQ(retune_target(500, 500, 5'000, 200), 1'000u);   // a refund gives withdrawn fuel back
    // 100 - 200 floors at 0; a wrapped difference would be huge and let the grant bind instead.
    EXPECT_EQ(retune_target(1'000, 0, 100, 200), 0u);         // nothing affordable left
    EXPECT_EQ(retune_target(1'000, 0, glint_max, 0), 1'000u); // free fuel leaves the store as it is
}

TEST(compute_ticks_left, at_least_one) {
    EXPECT_EQ(compute_ticks_left(2'000, 500), 1'500u);
    EXPECT_EQ(compute_ticks_left(2'000, 2'000), 1u);
    EXPECT_EQ(compute_ticks_left(2'000, 9'000), 1u);
}

TEST(whole_units, truncate_and_floor_negative_at_zero) {
    // 2,500.999999 ms is cut to 2,500, not rounded to 2,501.
    EXPECT_EQ(whole_ms(Duration{2'500'999'999}), 2'500u);
    EXPECT_EQ(whole_us(Duration{1'999}), 1u);
    EXPECT_EQ(whole_ms(Duration{-5}), 0u);
    EXPECT_EQ(sat_add_duration(Duration::max(), 1ns), Duration::max());
    EXPECT_EQ(sat_add_duration(1s, 500ms), 1500ms);
}

TEST(ticker_pass, whole_milliseconds_advance_and_the_rest_carries) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds elapsed;
        std::uint64_t ticks;
        std::chrono::nanoseconds kept;  // what stays for the next pass
    };
    const Case cases[] = {
        {"3.7 ms advance 3 and keep 0.7", 3'700us, 3, 700us},
        {"under 1 ms advances nothing", 999'999ns, 0, 999'999ns},
        {"exactly 1 ms", 1ms, 1, 0ns},
        {"nothing", 0ns, 0, 0ns},
        {"capped at 2^32-1 ticks", std::chrono::nanoseconds{std::chrono::hours{24 * 365 * 200}}, 4'294'967'295u,
         std::chrono::nanoseconds{std::chrono::hours{24 * 365 * 200}} - std::chrono::milliseconds{4'294'967'295ll}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TickerPass p = ticker_pass(c.elapsed);
        EXPECT_EQ(p.ticks, c.ticks);
        // Whatever advance leaves out is still there when the next pass measures from the same
        // instant. In the capped case that is everything beyond 2^32-1 ms.
        EXPECT_EQ(c.elapsed - p.advance, c.kept);
    }
    // Carried remainders add up: ten passes of 0.7 ms advance 7 in total, none of the time is lost.
    std::chrono::nanoseconds last{0}, now{0};
    std::uint64_t total = 0;
    // The totals run 0, 1, 2, 2, 3, 4, 4, 5, 6, 7. Setting `last` to `now` on each pass would show
    // every pass 0.7 ms and count nothing.
    for (int i = 0; i < 10; ++i) {
        now += 700us;
        const TickerPass p = ticker_pass(now - last);
        last += p.advance;
        total += p.ticks;
    }
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(now - last, 0ns);
}

}  // namespace
}  // namespace ornavel
