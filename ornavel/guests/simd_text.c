// A test guest written with 128-bit vector loops: its output is the input with ASCII a-z upper-cased,
// then the byte sum and the number of spaces, each a little-endian u32. Vector loops handle 16 bytes
// at a time; the tail runs byte by byte.
#include <stdint.h>
#include <wasm_simd128.h>

__attribute__((import_module("ornavel"), import_name("emit"))) void h_emit(int32_t, int32_t);

extern unsigned char __heap_base;
static uint32_t heap_top;

// Bump allocator: blocks are handed out upward from heap_top and nothing is ever given back. If
// memory cannot grow, the guest traps instead of returning a bad pointer.
__attribute__((export_name("alloc"))) int32_t alloc(int32_t n) {
    // Zero means no allocation has happened yet, so the first call starts at the linker's
    // __heap_base.
    if (!heap_top) heap_top = (uint32_t)&__heap_base;
    // Rounds up to a multiple of 16: 1000 becomes 1008, and 1008 stays.
    uint32_t start = (heap_top + 15u) & ~15u;
    uint32_t end = start + (uint32_t)n;
    uint32_t have = (uint32_t)__builtin_wasm_memory_size(0) * 65536u;
    if (end > have) {
        // Missing bytes are rounded up to whole 64 KiB pages: 1 byte short asks for 1 page, 65537
        // for 2.
        uint32_t pages = (end - have + 65535u) / 65536u;
        if ((int32_t)__builtin_wasm_memory_grow(0, pages) < 0) __builtin_trap();
    }
    heap_top = end;
    return (int32_t)start;
}

static void put32(unsigned char* p, uint32_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

__attribute__((export_name("run"))) void run(int32_t ptr, int32_t len) {
    const unsigned char* in = (const unsigned char*)ptr;
    const uint32_t n = (uint32_t)len;
    unsigned char* out = (unsigned char*)alloc(len + 8);
    const v128_t a = wasm_i8x16_splat('a'), z = wasm_i8x16_splat('z'), space = wasm_i8x16_splat(' ');
    const v128_t case_bit = wasm_i8x16_splat(0x20);
    v128_t sums = wasm_i32x4_splat(0);
    uint32_t spaces = 0, i = 0;
    for (; i + 16 <= n; i += 16) {
        const v128_t v = wasm_v128_load(in + i);
        const v128_t lower = wasm_v128_and(wasm_u8x16_ge(v, a), wasm_u8x16_le(v, z));
        // Lanes outside a-z have a zero mask and pass unchanged; 'a' (0x61) loses bit 0x20 and
        // becomes 'A' (0x41).
        wasm_v128_store(out + i, wasm_v128_xor(v, wasm_v128_and(lower, case_bit)));
        // Widening in two steps keeps carries: pairs of bytes reach at most 510 in 16 bits, then
        // 1020 per 32-bit lane.
        sums = wasm_i32x4_add(sums, wasm_u32x4_extadd_pairwise_u16x8(wasm_u16x8_extadd_pairwise_u8x16(v)));
        // The bitmask has one bit per byte lane, so its popcount is the number of spaces in the
        // block.
        spaces += (uint32_t)__builtin_popcount(wasm_i8x16_bitmask(wasm_i8x16_eq(v, space)));
    }
    uint32_t sum = (uint32_t)wasm_i32x4_extract_lane(sums, 0) + (uint32_t)wasm_i32x4_extract_lane(sums, 1) +
                   (uint32_t)wasm_i32x4_extract_lane(sums, 2) + (uint32_t)wasm_i32x4_extract_lane(sums, 3);
    for (; i < n; ++i) {
        const unsigned char c = in[i];
        out[i] = (c >= 'a' && c <= 'z') ? (unsigned char)(c ^ 0x20) : c;
        sum += c;
        spaces += c == ' ';
    }
    put32(out + n, sum);
    put32(out + n + 4, spaces);
    h_emit((int32_t)out, len + 8);
}
