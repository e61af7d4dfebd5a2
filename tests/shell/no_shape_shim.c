/* Preloaded by the burst test: the X server in use has the SHAPE extension (Xvfb cannot be started
 * without it), so this makes every client library in the process find none. GDK and Korvana both
 * learn about SHAPE through libXext, which asks libX11's XInitExtension. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

typedef struct _XDisplay Display;
typedef struct _XExtCodes XExtCodes;

static int is_shape(const char* name) { return name && strcmp(name, "SHAPE") == 0; }

XExtCodes* XInitExtension(Display* d, const char* name) {
    static XExtCodes* (*real)(Display*, const char*);
    if (is_shape(name)) return NULL;
    if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "XInitExtension");
    return real(d, name);
}

int XQueryExtension(Display* d, const char* name, int* opcode, int* event, int* error) {
    static int (*real)(Display*, const char*, int*, int*, int*);
    if (is_shape(name)) return 0;
    if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "XQueryExtension");
    return real(d, name, opcode, event, error);
}
