#pragma once
// The long-lived half of the sandbox: one engine set up for metered, interruptible execution, the linker
// carrying the nine host functions, the instance pool and the epoch ticker. Thread-safe; shared by every
// thread that loads or casts.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "ornavel/src/runtime/clock.h"
#include "ornavel/src/runtime/errors.h"
#include "ornavel/src/runtime/ticker.h"
#include "wasm/engine.h"

namespace ornavel {

struct Runtime {
    std::shared_ptr<wasm::Engine> engine;
    wasm::Linker linker;
    std::shared_ptr<TickerState> ticker;
    std::uint64_t max_memory_bytes = 0;
    std::uint32_t pool_slots = 0;
    std::shared_ptr<Clock> clock;  // what casts measure compute and effect time with
    std::thread ticker_thread;

    Runtime(std::shared_ptr<wasm::Engine> e, wasm::Linker l) : engine{std::move(e)}, linker{std::move(l)} {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // shutdown_runtime
};

// A loaded guest: compiled by one runtime's engine, pre-linked, named by the SHA-256 of its bytes.
struct Artifact {
    std::string hash;
    std::shared_ptr<const wasm::InstancePre> pre;
};

std::expected<std::shared_ptr<Runtime>, OrnavelError> build_runtime(std::uint64_t max_memory_bytes,
                                                                    std::uint32_t pool_slots);
// Tests hand in a clock of their own.
std::expected<std::shared_ptr<Runtime>, OrnavelError> build_runtime(std::uint64_t max_memory_bytes,
                                                                    std::uint32_t pool_slots,
                                                                    std::shared_ptr<Clock> clock);
// 32 MiB of linear memory per guest, 1,024 pool slots.
std::expected<std::shared_ptr<Runtime>, OrnavelError> build_default_runtime();

// Requirements are checked on the raw bytes before anything is compiled.
std::expected<Artifact, OrnavelError> load_artifact(const Runtime& runtime, std::span<const std::uint8_t> bytes);

// Stops and joins the ticker; run by the runtime's destructor when its last holder lets go.
void shutdown_runtime(Runtime& runtime);

}  // namespace ornavel
