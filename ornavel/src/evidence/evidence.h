#pragma once
// The guarantees a cast receipt can carry. Errors name them too, so this stays a leaf header.
#include <cstdint>
#include <string_view>

namespace ornavel {

enum class Evidence : std::uint8_t { Signed = 0, Deterministic = 1, Attested = 2 };

// "Signed", "Deterministic", "Attested": how error texts name a kind.
std::string_view evidence_name(Evidence e);
// "signed", "deterministic", "attested": how receipts write a kind.
std::string_view evidence_json_name(Evidence e);

}  // namespace ornavel
