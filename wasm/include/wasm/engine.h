#pragma once
// The engine's public surface: compile once into an immutable shared module, pre-link it against host
// functions, instantiate it into a store (optionally from a pool of slots), call exports.
//
// Thread affinity: Engine, Module, Linker (after set-up) and InstancePre are shared read-only between
// threads. A Store and everything inside it (instances, memories, function handles) belong to one thread
// at a time. Nothing here throws; every fallible operation returns Result<T>.
#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wasm {

enum class ValType : std::uint8_t {
    i32 = 0x7F, i64 = 0x7E, f32 = 0x7D, f64 = 0x7C, v128 = 0x7B, funcref = 0x70, externref = 0x6F,
};
std::string_view to_string(ValType t);

struct FuncType {
    std::vector<ValType> params;
    std::vector<ValType> results;
    bool operator==(const FuncType&) const = default;
};

// One WebAssembly value. References are opaque bits: 0 is null; a funcref is the engine's own handle,
// an externref whatever the embedder put in (non-zero). A v128 is 16 bytes in little-endian lane order:
// bytes 0-7 in `bits`, bytes 8-15 in `hi` (each half little-endian, so lane 0 is the low end of `bits`).
struct Value {
    ValType type = ValType::i32;
    std::uint64_t bits = 0;
    std::uint64_t hi = 0;

    static Value i32(std::int32_t v) { return {ValType::i32, static_cast<std::uint32_t>(v)}; }
    static Value i64(std::int64_t v) { return {ValType::i64, static_cast<std::uint64_t>(v)}; }
    static Value f32(float v);
    static Value f64(double v);
    static Value f32_bits(std::uint32_t b) { return {ValType::f32, b}; }
    static Value f64_bits(std::uint64_t b) { return {ValType::f64, b}; }
    static Value externref(std::uint64_t b) { return {ValType::externref, b}; }
    static Value null(ValType t) { return {t, 0}; }
    static Value v128(const std::array<std::uint8_t, 16>& bytes);
    static Value v128_halves(std::uint64_t lo, std::uint64_t hi) { return {ValType::v128, lo, hi}; }
    std::int32_t as_i32() const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)); }
    std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
    float as_f32() const;
    double as_f64() const;
    std::array<std::uint8_t, 16> as_v128() const;
};

enum class TrapCode : std::uint8_t {
    unreachable,
    memory_out_of_bounds,
    table_out_of_bounds,
    undefined_element,
    uninitialized_element,
    indirect_call_type_mismatch,
    integer_overflow,
    integer_divide_by_zero,
    invalid_conversion,
    call_stack_exhausted,
    out_of_fuel,
    interrupt,
};
// Stable texts, e.g. "all fuel consumed", "interrupt", "out of bounds memory access".
std::string_view trap_text(TrapCode code);

enum class ErrorKind : std::uint8_t {
    malformed,       // the bytes are not a module
    invalid,         // a module that does not type-check, or uses a feature that is off
    unlinkable,      // an import is missing or has the wrong type
    uninstantiable,  // instantiation failed (segment out of bounds, limiter refused an initial size)
    trap,            // execution trapped; `trap` says why
    host,            // a host function failed; passed through unchanged
    pool_exhausted,  // no free instance slot: retry when a store is released
    usage,           // a call the embedder got wrong (wrong argument types, fuel not enabled, …)
};

struct Error {
    ErrorKind kind = ErrorKind::usage;
    std::string message;
    TrapCode trap = TrapCode::unreachable;  // meaningful when kind == trap
    std::any payload;                        // the host's own error value, untouched by the engine

    static Error make(ErrorKind k, std::string m) { return Error{k, std::move(m), {}, {}}; }
    static Error from_trap(TrapCode c) { return Error{ErrorKind::trap, std::string{trap_text(c)}, c, {}}; }
    static Error from_host(std::string m, std::any payload = {}) {
        return Error{ErrorKind::host, std::move(m), {}, std::move(payload)};
    }
    bool is_trap(TrapCode c) const { return kind == ErrorKind::trap && trap == c; }
};

template <typename T> using Result = std::expected<T, Error>;

struct PoolConfig {
    std::uint32_t slots = 1024;                            // instances, memories, tables and stacks in total
    std::uint64_t max_memory_bytes = 32ull << 20;          // per linear memory, at most 4 GiB
    std::uint32_t memories_per_module = 1;
    std::uint32_t tables_per_module = 1;
    std::uint32_t table_elements = 20000;
    std::uint64_t instance_context_bytes = 1ull << 20;     // globals, functions, segments of one instance
    std::uint32_t warm_slots = 100;                        // released slots whose reservation is kept
    // Of a released memory, this many leading bytes are zeroed in place and stay resident, so a warm
    // slot's next instance faults nothing in for them; the rest of its pages are dropped.
    std::uint64_t keep_resident_bytes = 0;
};

struct EngineConfig {
    bool fuel = false;
    bool epoch_interruption = false;
    // Features that must stay off; turning one on makes Engine::create fail.
    bool relaxed_simd = false;
    bool threads = false;
    std::optional<PoolConfig> pool;  // none: memories and tables allocated on demand
};

class Pool;
struct EngineTypes;

class Engine {
public:
    static Result<std::shared_ptr<Engine>> create(const EngineConfig& config);
    ~Engine();
    const EngineConfig& config() const { return m_config; }
    // The epoch clock shared by every store of this engine; any thread may advance it.
    void increment_epoch() { m_epoch.fetch_add(1, std::memory_order_relaxed); }
    void increment_epoch(std::uint64_t ticks) { m_epoch.fetch_add(ticks, std::memory_order_relaxed); }
    std::uint64_t current_epoch() const { return m_epoch.load(std::memory_order_relaxed); }

    // Internal.
    Pool* pool() const { return m_pool.get(); }
    EngineTypes& types() const { return *m_types; }
    const std::atomic<std::uint64_t>& epoch_counter() const { return m_epoch; }
    Engine(const EngineConfig& config);

private:
    EngineConfig m_config;
    std::atomic<std::uint64_t> m_epoch{0};
    std::unique_ptr<Pool> m_pool;
    std::unique_ptr<EngineTypes> m_types;
};

enum class ExternKind : std::uint8_t { func = 0, table = 1, memory = 2, global = 3 };

struct ModuleData;

struct ImportInfo {
    std::string module, name;
    ExternKind kind;
    FuncType func;  // kind == func
};
struct ExportInfo {
    std::string name;
    ExternKind kind;
    FuncType func;  // kind == func
};

// A compiled module: decoded, validated and lowered once, then immutable and shareable across threads.
class Module {
public:
    static Result<std::shared_ptr<const Module>> compile(const std::shared_ptr<Engine>& engine,
                                                         std::span<const std::uint8_t> bytes);
    const std::shared_ptr<Engine>& engine() const { return m_engine; }
    std::vector<ImportInfo> imports() const;
    std::vector<ExportInfo> exports() const;
    const ModuleData& data() const { return *m_data; }
    Module(std::shared_ptr<Engine> e, std::unique_ptr<ModuleData> d);
    ~Module();

private:
    std::shared_ptr<Engine> m_engine;
    std::unique_ptr<ModuleData> m_data;
};

class Store;
struct FuncInst;
struct MemoryInst;
struct TableInst;
struct GlobalInst;
struct InstanceData;

// Handles: raw pointers into objects their Store owns; valid while that store lives.
class Memory {
public:
    Memory() = default;
    explicit Memory(MemoryInst* m) : m_inst{m} {}
    std::uint64_t size_bytes() const;
    // Bounds-checked copies; an out-of-range access is the trap "out of bounds memory access".
    Result<void> read(std::uint64_t offset, std::span<std::uint8_t> out) const;
    Result<void> write(std::uint64_t offset, std::span<const std::uint8_t> in) const;
    std::uint8_t* data() const;  // valid until the memory next grows
    MemoryInst* inst() const { return m_inst; }
    explicit operator bool() const { return m_inst != nullptr; }

private:
    MemoryInst* m_inst = nullptr;
};

class Func {
public:
    Func() = default;
    explicit Func(FuncInst* f) : m_inst{f} {}
    const FuncType& type() const;
    // Calls the function in `store` under its fuel, epoch deadline and limits; usable re-entrantly from a
    // host function. Arguments must match the parameter types; results are written to `results`.
    Result<void> call(Store& store, std::span<const Value> args, std::span<Value> results) const;
    FuncInst* inst() const { return m_inst; }
    explicit operator bool() const { return m_inst != nullptr; }

private:
    FuncInst* m_inst = nullptr;
};

struct Extern {
    ExternKind kind = ExternKind::func;
    void* inst = nullptr;  // FuncInst*, TableInst*, MemoryInst* or GlobalInst*
};

// Asked before every growth and for the initial sizes at instantiation; false refuses.
class ResourceLimiter {
public:
    virtual ~ResourceLimiter() = default;
    virtual bool memory_growing(std::uint64_t current_bytes, std::uint64_t desired_bytes,
                                std::optional<std::uint64_t> maximum_bytes) = 0;
    virtual bool table_growing(std::uint64_t current, std::uint64_t desired,
                               std::optional<std::uint64_t> maximum) = 0;
    virtual std::uint64_t instances() const { return 10000; }
    virtual std::uint64_t tables() const { return 10000; }
    virtual std::uint64_t memories() const { return 10000; }
};

class Instance {
public:
    Instance() = default;
    explicit Instance(InstanceData* d) : m_data{d} {}
    std::optional<Extern> get_export(std::string_view name) const;
    Result<Memory> memory(std::string_view name) const;
    Result<Func> func(std::string_view name, const FuncType& expected) const;
    Result<Func> func(std::string_view name) const;
    InstanceData* data() const { return m_data; }

private:
    InstanceData* m_data = nullptr;
};

struct ExecContext;

class Store {
public:
    // `data` is the embedder's per-store state, reachable from every host function.
    Store(std::shared_ptr<Engine> engine, std::any data = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::shared_ptr<Engine>& engine() const { return m_engine; }
    std::any& data() { return m_data; }
    template <typename T> T* data_as() { return std::any_cast<T>(&m_data); }

    // Fuel (engine built with fuel on). Setting it from inside a host call takes effect at the very next
    // instruction.
    Result<void> set_fuel(std::uint64_t fuel);
    Result<std::uint64_t> get_fuel() const;
    // Deadline = current engine epoch + delta, saturating.
    void set_epoch_deadline(std::uint64_t delta);
    std::uint64_t epoch_deadline() const { return m_deadline; }
    // Asked on the running thread each time the epoch reaches the deadline: a delta goes on with the
    // deadline that many ticks ahead (at least 1), none traps the guest with "interrupt", as happens
    // without a callback. It must not run guest code or change the fuel. An empty function removes it.
    using EpochDeadlineCallback = std::function<std::optional<std::uint64_t>(Store&)>;
    void set_epoch_deadline_callback(EpochDeadlineCallback callback) { m_epoch_callback = std::move(callback); }
    // Internal: the interpreter's question when the deadline is reached; true when the guest goes on.
    bool epoch_deadline_reached();
    // Non-owning: the limiter must outlive the store (keeping it inside the store's data does).
    void set_limiter(ResourceLimiter* limiter) { m_limiter = limiter; }
    ResourceLimiter* limiter() const { return m_limiter; }

    std::size_t instance_count() const { return m_instance_count; }
    std::size_t memory_count() const { return m_memory_count; }
    std::size_t table_count() const { return m_table_count; }

    // Host objects for linking (the conformance runner's spectest module uses these).
    Result<Memory> create_memory(std::uint32_t min_pages, std::optional<std::uint32_t> max_pages);
    Result<Extern> create_table(ValType elem, std::uint32_t min, std::optional<std::uint32_t> max);
    Extern create_global(Value v, bool mutable_);
    Value global_value(Extern global) const;

    // Internal.
    struct Impl;
    Impl& impl() { return *m_impl; }
    std::uint64_t m_fuel = 0;
    std::uint64_t m_deadline = ~0ull;
    std::size_t m_instance_count = 0, m_memory_count = 0, m_table_count = 0;

private:
    std::shared_ptr<Engine> m_engine;
    std::any m_data;
    ResourceLimiter* m_limiter = nullptr;
    EpochDeadlineCallback m_epoch_callback;
    std::unique_ptr<Impl> m_impl;
};

// What a host function sees of its caller.
class Caller {
public:
    Caller(Store& s, InstanceData* i) : m_store{s}, m_instance{i} {}
    Store& store() { return m_store; }
    std::any& data() { return m_store.data(); }
    // An export of the calling instance ("memory", "alloc", …).
    std::optional<Extern> get_export(std::string_view name) const;
    Result<Memory> memory(std::string_view name = "memory") const;
    Result<Func> func(std::string_view name) const;

private:
    Store& m_store;
    InstanceData* m_instance;
};

using HostFunc = std::function<Result<void>(Caller&, std::span<const Value>, std::span<Value>)>;

class InstancePre;

class Linker {
public:
    explicit Linker(std::shared_ptr<Engine> engine) : m_engine{std::move(engine)} {}
    const std::shared_ptr<Engine>& engine() const { return m_engine; }
    // A host function by (module, name, type); a second definition of the same name is an error.
    Result<void> define_func(std::string module, std::string name, FuncType type, HostFunc fn);
    // Any store object (memory, table, global or function) under (module, name).
    Result<void> define(std::string module, std::string name, Extern ext);
    // Every export of an instance under `module` (cross-module registration).
    Result<void> define_instance(std::string module, Instance instance);
    // Resolves the module's imports once: exact type match for functions; the result remembers the
    // engine and refuses another engine's module.
    Result<std::shared_ptr<const InstancePre>> instantiate_pre(const std::shared_ptr<const Module>& module) const;
    // Link and instantiate in one step (store objects may be imported).
    Result<Instance> instantiate(Store& store, const std::shared_ptr<const Module>& module) const;

    struct Entry {
        std::string module, name;
        Extern ext;
        std::shared_ptr<const FuncType> type;  // host functions
        std::shared_ptr<const HostFunc> fn;
    };

private:
    std::shared_ptr<Engine> m_engine;
    std::vector<Entry> m_entries;
};

class InstancePre {
public:
    const std::shared_ptr<const Module>& module() const { return m_module; }
    const std::shared_ptr<Engine>& engine() const { return m_module->engine(); }
    // Takes a pool slot when the engine pools (pool_exhausted when none is free), runs the start function.
    Result<Instance> instantiate(Store& store) const;

    InstancePre(std::shared_ptr<const Module> m, std::vector<Linker::Entry> resolved)
        : m_module{std::move(m)}, m_resolved{std::move(resolved)} {}
    const std::vector<Linker::Entry>& resolved() const { return m_resolved; }

private:
    std::shared_ptr<const Module> m_module;
    std::vector<Linker::Entry> m_resolved;  // one per import, in import order
};

// Typed wrapper for direct calls: i32/i64/f32/f64 parameters, void or one result.
template <typename T> constexpr ValType val_type_of();
template <> constexpr ValType val_type_of<std::int32_t>() { return ValType::i32; }
template <> constexpr ValType val_type_of<std::int64_t>() { return ValType::i64; }
template <> constexpr ValType val_type_of<float>() { return ValType::f32; }
template <> constexpr ValType val_type_of<double>() { return ValType::f64; }

template <typename T> Value to_value(T v) {
    if constexpr (std::is_same_v<T, std::int32_t>) return Value::i32(v);
    else if constexpr (std::is_same_v<T, std::int64_t>) return Value::i64(v);
    else if constexpr (std::is_same_v<T, float>) return Value::f32(v);
    else return Value::f64(v);
}
template <typename T> T from_value(const Value& v) {
    if constexpr (std::is_same_v<T, std::int32_t>) return v.as_i32();
    else if constexpr (std::is_same_v<T, std::int64_t>) return v.as_i64();
    else if constexpr (std::is_same_v<T, float>) return v.as_f32();
    else return v.as_f64();
}

template <typename Sig> class TypedFunc;
template <typename R, typename... A> class TypedFunc<R(A...)> {
public:
    static FuncType signature() {
        FuncType t{{val_type_of<A>()...}, {}};
        if constexpr (!std::is_void_v<R>) t.results.push_back(val_type_of<R>());
        return t;
    }
    static Result<TypedFunc> lookup(const Instance& inst, std::string_view name) {
        auto f = inst.func(name, signature());
        if (!f) return std::unexpected(std::move(f).error());
        return TypedFunc{*f};
    }
    Result<R> call(Store& store, A... args) const {
        Value in[sizeof...(A) + 1] = {to_value(args)...};
        Value out[1];
        auto r = m_func.call(store, std::span<const Value>(in, sizeof...(A)),
                             std::span<Value>(out, std::is_void_v<R> ? 0 : 1));
        if (!r) return std::unexpected(std::move(r).error());
        if constexpr (std::is_void_v<R>) return {};
        else return from_value<R>(out[0]);
    }
    Func func() const { return m_func; }

private:
    explicit TypedFunc(Func f) : m_func{f} {}
    Func m_func;
};

}  // namespace wasm
