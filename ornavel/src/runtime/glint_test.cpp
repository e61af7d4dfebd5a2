/*
 * Checks the saturating arithmetic at the edges of the 64-bit range and the round-up pricing built
 * on it, against results worked out by hand.
 */
#include "ornavel/src/runtime/glint.h"

#include <gtest/gtest.h>

namespace ornavel {
namespace {

TEST(glint_arithmetic, saturates_instead_of_wrapping) {
    EXPECT_EQ(sat_add(glint_max, 1), glint_max);
    EXPECT_EQ(sat_add(glint_max - 1, 1), glint_max);
    EXPECT_EQ(sat_add(2, 3), 5u);
    // 2^32 * 2^32 is 2^64, one more than glint_max, so this product would wrap to exactly 0.
    EXPECT_EQ(sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), glint_max);
    EXPECT_EQ(sat_mul(glint_max, 0), 0u);
    EXPECT_EQ(sat_mul(3, 7), 21u);
    EXPECT_EQ(sat_sub(3, 7), 0u);
    EXPECT_EQ(sat_sub(7, 3), 4u);
}

TEST(glint_arithmetic, sizes_are_priced_per_started_kib) {
    struct Case {
        std::uint64_t bytes, per_kib, glint;
    };
    // glint_max % 1024 is 1023, so its last KiB is only started and adds one to the quotient.
    const Case cases[] = {
        {0, 100, 0},
        {1, 100, 100},
        {1024, 100, 100},
        {1025, 100, 200},
        {2048, 100, 200},
        {glint_max, 1, glint_max / 1024 + 1},
        {glint_max, 100'000, glint_max},  // would wrap in 64 bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(price_per_started_kib(c.bytes, c.per_kib), c.glint);
    }
}

TEST(glint_arithmetic, fuel_pricing_rounds_up_in_128_bits) {
    // Fuel priced per million units: any started million costs.
    EXPECT_EQ(mul_div_ceil(1, 1000, 1'000'000), 1u);
    // 50 million units are exactly 50 priced millions, so nothing is added for rounding.
    EXPECT_EQ(mul_div_ceil(50'000'000, 1000, 1'000'000), 50'000u);
    EXPECT_EQ(mul_div_ceil(0, 1000, 1'000'000), 0u);
    // The product overflows 64 bits but the quotient fits.
    EXPECT_EQ(mul_div_ceil(glint_max, 1000, 1'000'000), glint_max / 1000 + 1);
    EXPECT_EQ(mul_div_ceil(glint_max, glint_max, 1), glint_max);
    EXPECT_EQ(mul_div_ceil(5, 5, 0), 0u);
}

}  // namespace
}  // namespace ornavel
