/*
 * Pins the hash to known SHA-256 digests and the hex writer to a fixed byte sequence.
 */
#include "ornavel/src/runtime/sha256_hex.h"

#include <gtest/gtest.h>

#include <vector>

namespace ornavel {
namespace {

TEST(sha256_hex, known_digests_in_lower_case) {
    EXPECT_EQ(sha256_hex(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(std::string_view{"abc"}), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 1,000,000 bytes fill exactly 15,625 blocks of 64, so the padding needs a block of its own.
    const std::string million_a(1'000'000, 'a');
    EXPECT_EQ(sha256_hex(million_a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(sha256_hex, lower_hex_pads_each_byte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(lower_hex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace ornavel
