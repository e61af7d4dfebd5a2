/*
 * Decodes integers from a borrowed byte range by moving one cursor forward, checking the remaining
 * length before each inline read. Failure is sticky: the cursor jumps to the end and the error
 * stays set, so callers can run several reads and test the error once.
 */
#pragma once
// Byte reader over a module: LEB128 with the exact overlong/overflow rules, names checked as UTF-8.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace wasm {

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    const char* error = nullptr;  // first malformation, static text

    bool fail(const char* e) {
        // Later reads at the end fail too, so keeping the first message preserves the real cause.
        if (!error) error = e;
        p = end;
        return false;
    }
    bool at_end() const { return p >= end; }
    std::size_t left() const { return static_cast<std::size_t>(end - p); }

    std::uint8_t byte() {
        // Zero is also a valid value; only the error field tells them apart.
        if (p >= end) { fail("unexpected end"); return 0; }
        return *p++;
    }

    template <bool Signed> std::uint64_t leb(int bits) {
        std::uint64_t result = 0;
        int shift = 0;
        std::uint8_t b = 0;
        for (;;) {
            if (p >= end) { fail("unexpected end"); return 0; }
            b = *p++;
            const int remaining = bits - shift;
            // For 32 bits the fifth byte has shift 28, leaving 4 usable bits, so it must be the
            // last.
            if (remaining < 7) {
                if (b & 0x80) { fail("integer representation too long"); return 0; }
                if constexpr (!Signed) {
                    if ((b >> remaining) != 0) { fail("integer too large"); return 0; }
                } else {
                    // Unused bits must copy the sign bit: with 4 remaining the mask is 0x78, so
                    // those bits are all clear or all set.
                    const std::uint8_t mask = static_cast<std::uint8_t>((0x7F >> (remaining - 1)) << (remaining - 1)) & 0x7F;
                    const std::uint8_t v = b & mask;
                    if (v != 0 && v != mask) { fail("integer too large"); return 0; }
                }
            }
            result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            shift += 7;
            if (!(b & 0x80)) break;
        }
        if constexpr (Signed) {
            // A lone 0x7F becomes -1. Ten-byte values end with shift 70, where shifting would be
            // undefined.
            if (shift < 64 && (b & 0x40)) result |= ~0ull << shift;
        }
        return result;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(leb<false>(32)); }
    std::int32_t s32() { return static_cast<std::int32_t>(leb<true>(32)); }
    std::int64_t s33() { return static_cast<std::int64_t>(leb<true>(33)); }
    std::int64_t s64() { return static_cast<std::int64_t>(leb<true>(64)); }
    std::uint32_t fixed32() {
        if (left() < 4) { fail("unexpected end"); return 0; }
        std::uint32_t v;
        // Copying avoids an unaligned load; bytes keep the host's order.
        std::memcpy(&v, p, 4);
        p += 4;
        return v;
    }
    std::uint64_t fixed64() {
        if (left() < 8) { fail("unexpected end"); return 0; }
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        p += 8;
        return v;
    }
    bool name(std::string& out);
};

bool valid_utf8(std::string_view s);

}  // namespace wasm
