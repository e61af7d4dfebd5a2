// Compile, instantiate and run arbitrary bytes under bounded fuel and memory. Any outcome that is an
// error value is fine; a crash or a sanitizer report is a finding.
#include "wasm/engine.h"

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Random bytes seldom make a module at all, so half the inputs are taken as one function body inside a
// fixed module: (func (export "f") (param i32 v128) (result v128) (local v128 i64 f32 f64)) with a
// memory of one page. Bodies then reach the validator and the interpreter, SIMD instructions included.
std::vector<std::uint8_t> wrap_body(const std::uint8_t* body, std::size_t n) {
    auto leb = [](std::vector<std::uint8_t>& out, std::size_t v) {
        do {
            std::uint8_t b = v & 0x7F;
            v >>= 7;
            out.push_back(static_cast<std::uint8_t>(b | (v ? 0x80 : 0)));
        } while (v);
    };
    std::vector<std::uint8_t> m = {0, 'a', 's', 'm', 1, 0, 0, 0,
                                   1, 7, 1, 0x60, 2, 0x7F, 0x7B, 1, 0x7B,  // type (i32 v128) -> v128
                                   3, 2, 1, 0,                             // one function of type 0
                                   5, 3, 1, 0, 1,                          // memory 1
                                   7, 5, 1, 1, 'f', 0, 0};                 // export "f"
    std::vector<std::uint8_t> code = {4, 1, 0x7B, 1, 0x7E, 1, 0x7D, 1, 0x7C};
    code.insert(code.end(), body, body + n);
    std::vector<std::uint8_t> entry;
    leb(entry, code.size());
    entry.insert(entry.end(), code.begin(), code.end());
    std::vector<std::uint8_t> section = {1};
    section.insert(section.end(), entry.begin(), entry.end());
    m.push_back(10);
    leb(m, section.size());
    m.insert(m.end(), section.begin(), section.end());
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> wrapped;
    if (size > 0 && (data[0] & 1)) {
        wrapped = wrap_body(data + 1, size - 1);
        data = wrapped.data();
        size = wrapped.size();
    }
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
