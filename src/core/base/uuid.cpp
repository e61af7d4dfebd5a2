/*
 * Fills 16 bytes from the kernel, overwrites the six bits that mark a version 4 UUID, and prints
 * them as hex.
 */
#include "core/base/uuid.h"

#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include <fmt/format.h>

namespace korvana {

std::string new_uuid_v4() {
    unsigned char b[16];
    std::size_t got = 0;
    while (got < sizeof b) {
        // A call may deliver fewer bytes than asked for, so each round continues behind those
        // already received.
        ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            // Without the kernel's random source no id is trustworthy; this cannot happen on Linux >= 3.17.
            std::fputs("getrandom failed\n", stderr);
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 becomes 4, the version: 0xAB turns into 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // The top two bits become 10, the variant: 0xFF turns into 0xBF.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                       b[14], b[15]);
}

}  // namespace korvana
