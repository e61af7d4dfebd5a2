/*
 * Builds the shared runtime, loads guests into it and stops its ticker thread. build_runtime
 * checks the limits, creates the engine, registers the host functions on the linker and starts the
 * ticker last, so a failure at an earlier step has no thread to stop. load_artifact then uses that
 * engine and linker to turn raw bytes into a pre-linked artifact. Failures come back as
 * OrnavelError values, with engine messages wrapped in err::Engine.
 */
#include "ornavel/src/runtime/runtime.h"

#include "ornavel/src/evidence/requirements.h"
#include "ornavel/src/runtime/sha256_hex.h"
#include "ornavel/src/shims/guest_abi.h"

namespace ornavel {

std::shared_ptr<Clock> steady_clock() {
    struct Steady final : Clock {
        TimePoint now() const override { return std::chrono::steady_clock::now(); }
    };
    static const std::shared_ptr<Clock> clock = std::make_shared<Steady>();
    return clock;
}

Runtime::~Runtime() { shutdown_runtime(*this); }

void shutdown_runtime(Runtime& runtime) {
    // The ticker is null when its thread could not be started, and then there is nothing to stop.
    if (!runtime.ticker) return;
    runtime.ticker->shutdown.store(true);
    {
        // Notifying under the mutex closes the gap in which a waiter that checks the flag under
        // this same mutex has seen it unset but is not yet asleep.
        std::lock_guard lock{runtime.ticker->mutex};
        runtime.ticker->wake.notify_all();
    }
    // The joinable test makes a second call harmless. The join itself is required: destroying a
    // std::thread that is still joinable ends the process.
    if (runtime.ticker_thread.joinable()) runtime.ticker_thread.join();
}

std::expected<std::shared_ptr<Runtime>, OrnavelError> build_runtime(std::uint64_t max_memory_bytes,
                                                                    std::uint32_t pool_slots) {
    return build_runtime(max_memory_bytes, pool_slots, steady_clock());
}

std::expected<std::shared_ptr<Runtime>, OrnavelError> build_runtime(std::uint64_t max_memory_bytes,
                                                                    std::uint32_t pool_slots,
                                                                    std::shared_ptr<Clock> clock) {
    if (pool_slots == 0) return std::unexpected(err::InvalidRuntimeConfig{"pool_slots must be > 0"});
    if (max_memory_bytes == 0) return std::unexpected(err::InvalidRuntimeConfig{"max_memory_bytes must be > 0"});
    // Exactly 4 GiB is accepted. It is a whole number of pages, so the rounding below cannot carry
    // an accepted limit past it; a limit of 1 rounds up to 65,536.
    if (max_memory_bytes > 4'294'967'296ull)
        return std::unexpected(err::InvalidRuntimeConfig{"max_memory_bytes exceeds the wasm32 address space"});

    wasm::EngineConfig config;
    config.fuel = true;
    config.epoch_interruption = true;
    config.relaxed_simd = false;
    config.threads = false;
    wasm::PoolConfig pool;
    pool.slots = pool_slots;
    // The pool reserves whole 64 KiB pages; the exact byte limit is the grant's, enforced by each cast's limiter.
    pool.max_memory_bytes = (max_memory_bytes + 65'535) / 65'536 * 65'536;
    pool.memories_per_module = 1;
    pool.tables_per_module = 1;
    pool.table_elements = 20'000;
    pool.instance_context_bytes = 1ull << 20;
    pool.warm_slots = 100;
    pool.keep_resident_bytes = 0;  // a reset slot holds nothing of the guest that used it
    config.pool = pool;
    auto engine = wasm::Engine::create(config);
    if (!engine) return std::unexpected(err::Engine{engine.error().message});

    wasm::Linker linker{*engine};
    if (auto r = register_host_functions(linker); !r) return std::unexpected(err::Engine{r.error().message});

    auto runtime = std::make_shared<Runtime>(*engine, std::move(linker));
    // Keeps the limit as the caller gave it, not the page-rounded figure handed to the pool.
    runtime->max_memory_bytes = max_memory_bytes;
    runtime->pool_slots = pool_slots;
    runtime->clock = clock ? std::move(clock) : steady_clock();
    runtime->ticker = std::make_shared<TickerState>();
    try {
        // The thread gets its own shared_ptr copies of the ticker state and the engine, not of the
        // Runtime. Holding the Runtime would keep its destructor, and so the shutdown, from ever
        // running.
        runtime->ticker_thread = std::thread{epoch_ticker, runtime->ticker, runtime->engine};
    } catch (const std::system_error& e) {
        // Without the ticker no compute budget could ever end a cast; refuse to serve at all.
        runtime->ticker.reset();
        // With the ticker already reset, the destructor that runs on this return finds nothing to
        // join.
        return std::unexpected(err::Engine{std::string{"cannot start the epoch ticker: "} + e.what()});
    }
    return runtime;
}

std::expected<std::shared_ptr<Runtime>, OrnavelError> build_default_runtime() {
    return build_runtime(33'554'432, 1024);
}

std::expected<Artifact, OrnavelError> load_artifact(const Runtime& runtime, std::span<const std::uint8_t> bytes) {
    if (auto refusal = check_requirements(bytes)) return std::unexpected(err::RequirementsContradict{*refusal});
    auto module = wasm::Module::compile(runtime.engine, bytes);
    if (!module) return std::unexpected(err::Engine{module.error().message});
    // Imports are matched against the registered host functions here, so a guest importing an
    // unknown one fails at load rather than at its first cast.
    auto pre = runtime.linker.instantiate_pre(*module);
    if (!pre) return std::unexpected(err::Engine{pre.error().message});
    return Artifact{sha256_hex(bytes), std::move(*pre)};
}

}  // namespace ornavel
