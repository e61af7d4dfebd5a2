#include "core/base/app_ctx.h"

#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

namespace korvana {

AppCtx& registered_app_ctx(shell::Shell& app, const char* who) {
    auto ctx = app.try_state<AppCtx>();
    if (!ctx) {
        std::fprintf(stderr, "AppCtx is not registered: %s ran before start-up finished\n", who);
        std::abort();
    }
    return *ctx;  // registered for the life of the process
}

}  // namespace korvana
