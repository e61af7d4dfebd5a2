// Compile, instantiate and run arbitrary bytes under bounded fuel and memory. Any outcome that is an
// error value is fine; a crash or a sanitizer report is a finding.
#include "wasm/engine.h"

#include <cstddef>
#include <cstdint>

namespace {

class Cap : public wasm::ResourceLimiter {
public:
    bool memory_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        return desired <= (16u << 20);
    }
    bool table_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        return desired <= 10000;
    }
};

const std::shared_ptr<wasm::Engine>& engine() {
    static const auto e = [] {
        wasm::EngineConfig c;
        c.fuel = true;
        c.epoch_interruption = true;
        return *wasm::Engine::create(c);
    }();
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto mod = wasm::Module::compile(engine(), {data, size});
    if (!mod) return 0;
    wasm::Linker linker(engine());
    for (const auto& im : (*mod)->imports()) {
        if (im.kind != wasm::ExternKind::func) return 0;
        (void)linker.define_func(im.module, im.name, im.func,
                                 [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value> out) -> wasm::Result<void> {
                                     for (auto& v : out) v.bits = 0;
                                     return {};
                                 });
    }
    Cap cap;
    wasm::Store store(engine());
    store.set_limiter(&cap);
    (void)store.set_fuel(20000);
    auto inst = linker.instantiate(store, *mod);
    if (!inst) return 0;
    for (const auto& ex : (*mod)->exports()) {
        if (ex.kind != wasm::ExternKind::func) continue;
        auto f = inst->func(ex.name);
        std::vector<wasm::Value> args, results(ex.func.results.size());
        for (auto t : ex.func.params) args.push_back(wasm::Value{t, 0});
        (void)store.set_fuel(20000);
        (void)f->call(store, args, results);
    }
    return 0;
}
