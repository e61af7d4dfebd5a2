// The `alloc` export a test guest's host calls to place the step's input: a bump allocator over the
// module's memory, grown as needed; nothing is ever freed (a cast is short).
#pragma once
#include <stdint.h>

extern unsigned char __heap_base;
static uint32_t heap_top;

__attribute__((export_name("alloc"))) int32_t alloc(int32_t n) {
    if (heap_top == 0) heap_top = ((uint32_t)(uintptr_t)&__heap_base + 15u) & ~15u;
    const uint32_t at = heap_top;
    const uint32_t end = at + (((uint32_t)n + 15u) & ~15u);
    const uint32_t have = (uint32_t)__builtin_wasm_memory_size(0) * 65536u;
    if (end > have && __builtin_wasm_memory_grow(0, (end - have + 65535u) / 65536u) < 0) return -1;
    heap_top = end;
    return (int32_t)at;
}
