#pragma once
// The arithmetic of the guest interface, free of any engine: reply words, the fuel the glint left can buy,
// the compute ticks left, whole units of a duration. Every sum and product saturates.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "ornavel/src/runtime/errors.h"
#include "ornavel/src/runtime/glint.h"

namespace ornavel {

// ---- pure arithmetic ------------------------------------------------------------------------------------

// (address << 32) | length.
constexpr std::int64_t reply_word(std::int32_t address, std::uint32_t length) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(address)) << 32) | length);
}
constexpr std::int32_t reply_address(std::int64_t word) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(word) >> 32));
}
constexpr std::uint32_t reply_length(std::int64_t word) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(word));
}

// Fuel the unspent glint buys: (glint - charges, floored at 0) x 1,000,000 / per_million_fuel; unlimited
// when fuel is free.
constexpr std::uint64_t affordable_fuel(std::uint64_t glint, std::uint64_t charges, std::uint64_t per_million_fuel) {
    if (per_million_fuel == 0) return glint_max;
    return saturate(static_cast<unsigned __int128>(sat_sub(glint, charges)) * 1'000'000 / per_million_fuel);
}
// Glint owed for burnt fuel, rounded up.
constexpr std::uint64_t fuel_glint(std::uint64_t fuel, std::uint64_t per_million_fuel) {
    return mul_div_ceil(fuel, per_million_fuel, 1'000'000);
}
// Fuel the store may hold: never more than the start grant leaves (remaining + withdrawn), nor more than
// the unspent glint buys beyond what is already burnt.
constexpr std::uint64_t retune_target(std::uint64_t remaining, std::uint64_t withdrawn, std::uint64_t affordable,
                                      std::uint64_t used) {
    return std::min(sat_add(remaining, withdrawn), sat_sub(affordable, used));
}
// The epoch ticks left of the compute budget after `used_ms`, at least 1 so a deadline is always ahead.
constexpr std::uint64_t compute_ticks_left(std::uint64_t compute_ms, std::uint64_t used_ms) {
    return std::max<std::uint64_t>(1, sat_sub(compute_ms, used_ms));
}
constexpr std::uint64_t whole_ms(Duration d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}
constexpr std::uint64_t whole_us(Duration d) {
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000);
}
constexpr Duration sat_add_duration(Duration a, Duration b) {
    const auto max = std::numeric_limits<Duration::rep>::max();
    if (b.count() > 0 && a.count() > max - b.count()) return Duration{max};
    return a + b;
}

}  // namespace ornavel
