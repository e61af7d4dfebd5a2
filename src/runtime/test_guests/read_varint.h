// The length prefixes of a step's input record, for the test guests: a varint of at most five bytes
// (a test's record is far shorter than 4 GiB).
#pragma once
#include <stdint.h>

static uint32_t read_varint(const unsigned char** p) {
    uint32_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
        const unsigned char b = *(*p)++;
        v |= (uint32_t)(b & 0x7F) << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}
