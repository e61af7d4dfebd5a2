#pragma once
// Saturating glint, fuel and time arithmetic. Every product and sum is formed in 128 bits and clamped to
// the u64 range, so an absurd price or a huge size costs "everything" instead of wrapping to a bargain.
#include <cstdint>
#include <limits>

namespace ornavel {

inline constexpr std::uint64_t glint_max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturate(unsigned __int128 v) {
    return v > glint_max ? glint_max : static_cast<std::uint64_t>(v);
}
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return saturate(static_cast<unsigned __int128>(a) + b);
}
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    return saturate(static_cast<unsigned __int128>(a) * b);
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Started KiB: 0 bytes are 0 KiB, 1..1024 bytes are 1 KiB, 1025 bytes are 2 KiB.
constexpr std::uint64_t started_kib(std::uint64_t bytes) { return bytes / 1024 + (bytes % 1024 != 0); }

// The price of `bytes` at `per_kib` glint for every started KiB.
constexpr std::uint64_t price_per_started_kib(std::uint64_t bytes, std::uint64_t per_kib) {
    return sat_mul(started_kib(bytes), per_kib);
}

// ceil(a * b / d) in 128 bits, saturated; d = 0 gives 0 (nothing is priced per zero units).
constexpr std::uint64_t mul_div_ceil(std::uint64_t a, std::uint64_t b, std::uint64_t d) {
    if (d == 0) return 0;
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return saturate(p / d + (p % d != 0));
}

}  // namespace ornavel
