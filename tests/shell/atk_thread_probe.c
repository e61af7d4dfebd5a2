/* Preloaded into Korvana by the real-run test: every ATK call the accessibility bridge makes
 * appends one byte to $KORVANA_ATK_PROBE_FILE, 'M' on the main thread, 'O' on any other. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static void record(void) {
    static int fd = -2;
    if (fd == -2) {
        const char* path = getenv("KORVANA_ATK_PROBE_FILE");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    }
    if (fd < 0) return;
    const char mark = syscall(SYS_gettid) == getpid() ? 'M' : 'O';
    (void)!write(fd, &mark, 1);
}

#define WRAP(ret, name, params, args)                                  \
    ret name params {                                                  \
        static ret (*real) params;                                     \
        if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, #name);         \
        record();                                                      \
        return real args;                                              \
    }

typedef struct _AtkObject AtkObject;
typedef struct _AtkStateSet AtkStateSet;

WRAP(int, atk_object_get_n_accessible_children, (AtkObject * o), (o))
WRAP(AtkObject*, atk_object_ref_accessible_child, (AtkObject * o, int i), (o, i))
WRAP(AtkStateSet*, atk_object_ref_state_set, (AtkObject * o), (o))
WRAP(int, atk_object_get_role, (AtkObject * o), (o))
WRAP(const char*, atk_object_get_name, (AtkObject * o), (o))
WRAP(int, atk_object_get_index_in_parent, (AtkObject * o), (o))
