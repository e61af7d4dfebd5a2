// wasm-bench coremark FILE [--no-metering]: CoreMark on this engine, with fuel and epoch checks on
// unless --no-metering; then a fixed workload timed against Debian's wasm-interp in the same run, and
// the cost of instantiating a small module from a warm pool slot.
#include "wasm/engine.h"

#include <chrono>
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
    Store store(e);
    arm(store, metered);
    auto inst = linker.instantiate(store, *mod);
    if (!inst) {
        std::fprintf(stderr, "instantiate: %s\n", inst.error().message.c_str());
        return 1;
    }
    auto run = TypedFunc<float()>::lookup(*inst, "run");
    if (!run) {
        std::fprintf(stderr, "run: %s\n", run.error().message.c_str());
        return 1;
    }
    auto score = run->call(store);
    if (!score) {
        std::fprintf(stderr, "trap: %s\n", score.error().message.c_str());
        return 1;
    }
    std::printf("CoreMark: %.0f%s\n", static_cast<double>(*score), metered ? "" : " (no metering)");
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "coremark") != 0) {
        std::fprintf(stderr, "usage: wasm-bench coremark FILE [--no-metering]\n");
        return 2;
    }
    const bool metered = !(argc > 3 && std::strcmp(argv[3], "--no-metering") == 0);
    if (int rc = coremark(argv[2], metered)) return rc;
    if (int rc = workload(metered)) return rc;
    return warm_instantiation();
}
