#pragma once
// The application started over the headless shell with fakes, in a fresh directory.
#include <chrono>
#include <deque>
#include <thread>

#include "core/app.h"
#include "core/base/app_ctx.h"
#include "core/token/session_token.h"
#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_known_folders.h"
#include "platform/fake/fake_task_runtime.h"
#include "platform/fake/fake_url_opener.h"
#include "platform/fake/temp_dir.h"
#include "shell/headless/headless_shell.h"

namespace korvana::testing_support {

inline constexpr const char* test_identifier = "app.korvana.test";
inline constexpr const char* test_backend = "http://127.0.0.1:1";
inline constexpr const char* test_web_origin = "https://korvana.test";
inline constexpr const char* test_key = "00112233445566778899aabbccddeeff0011223344556677";

// The token warm-up thread is detached and may still read a store after its test ended, so the
// stores live as long as the process.
inline platform::FakeCredentialStore& new_store() {
    static std::mutex m;
    static auto* stores = new std::deque<platform::FakeCredentialStore>();
    std::lock_guard lock{m};
    return stores->emplace_back();
}

struct TestApp {
    platform::TempDir root;
    platform::FakeAutostart autostart;
    platform::FakeTaskRuntime tasks;
    platform::FakeClock clock;  // background retries sleep on it, instantly
    platform::FakeKnownFolders folders;
    platform::FakeUrlOpener opener;
    platform::FakeCredentialStore& store = new_store();
    std::filesystem::path data_dir = root / "data";
    std::filesystem::path log_dir = root / "logs";
    std::unique_ptr<shell::HeadlessShell> shell;
    // The application the shell ran, as `make_app_spec` described it, and what its setup built:
    // the command context and its shared state.
    shell::AppSpec spec;
    std::shared_ptr<StartedApp> started = std::make_shared<StartedApp>();
    std::shared_ptr<AppCtx> ctx;

    // The account service start-up hands every module; a test's own service is set before start().
    std::string backend_url = test_backend;

    // The updater's configuration and seams; unset, start-up gives it none.
    std::shared_ptr<UpdaterEnvironment> updater;

    // Start-up checks of the session's services; unset, they are not made.
    std::function<Result<void>()> check_session_bus, check_secret_service;

    AppEnvironment environment() {
        AppEnvironment env{test_identifier,   backend_url,          test_key,        &store, &folders, false,
                           check_session_bus, check_secret_service, test_web_origin, &opener, updater};
        env.clock = &clock;
        return env;
    }

    // Starts with the data and log directories as set above (an empty path: unresolvable).
    Result<void> start() { return start_on(tasks); }

    // As start(), with the tasks on `runtime` (the real thread pool, say) in place of the queue the
    // test runs itself.
    Result<void> start_on(platform::TaskRuntime& runtime) {
        shell::HeadlessShell::Options o;
        o.autostart = &autostart;
        o.tasks = &runtime;
        if (!data_dir.empty()) o.data_dir = data_dir;
        if (!log_dir.empty()) o.log_dir = log_dir;
        return start_with(std::move(o));
    }

    Result<void> start_with(shell::HeadlessShell::Options o) {
        folders.fallback = root / "fallback";
        forget_log_file_for_tests();
        shell = std::make_unique<shell::HeadlessShell>(std::move(o));
        spec = make_app_spec(environment(), started);
        auto r = shell->run_setup(spec);
        if (started->dispatcher) ctx = context().app;
        wait_for_token_warmup();
        return r;
    }

    void wait_for_token_warmup() {
        for (int i = 0; i < 2000 && session_token_cache()->state() == TokenCache::State::not_loaded; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // What the page commands and the tray work with; only once start() has succeeded.
    const CommandContext& context() const { return started->dispatcher->context(); }

    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        for (auto& line : log_snapshot(ctx->log_ring)) out.push_back(line.substr(9));
        return out;
    }

    // trigger_test runs the trigger on a detached thread that reads the application's state; whoever
    // calls it waits for that thread's last line before the application goes away.
    bool trigger_thread_ended(std::chrono::seconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& m : log_messages())
                if (m == "trigger: ignored — no display for the hotkey") return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    ~TestApp() { forget_log_file_for_tests(); }
};

}  // namespace korvana::testing_support
