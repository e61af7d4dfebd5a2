// A step's config as the test guests read it from the first input record of a run: the selection,
// the text so far, then the (key, value) pairs.
#pragma once
#include <stdint.h>

#include "read_varint.h"

// The value the config holds under `key`, its length in *len; 0 when it holds none (the last pair
// under a key counts).
static const unsigned char* config_value(int32_t record, const char* key, uint32_t* len) {
    const unsigned char* p = (const unsigned char*)(uintptr_t)record;
    for (int field = 0; field < 2; ++field) {  // the selection, the text so far
        const uint32_t n = read_varint(&p);
        p += n;
    }
    uint32_t key_len = 0;
    while (key[key_len]) ++key_len;
    const unsigned char* found = 0;
    for (uint32_t pairs = read_varint(&p); pairs > 0; --pairs) {
        const uint32_t n = read_varint(&p);
        const unsigned char* k = p;
        p += n;
        const uint32_t value_len = read_varint(&p);
        uint32_t same = 0;
        while (n == key_len && same < n && k[same] == (unsigned char)key[same]) ++same;
        if (n == key_len && same == n) {
            found = p;
            *len = value_len;
        }
        p += value_len;
    }
    return found;
}
