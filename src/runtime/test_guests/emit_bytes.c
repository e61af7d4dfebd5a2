// A client step that emits the number of one-byte outputs its step's config names under "count"
// (decimal digits), one emit call per byte: words of nine letters and a blank, so the text wraps.
#include <stdint.h>

#include "bump_alloc.h"
#include "step_config.h"

#define IMPORT(n) __attribute__((import_module("ornavel"), import_name(n)))
IMPORT("emit") void h_emit(int32_t, int32_t);

static const char letters[] = "abcdefghi ";

__attribute__((export_name("run"))) void run(int32_t ptr, int32_t len) {
    (void)len;
    uint32_t value_len = 0;
    const unsigned char* value = config_value(ptr, "count", &value_len);
    uint32_t count = 0;
    for (uint32_t i = 0; value && i < value_len && value[i] >= '0' && value[i] <= '9'; ++i) count = count * 10u + (value[i] - '0');
    for (uint32_t i = 0; i < count; ++i) h_emit((int32_t)(uintptr_t)&letters[i % 10], 1);
}
