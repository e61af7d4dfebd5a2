/* Preloaded into the page host by the degraded-display test: this Xvfb cannot leave XInputExtension
 * out (it is not among the extensions it disables at run time), so this makes every client library
 * in the process find none. GDK falls back to core events, and Korvana's hooks find no XInput 2. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef struct _XDisplay Display;
typedef struct _XExtCodes XExtCodes;

static int is_xinput(const char* name) { return name && strcmp(name, "XInputExtension") == 0; }

XExtCodes* XInitExtension(Display* d, const char* name) {
    static XExtCodes* (*real)(Display*, const char*);
    if (is_xinput(name)) return NULL;
    if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "XInitExtension");
    return real(d, name);
}

int XQueryExtension(Display* d, const char* name, int* opcode, int* event, int* error) {
    static int (*real)(Display*, const char*, int*, int*, int*);
    if (is_xinput(name)) return 0;
    if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "XQueryExtension");
    return real(d, name, opcode, event, error);
}
