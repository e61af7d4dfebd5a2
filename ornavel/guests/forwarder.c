// A test guest that performs whatever host calls its input asks for, so host-function tests are tables
// of inputs. Input: a sequence of operations, each
//   u8 code, u8 flags, arguments
// flags: 1 = emit the reply bytes the call returned, 2 = emit the raw result (8 bytes, or 4 for llm_open),
//        4 = trap when a memory growth fails.
// codes 1 fetch, 2 delegate, 3 llm_open, 5 price, 6 invoke, 7 emit, 8 log take
//        u8 0, u32 length, that many payload bytes (passed in place), or u8 1, i32 ptr, i32 len (raw);
// code 4 llm_next takes i32 id; code 9 seed takes nothing;
// 16 grow u32 pages; 17 trap; 18 spin forever; 19 the next alloc returns i32 value;
// 20 u32 length, an operation of that length that the next alloc performs first.
// Integers are little-endian.
#include <stdint.h>

#define IMPORT(n) __attribute__((import_module("ornavel"), import_name(n)))
IMPORT("fetch") int64_t h_fetch(int32_t, int32_t);
IMPORT("delegate") int64_t h_delegate(int32_t, int32_t);
IMPORT("llm_open") int32_t h_llm_open(int32_t, int32_t);
IMPORT("llm_next") int64_t h_llm_next(int32_t);
IMPORT("price") int64_t h_price(int32_t, int32_t);
IMPORT("invoke") int64_t h_invoke(int32_t, int32_t);
IMPORT("emit") void h_emit(int32_t, int32_t);
IMPORT("log") int64_t h_log(int32_t, int32_t);
IMPORT("seed") int64_t h_seed(void);

extern unsigned char __heap_base;
static uint32_t heap_top;
static int have_override;
static int32_t override_value;
static const unsigned char* hook;
static volatile uint32_t spin_counter;

static uint32_t rd32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static const unsigned char* exec_op(const unsigned char* p);

__attribute__((export_name("alloc"))) int32_t alloc(int32_t n) {
    if (hook) {
        const unsigned char* h = hook;
        hook = 0;
        exec_op(h);
    }
    if (have_override) {
        have_override = 0;
        return override_value;
    }
    if (!heap_top) heap_top = (uint32_t)&__heap_base;
    uint32_t start = (heap_top + 7u) & ~7u;
    uint32_t end = start + (uint32_t)n;
    uint32_t have = (uint32_t)__builtin_wasm_memory_size(0) * 65536u;
    if (end > have) {
        uint32_t pages = (end - have + 65535u) / 65536u;
        if ((int32_t)__builtin_wasm_memory_grow(0, pages) < 0) __builtin_trap();
    }
    heap_top = end;
    return (int32_t)start;
}

static void emit_word(uint64_t w, int bytes) {
    unsigned char* b = (unsigned char*)(uintptr_t)alloc(8);
    for (int i = 0; i < bytes; ++i) b[i] = (unsigned char)(w >> (8 * i));
    h_emit((int32_t)(uintptr_t)b, bytes);
}

static void emit_reply(int64_t w) {
    if (w == 0) return;
    h_emit((int32_t)((uint64_t)w >> 32), (int32_t)(uint32_t)w);
}

static const unsigned char* exec_op(const unsigned char* p) {
    const unsigned char code = p[0], flags = p[1];
    p += 2;
    int32_t ptr = 0, len = 0;
    if (code == 1 || code == 2 || code == 3 || code == 5 || code == 6 || code == 7 || code == 8) {
        if (*p++ == 0) {
            len = (int32_t)rd32(p);
            ptr = (int32_t)(uintptr_t)(p + 4);
            p += 4 + (uint32_t)len;
        } else {
            ptr = (int32_t)rd32(p);
            len = (int32_t)rd32(p + 4);
            p += 8;
        }
    }
    int64_t w = 0;
    switch (code) {
        case 1: w = h_fetch(ptr, len); break;
        case 2: w = h_delegate(ptr, len); break;
        case 3: {
            int32_t id = h_llm_open(ptr, len);
            if (flags & 2) emit_word((uint32_t)id, 4);
            return p;
        }
        case 4: w = h_llm_next((int32_t)rd32(p)); p += 4; break;
        case 5: w = h_price(ptr, len); break;
        case 6: w = h_invoke(ptr, len); break;
        case 7: h_emit(ptr, len); return p;
        case 8: w = h_log(ptr, len); break;
        case 9: w = h_seed(); break;
        case 16:
            if ((int32_t)__builtin_wasm_memory_grow(0, rd32(p)) < 0 && (flags & 4)) __builtin_trap();
            return p + 4;
        case 17: __builtin_trap();
        case 18:
            for (;;) spin_counter = spin_counter + 1;
        case 19:
            have_override = 1;
            override_value = (int32_t)rd32(p);
            return p + 4;
        case 20:
            hook = p + 4;
            return p + 4 + rd32(p);
        default: __builtin_trap();
    }
    if (flags & 1) emit_reply(w);
    if (flags & 2) emit_word((uint64_t)w, 8);
    return p;
}

__attribute__((export_name("run"))) void run(int32_t ptr, int32_t len) {
    const unsigned char* p = (const unsigned char*)(uintptr_t)ptr;
    const unsigned char* end = p + len;
    while (p < end) p = exec_op(p);
}
