#include "src/app/run_app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include <pthread.h>

#include "account/updater.h"
#include "config/app_config.h"
#include "config/assets.h"
#include "core/app.h"
#include "core/base/process_start.h"
#include "platform/autostart.h"
#include "shell/gtk/gtk_shell.h"

namespace korvana {

namespace {

constexpr std::size_t context_stack = 8 * 1024 * 1024;

struct ContextJob {
    shell::AssetTable assets;
    std::optional<shell::ShellContext> context;
    bool failed = false;
};

void* context_thread_main(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->context = config::generated_context_thread(std::move(job->assets));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "configuration builder failed: %s\n", e.what());
        job->failed = true;
    }
    return nullptr;
}

}  // namespace

int run_app(int argc, char** argv) {
    // Captured before anything can replace the file: the newer-build check stats this path later.
    if (auto exe = platform::current_executable()) set_executable_path(*exe);

    // Started by an install: the old process still holds the single-instance lock until it ends,
    // and would take this launch for a second one.
    if (auto old = after_update_pid(argc, argv); old && !wait_for_process_exit(*old, std::chrono::seconds{10}))
        std::fprintf(stderr, "[korvana] update: the previous process (pid %d) is still running\n", *old);

    // Plug-ins: single instance (inside run_shell, before anything else), launch at login (no extra
    // arguments), updater (configuration only; its endpoint and key travel in the context).
    shell::AppSpec spec = make_app_spec();
    spec.autostart_args = {};

    ContextJob job{generated::embedded_assets(), std::nullopt, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, context_stack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) std::exit(101);

    static const shell::ShellContext context = std::move(*job.context);
    auto code = shell::run_shell(context, std::move(spec), argc, argv);
    if (!code) {
        std::fprintf(stderr, "error while running Korvana: %s\n", code.error().message.c_str());
        return 1;
    }
    return *code;
}

}  // namespace korvana
