#pragma once
// The "ornavel.requirements" custom section: what a module declares it will use. Loading refuses a module
// that imports a host function it declares no use of; a module without the section is not tested.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ornavel/src/shims/envelope.h"

namespace ornavel {

inline constexpr std::string_view requirements_section_name = "ornavel.requirements";

struct RequirementEntry {
    std::string text_1;
    std::string text_2;
    std::uint32_t kind = 0;  // 0, 1 or 2
};

// Fields in wire order. Only whether the counts are zero (and `reads_seed`) is interpreted; the reserved
// fields must decode but carry nothing this runtime reads.
struct Requirements {
    std::vector<std::string> reserved_list_1;
    std::vector<RequirementEntry> reserved_entries;
    std::vector<std::string> reserved_list_2;
    std::vector<std::string> reserved_list_3;
    std::uint32_t max_fetches = 0;
    std::uint32_t max_delegations = 0;
    std::uint32_t max_llm_calls = 0;
    std::uint32_t max_invocations = 0;
    std::uint32_t max_log_bytes = 0;
    std::uint32_t reserved_u32 = 0;
    bool reads_seed = false;
    std::uint64_t reserved_u64_1 = 0;
    std::optional<Intent> intent;
    std::uint64_t reserved_u64_2 = 0;
    std::uint64_t reserved_u64_3 = 0;
};

// The payload (bytes after the name) of the first section with that exact name; none when there is no
// such section or the module is malformed before one is found.
std::optional<std::span<const std::uint8_t>> find_requirements_section(std::span<const std::uint8_t> module);

Decoded<Requirements> decode_requirements(Cursor& c);

// None when the module is accepted, else one of the fixed refusal messages.
std::optional<std::string_view> check_requirements(std::span<const std::uint8_t> module);

}  // namespace ornavel
