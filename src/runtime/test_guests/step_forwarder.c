// The sandbox tests' forwarder guest behind a client step's input record: the record's first field
// (the selection) is the forwarder's script, so a step can be made to fetch, delegate or emit in
// pieces. The forwarder's own exports are renamed out of the way; this guest exports alloc and run.
#define export_name(n) export_name("forwarder_" n)
#include "forwarder.c"
#undef export_name

#include "read_varint.h"

__attribute__((export_name("alloc"))) int32_t step_alloc(int32_t n) { return alloc(n); }

__attribute__((export_name("run"))) void step_run(int32_t ptr, int32_t len) {
    (void)len;
    const unsigned char* p = (const unsigned char*)(uintptr_t)ptr;
    const uint32_t script_len = read_varint(&p);
    run((int32_t)(uintptr_t)p, (int32_t)script_len);
}
