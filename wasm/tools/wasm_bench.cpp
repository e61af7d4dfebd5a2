// wasm-bench coremark FILE [--no-metering]: CoreMark on this engine, with fuel and epoch checks on
// unless --no-metering; then a fixed workload timed against Debian's wasm-interp in the same run, and
// the cost of instantiating a small module from a warm pool slot.
//
// wasm-bench coremark-fixed FILE [--step-ms N] [--no-metering]: CoreMark with `clock_ms` answered by a
// fake clock that advances N ms per call, so the number of iterations it runs depends on N alone, not on
// the machine: what an instruction counter (scripts/coremark-instructions) measures.
//
// wasm-bench coremark-interp FILE [--no-metering]: CoreMark with the clock built into the module
// (coremark-fakeclock.wasm in the build tree), on this engine and on wasm-interp; the plain
// `coremark` mode runs it too.
#include "wasm/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace wasm;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::shared_ptr<Engine> engine(bool metered, std::optional<PoolConfig> pool = {}) {
    EngineConfig c;
    c.fuel = metered;
    c.epoch_interruption = metered;
    c.pool = pool;
    return *Engine::create(c);
}

void arm(Store& store, bool metered) {
    if (!metered) return;
    (void)store.set_fuel(~0ull);
    store.set_epoch_deadline(~0ull);
}

// The module instantiated in `store` and its "run" export; when either fails, why, on standard error.
std::optional<TypedFunc<float()>> instantiate_run(const Linker& linker, Store& store,
                                                  const std::shared_ptr<const Module>& mod) {
    auto inst = linker.instantiate(store, mod);
    if (!inst) {
        std::fprintf(stderr, "instantiate: %s\n", inst.error().message.c_str());
        return std::nullopt;
    }
    auto run = TypedFunc<float()>::lookup(*inst, "run");
    if (!run) {
        std::fprintf(stderr, "run: %s\n", run.error().message.c_str());
        return std::nullopt;
    }
    return std::move(*run);
}

int coremark(const std::string& file, bool metered) {
    auto e = engine(metered);
    auto mod = Module::compile(e, read_file(file));
    if (!mod) {
        std::fprintf(stderr, "compile: %s\n", mod.error().message.c_str());
        return 1;
    }
    Linker linker(e);
    const auto start = Clock::now();
    (void)linker.define_func("env", "clock_ms", FuncType{{}, {ValType::i64}},
                             [start](Caller&, std::span<const Value>, std::span<Value> out) -> Result<void> {
                                 out[0] = Value::i64(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         Clock::now() - start).count());
                                 return {};
                             });
    // CoreMark itself scores 0 when its timed run ends under 10 s; it calibrates on a first pass, so
    // load that drops between the two passes can cause it. Such a run is repeated, up to three times.
    float result = 0;
    for (int attempt = 0; attempt < 3 && result == 0; ++attempt) {
        Store store(e);
        arm(store, metered);
        auto run = instantiate_run(linker, store, *mod);
        if (!run) return 1;
        auto score = run->call(store);
        if (!score) {
            std::fprintf(stderr, "trap: %s\n", score.error().message.c_str());
            return 1;
        }
        result = *score;
    }
    const float* score = &result;
    std::printf("CoreMark: %.0f%s\n", static_cast<double>(*score), metered ? "" : " (no metering)");
    return 0;
}

// CoreMark calibrates by running 10, 100, 1000, ... iterations until one pass takes at least a second,
// then scales that count to ten seconds. A fake clock makes every pass last one step, so the first pass
// ends the calibration when the step is at least a second.
struct FixedRun {
    std::uint64_t calibration = 0, timed = 0;
};
std::optional<FixedRun> fixed_iterations(std::uint64_t step_ms) {
    if (step_ms < 1000) return std::nullopt;  // calibration would never end
    const std::uint64_t secs = step_ms / 1000;
    return FixedRun{10, 10 * (10 / secs + 1)};
}

int coremark_fixed(const std::string& file, std::uint64_t step_ms, bool metered) {
    const auto iters = fixed_iterations(step_ms);
    if (!iters) {
        std::fprintf(stderr, "--step-ms must be at least 1000\n");
        return 2;
    }
    auto e = engine(metered);
    auto mod = Module::compile(e, read_file(file));
    if (!mod) {
        std::fprintf(stderr, "compile: %s\n", mod.error().message.c_str());
        return 1;
    }
    Linker linker(e);
    auto now = std::make_shared<std::int64_t>(0);
    (void)linker.define_func("env", "clock_ms", FuncType{{}, {ValType::i64}},
                             [now, step_ms](Caller&, std::span<const Value>, std::span<Value> out) -> Result<void> {
                                 *now += static_cast<std::int64_t>(step_ms);
                                 out[0] = Value::i64(*now);
                                 return {};
                             });
    Store store(e);
    arm(store, metered);
    auto run = instantiate_run(linker, store, *mod);
    if (!run) return 1;
    const auto used_before = metered ? ~0ull - *store.get_fuel() : 0;
    auto score = run->call(store);
    if (!score) {
        std::fprintf(stderr, "trap: %s\n", score.error().message.c_str());
        return 1;
    }
    // CoreMark scores only timed passes of ten seconds or more; such a score is iterations per second,
    // which must agree with the count predicted above.
    if (step_ms >= 10000) {
        const double seen = static_cast<double>(*score) * static_cast<double>(step_ms) / 1000.0;
        if (std::llround(seen) != static_cast<long long>(iters->timed)) {
            std::fprintf(stderr, "CoreMark ran %.1f timed iterations, %llu expected\n", seen,
                         static_cast<unsigned long long>(iters->timed));
            return 1;
        }
    }
    std::printf("iterations: %llu (%llu calibration + %llu timed), fake clock step %llu ms%s\n",
                static_cast<unsigned long long>(iters->calibration + iters->timed),
                static_cast<unsigned long long>(iters->calibration), static_cast<unsigned long long>(iters->timed),
                static_cast<unsigned long long>(step_ms), metered ? "" : " (no metering)");
    if (metered)
        std::printf("fuel used: %llu\n", static_cast<unsigned long long>(~0ull - *store.get_fuel() - used_before));
    return 0;
}

// A loop of integer arithmetic, memory traffic and calls: the fixed workload both interpreters run.
const char* workload_wat = R"((module
  (memory 1)
  (func $mix (param i32 i32) (result i32)
    (i32.xor (i32.mul (local.get 0) (i32.const 1103515245)) (i32.add (local.get 1) (i32.const 12345))))
  (func (export "work") (result i32)
    (local $i i32) (local $acc i32) (local $p i32)
    (local.set $acc (i32.const 7))
    (block $done
      (loop $top
        (br_if $done (i32.ge_u (local.get $i) (i32.const 20000000)))
        (local.set $p (i32.and (i32.shl (local.get $i) (i32.const 2)) (i32.const 65532)))
        (i32.store (local.get $p) (i32.add (i32.load (local.get $p)) (local.get $acc)))
        (local.set $acc (call $mix (local.get $acc) (local.get $i)))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $top)))
    (local.get $acc)))
)";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int workload(bool metered) {
    char dir[] = "/tmp/wasm_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string wat = std::string(dir) + "/w.wat", bin = std::string(dir) + "/w.wasm";
    std::ofstream(wat) << workload_wat;
    if (std::system(("wat2wasm " + wat + " -o " + bin).c_str()) != 0) {
        std::fprintf(stderr, "wat2wasm failed\n");
        return 1;
    }
    auto e = engine(metered);
    auto mod = Module::compile(e, read_file(bin));
    Store store(e);
    arm(store, metered);
    auto inst = Linker(e).instantiate(store, *mod);
    auto work = TypedFunc<std::int32_t()>::lookup(*inst, "work");
    auto t0 = Clock::now();
    auto ours = work->call(store);
    const double ours_s = seconds_since(t0);
    t0 = Clock::now();
    const int rc = std::system(("wasm-interp --run-all-exports " + bin + " > /dev/null").c_str());
    const double theirs_s = seconds_since(t0);
    std::remove(wat.c_str());
    std::remove(bin.c_str());
    rmdir(dir);
    if (!ours || rc != 0) {
        std::fprintf(stderr, "workload failed\n");
        return 1;
    }
    std::printf("workload: this engine %.3f s, wasm-interp %.3f s, speed ratio %.2fx\n", ours_s, theirs_s,
                theirs_s / ours_s);
    return 0;
}

// CoreMark with its clock built into the module (a build step rewrites it), so Debian's wasm-interp,
// which cannot supply imports, runs the same work: the best of three runs of each engine.
int coremark_vs_interp(const std::string& file, bool metered) {
    auto e = engine(metered);
    auto mod = Module::compile(e, read_file(file));
    if (!mod) {
        std::fprintf(stderr, "compile %s: %s\n", file.c_str(), mod.error().message.c_str());
        return 1;
    }
    double ours_s = 1e9, theirs_s = 1e9;
    for (int i = 0; i < 3; ++i) {
        Store store(e);
        arm(store, metered);
        auto inst = Linker(e).instantiate(store, *mod);
        if (!inst) {
            std::fprintf(stderr, "instantiate: %s\n", inst.error().message.c_str());
            return 1;
        }
        auto run = TypedFunc<float()>::lookup(*inst, "run");
        const auto t0 = Clock::now();
        auto r = run ? run->call(store) : Result<float>(std::unexpected(run.error()));
        ours_s = std::min(ours_s, seconds_since(t0));
        if (!r) {
            std::fprintf(stderr, "CoreMark on this engine: %s\n", r.error().message.c_str());
            return 1;
        }
    }
    for (int i = 0; i < 3; ++i) {
        const auto t0 = Clock::now();
        if (std::system(("wasm-interp --run-all-exports '" + file + "' > /dev/null").c_str()) != 0) {
            std::fprintf(stderr, "CoreMark on wasm-interp failed\n");
            return 1;
        }
        theirs_s = std::min(theirs_s, seconds_since(t0));
    }
    std::printf("CoreMark, built-in fake clock: this engine %.3f s%s, wasm-interp %.3f s, speed ratio %.2fx\n",
                ours_s, metered ? "" : " (no metering)", theirs_s, theirs_s / ours_s);
    return 0;
}

int warm_instantiation() {
    PoolConfig pc;
    pc.slots = 16;
    auto e = engine(true, pc);
    const std::uint8_t small[] = {0, 'a', 's', 'm', 1, 0, 0, 0, 5, 3, 1, 0, 1};  // one memory of one page
    auto mod = Module::compile(e, small);
    auto pre = *Linker(e).instantiate_pre(*mod);
    {
        Store warmup(e);
        (void)pre->instantiate(warmup);
    }
    constexpr int n = 20000;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        Store s(e);
        (void)s.set_fuel(1000);
        if (!pre->instantiate(s)) return 1;
    }
    std::printf("instantiate from a warm pool slot: %.2f us\n", seconds_since(t0) * 1e6 / n);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: wasm-bench coremark FILE [--no-metering]\n"
                         "       wasm-bench coremark-fixed FILE [--step-ms N] [--no-metering]\n"
                         "       wasm-bench coremark-interp FAKECLOCK_FILE [--no-metering]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    if (std::strcmp(argv[1], "coremark-fixed") == 0) {
        bool metered = true;
        std::uint64_t step = 1000;
        for (int i = 3; i < argc; ++i) {
            if (std::strcmp(argv[i], "--no-metering") == 0) metered = false;
            else if (std::strcmp(argv[i], "--step-ms") == 0 && i + 1 < argc) step = std::strtoull(argv[++i], nullptr, 10);
            else return usage();
        }
        return coremark_fixed(argv[2], step, metered);
    }
    if (std::strcmp(argv[1], "coremark-interp") == 0) {
        if (argc > 4 || (argc == 4 && std::strcmp(argv[3], "--no-metering") != 0)) return usage();
        return coremark_vs_interp(argv[2], argc == 3);
    }
    if (std::strcmp(argv[1], "coremark") != 0) return usage();
    const bool metered = !(argc > 3 && std::strcmp(argv[3], "--no-metering") == 0);
    if (int rc = coremark(argv[2], metered)) return rc;
    if (int rc = workload(metered)) return rc;
#ifdef FAKECLOCK_COREMARK
    if (int rc = coremark_vs_interp(FAKECLOCK_COREMARK, metered)) return rc;
#endif
    return warm_instantiation();
}
