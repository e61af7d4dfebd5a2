// A client step that emits the number of one-byte outputs its step's config names under "count"
// (decimal digits), one emit call per byte: words of nine letters and a blank, so the text wraps.
// The config reaches the first step of a run in its input record: the selection, the text so far,
// then the (key, value) pairs.
#include <stdint.h>

#include "bump_alloc.h"
#include "read_varint.h"

#define IMPORT(n) __attribute__((import_module("ornavel"), import_name(n)))
IMPORT("emit") void h_emit(int32_t, int32_t);

static const char letters[] = "abcdefghi ";

__attribute__((export_name("run"))) void run(int32_t ptr, int32_t len) {
    (void)len;
    const unsigned char* p = (const unsigned char*)(uintptr_t)ptr;
    p += read_varint(&p);  // the selection
    p += read_varint(&p);  // the text so far
    uint32_t count = 0;
    for (uint32_t pairs = read_varint(&p); pairs > 0; --pairs) {
        const uint32_t key_len = read_varint(&p);
        const unsigned char* key = p;
        p += key_len;
        const uint32_t value_len = read_varint(&p);
        if (key_len == 5 && key[0] == 'c' && key[1] == 'o' && key[2] == 'u' && key[3] == 'n' && key[4] == 't') {
            for (uint32_t i = 0; i < value_len && p[i] >= '0' && p[i] <= '9'; ++i) count = count * 10u + (p[i] - '0');
        }
        p += value_len;
    }
    for (uint32_t i = 0; i < count; ++i) h_emit((int32_t)(uintptr_t)&letters[i % 10], 1);
}
