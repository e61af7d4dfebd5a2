// Benchmark: one cast of a trivial guest (instantiate from a warm slot, copy 1 KiB in, run, emit 1 KiB,
// build the receipt), against the engine doing the same work without the sandbox around it.
// Prints the median of each, their ratio, and casts per second on 4 threads. Target: under 50 µs a cast.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "ornavel/src/runtime/cast.h"

namespace {

using namespace ornavel;
using Wall = std::chrono::steady_clock;

// Answers every effect with an error and drops what is emitted, so the measured time holds the
// cast's own work and next to nothing of a host's.
class NullHost final : public CastHost {
public:
    Answer<FetchResponse> fetch(const FetchRequest&, std::span<const IpAddress>) override { return std::unexpected("none"); }
    Answer<Delegation> delegate(const DelegateRequest&) override { return std::unexpected("none"); }
    Answer<InvokeResponse> invoke(const InvokeRequest&) override { return std::unexpected("none"); }
    Answer<std::unique_ptr<LlmStream>> llm(const LlmRequest&) override { return std::unexpected("none"); }
    void emit(std::span<const std::uint8_t>) override {}
    void log(const LogRecord&) override {}
    Answer<Seed> seed() override { return std::unexpected("none"); }
};

// Times each call by itself and picks the middle value, which keeps a few slow outliers from
// shifting the result as they would a mean. The partial sort only puts that one element in place.
// For an even n it is the upper middle: with 20'000 samples, index 10'000. n must be at least 1.
template <typename F> double median_ns(int n, F&& f) {
    std::vector<double> t(static_cast<std::size_t>(n));
    for (auto& x : t) {
        const auto a = Wall::now();
        f();
        x = std::chrono::duration<double, std::nano>(Wall::now() - a).count();
    }
    std::nth_element(t.begin(), t.begin() + n / 2, t.end());
    return t[static_cast<std::size_t>(n / 2)];
}

}  // namespace

int main() {
    std::ifstream in{std::string{ORNAVEL_GUEST_DIR} + "/trivial.wasm", std::ios::binary};
    const Bytes module{std::istreambuf_iterator<char>{in}, {}};
    auto rt = build_default_runtime();
    // The comma operator prints the error and then yields 1 as the exit code.
    if (!rt) return std::fprintf(stderr, "%s\n", rt.error().text().c_str()), 1;
    auto artifact = load_artifact(**rt, module);
    if (!artifact) return std::fprintf(stderr, "%s\n", artifact.error().text().c_str()), 1;
    auto o = bind_grant(*rt, default_grant(), std::make_shared<NullHost>());
    if (!o) return 1;
    const Bytes input(1024, 'x');

    // Baseline: the same module on the same engine, with an emit that only copies the bytes out.
    wasm::Linker linker{(*rt)->engine};
    Bytes sink;
    (void)linker.define_func("ornavel", "emit", wasm::FuncType{{wasm::ValType::i32, wasm::ValType::i32}, {}},
                             [&sink](wasm::Caller& c, std::span<const wasm::Value> a, std::span<wasm::Value>) -> wasm::Result<void> {
                                 auto mem = c.memory();
                                 if (!mem) return std::unexpected(mem.error());
                                 // The read fills exactly the span it is given, so the buffer must
                                 // have the guest's length first. Its capacity stays between
                                 // calls, so repeated 1 KiB emits do not allocate again.
                                 sink.resize(static_cast<std::size_t>(a[1].as_i32()));
                                 return mem->read(static_cast<std::uint64_t>(a[0].as_i32()), sink);
                             });
    auto module_c = wasm::Module::compile((*rt)->engine, module);
    auto pre = linker.instantiate_pre(*module_c);
    if (!pre) return 1;
    // Goes through the engine steps of a cast in the same order: new store, fuel, deadline,
    // instantiate, alloc, write, run. If cast gains or loses such a step, this has to follow, or
    // the printed ratio compares different work.
    auto baseline = [&] {
        wasm::Store store{(*rt)->engine};
        (void)store.set_fuel(50'000'000);
        store.set_epoch_deadline(2'000);
        auto inst = (*pre)->instantiate(store);
        auto mem = inst->memory("memory");
        auto alloc = wasm::TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "alloc");
        auto run = wasm::TypedFunc<void(std::int32_t, std::int32_t)>::lookup(*inst, "run");
        const std::int32_t p = *alloc->call(store, 1024);
        (void)mem->write(static_cast<std::uint64_t>(p), input);
        (void)run->call(store, p, 1024);
    };
    std::size_t ok = 0;
    // Checks the size of the output as well as success, so a guest that ends early cannot pass for
    // a fast cast.
    auto one_cast = [&] {
        auto out = cast_live(*o, *artifact, input);
        ok += out.result.has_value() && out.result->size() == 1024;
    };

    for (int i = 0; i < 2'000; ++i) {  // warm the slots and caches
        baseline();
        one_cast();
    }
    const int n = 20'000;
    const double base_ns = median_ns(n, baseline);
    // The warm-up has already counted 2'000 casts; without this reset the total would be 22'000
    // and the check below would report a failure.
    ok = 0;
    const double cast_ns = median_ns(n, one_cast);
    if (ok != static_cast<std::size_t>(n)) return std::fprintf(stderr, "a cast failed\n"), 1;

    // All threads share one bound grant and one artifact. Only successful casts are counted, so a
    // full run prints 40'000 and a smaller number shows failures. The time includes starting and
    // joining the threads.
    std::atomic<std::uint64_t> done{0};
    const auto t0 = Wall::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i)
                if (cast_live(*o, *artifact, input).result) done.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Wall::now() - t0).count();

    std::printf("engine alone (baseline): median %.1f us\n", base_ns / 1e3);
    // Both medians are in nanoseconds: 25'000 would print as 25.0 us and 0.50x of the target.
    std::printf("cast (trivial guest, 1 KiB in and out, receipt): median %.1f us  (%.2fx baseline, %.2fx of the 50 us target)\n",
                cast_ns / 1e3, cast_ns / base_ns, cast_ns / 50'000.0);
    std::printf("4 threads: %.0f casts/s (%llu casts)\n", static_cast<double>(done.load()) / secs,
                static_cast<unsigned long long>(done.load()));
    return 0;
}
