#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ornavel {

// SHA-256 of the bytes as 64 lower-case hex digits: artifact names, output hashes, content addresses.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// Bytes as lower-case hex, two digits per byte, first byte first.
std::string lower_hex(std::span<const std::uint8_t> bytes);

}  // namespace ornavel
