#pragma once
// The price schedule a cast is charged by; a copy travels in every receipt.
#include <cstdint>

namespace ornavel {

struct GlintSchedule {
    std::uint64_t per_cast = 100;
    std::uint64_t per_million_fuel = 1'000;
    std::uint64_t per_effect_ms = 10;
    std::uint64_t per_fetch = 1'000;
    std::uint64_t per_egress_kib = 100;
    std::uint64_t per_delegation = 10'000;
    std::uint64_t per_llm_call = 1'000;
    std::uint64_t per_llm_input_kib = 25'000;
    std::uint64_t per_llm_kib = 100'000;
    bool operator==(const GlintSchedule&) const = default;
};

}  // namespace ornavel
