// A client step that fetches the URL its step's config names under "url" (GET, no headers, no body) and
// emits "fetched: status N" with the status of the answer.
#include <stdint.h>

#include "bump_alloc.h"
#include "read_varint.h"
#include "step_config.h"

#define IMPORT(n) __attribute__((import_module("ornavel"), import_name(n)))
IMPORT("fetch") int64_t h_fetch(int32_t, int32_t);
IMPORT("emit") void h_emit(int32_t, int32_t);

static unsigned char* put_varint(unsigned char* out, uint32_t v) {
    while (v >= 0x80) {
        *out++ = (unsigned char)((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *out++ = (unsigned char)v;
    return out;
}

static void emit_text(const char* s) {
    int32_t n = 0;
    while (s[n]) ++n;
    h_emit((int32_t)(uintptr_t)s, n);
}

__attribute__((export_name("run"))) void run(int32_t ptr, int32_t len) {
    (void)len;
    uint32_t url_len = 0;
    const unsigned char* url = config_value(ptr, "url", &url_len);
    if (!url) {
        emit_text("no url in the step's config");
        return;
    }
    // The fetch request record: method, URL, no headers, an empty body, no price_max.
    unsigned char* request = (unsigned char*)(uintptr_t)alloc((int32_t)url_len + 32);
    unsigned char* out = put_varint(request, 3);
    *out++ = 'G';
    *out++ = 'E';
    *out++ = 'T';
    out = put_varint(out, url_len);
    for (uint32_t i = 0; i < url_len; ++i) *out++ = url[i];
    *out++ = 0;  // headers
    *out++ = 0;  // body
    *out++ = 0;  // price_max
    const int64_t reply = h_fetch((int32_t)(uintptr_t)request, (int32_t)(out - request));
    if (reply == 0) {
        emit_text("fetch answered nothing");
        return;
    }
    const unsigned char* answer = (const unsigned char*)(uintptr_t)(uint32_t)((uint64_t)reply >> 32);
    uint32_t status = read_varint(&answer);
    static char text[32] = "fetched: status ";
    char* t = text + 16;
    char digits[8];
    int n = 0;
    do {
        digits[n++] = (char)('0' + status % 10);
        status /= 10;
    } while (status != 0 && n < 8);
    while (n > 0) *t++ = digits[--n];
    *t = 0;
    emit_text(text);
}
