/*
 * Hashes bytes with OpenSSL's SHA-256 and spells the digest in hex; both overloads end in the same
 * span version.
 */
#include "ornavel/src/runtime/sha256_hex.h"

#include <openssl/sha.h>

#include <array>

namespace ornavel {

std::string lower_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first, so 0x0F becomes "0f" and keeps its leading zero.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // One-shot SHA256 cannot fail for in-memory input; it only returns the digest pointer.
    SHA256(bytes.data(), bytes.size(), digest.data());
    return lower_hex(digest);
}

std::string sha256_hex(std::string_view bytes) {
    // Views the same memory without copying; the explicit length means embedded zero bytes are
    // hashed too.
    return sha256_hex(std::span{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace ornavel
