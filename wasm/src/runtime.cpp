// Engine, module compilation, stores and their objects, linking and instantiation.
#include "internal.h"
#include "pool.h"

#include <bit>
#include <cstring>
#include <sys/mman.h>

namespace wasm {

namespace {
// Byte counts are computed as 64-bit page counts times this, so 65536 pages come to 4 GiB; in 32
// bits the product would wrap to 0.
constexpr std::uint64_t page = 65536;
// Tables allocated on demand never grow past this; growth beyond it answers -1 like any refused growth.
constexpr std::uint64_t max_table_elements = 10'000'000;
// Returning a bare unexpected lets one helper serve each Result type here, since it converts to
// whichever the caller returns. The explicit std::string construction also accepts a string_view,
// which trap_text supplies.
template <typename T> std::unexpected<Error> fail(ErrorKind k, T&& msg) {
    return std::unexpected(Error::make(k, std::string(std::forward<T>(msg))));
}
}  // namespace

// The switch has no default label, so a compiler can warn when a new enumerator lacks a case. The
// final return covers values outside the enumeration.
std::string_view to_string(ValType t) {
    switch (t) {
    case ValType::i32: return "i32";
    case ValType::i64: return "i64";
    case ValType::f32: return "f32";
    case ValType::f64: return "f64";
    case ValType::v128: return "v128";
    case ValType::funcref: return "funcref";
    case ValType::externref: return "externref";
    }
    return "?";
}

// Floats are kept as raw bit patterns, so NaN payloads and the sign of zero survive a round trip.
// 1.0f is stored as 0x3F800000 with the upper 32 bits zero.
Value Value::f32(float v) { return {ValType::f32, std::bit_cast<std::uint32_t>(v)}; }
Value Value::f64(double v) { return {ValType::f64, std::bit_cast<std::uint64_t>(v)}; }
// The cast drops the upper half, which bit_cast needs because source and target must have the same
// size.
float Value::as_f32() const { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }
double Value::as_f64() const { return std::bit_cast<double>(bits); }
// Bytes 0 to 7 fill bits and 8 to 15 fill hi, lowest byte first. Input starting 01 02 with zeros
// after it gives bits = 0x0201. Shifts rather than a memcpy keep this independent of the host's
// byte order.
Value Value::v128(const std::array<std::uint8_t, 16>& bytes) {
    Value v{ValType::v128, 0, 0};
    for (int i = 0; i < 8; ++i) {
        v.bits |= std::uint64_t{bytes[i]} << (8 * i);
        v.hi |= std::uint64_t{bytes[i + 8]} << (8 * i);
    }
    return v;
}
// Exact inverse of v128(): the same byte order must be kept in both, or a value would not survive
// the round trip.
std::array<std::uint8_t, 16> Value::as_v128() const {
    std::array<std::uint8_t, 16> out{};
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
        out[i + 8] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
    return out;
}

// The views point at string literals, so they stay valid for the life of the program.
// instantiate() reuses these texts for segments that do not fit.
std::string_view trap_text(TrapCode code) {
    switch (code) {
    case TrapCode::unreachable: return "unreachable";
    case TrapCode::memory_out_of_bounds: return "out of bounds memory access";
    case TrapCode::table_out_of_bounds: return "out of bounds table access";
    case TrapCode::undefined_element: return "undefined element";
    case TrapCode::uninitialized_element: return "uninitialized element";
    case TrapCode::indirect_call_type_mismatch: return "indirect call type mismatch";
    case TrapCode::integer_overflow: return "integer overflow";
    case TrapCode::integer_divide_by_zero: return "integer divide by zero";
    case TrapCode::invalid_conversion: return "invalid conversion to integer";
    case TrapCode::call_stack_exhausted: return "call stack exhausted";
    case TrapCode::out_of_fuel: return "all fuel consumed";
    case TrapCode::interrupt: return "interrupt";
    }
    return "trap";
}

// Equal signatures get the same id across all modules of an engine, so a type comparison can be
// one integer compare. ids.size() is read before the insertion: the first signature gets 0, the
// next distinct one 1, and a repeat of the first leaves the map alone and returns 0. The lock
// makes lookup and numbering one step when threads compile at once.
std::uint32_t EngineTypes::intern(const FuncType& t) {
    std::lock_guard lock{mutex};
    auto [it, added] = ids.try_emplace({t.params, t.results}, static_cast<std::uint32_t>(ids.size()));
    return it->second;
}

// ---------------- Engine ----------------

Engine::Engine(const EngineConfig& config) : m_config{config}, m_types{std::make_unique<EngineTypes>()} {
    // The configuration is not checked here; create() does that first, so engines should be made
    // through it.
    if (config.pool) m_pool = std::make_unique<Pool>(*config.pool);
}
// Defined in this file because the unique_ptr members need the complete Pool and EngineTypes types
// to delete them.
Engine::~Engine() = default;

// Rejects unsupported features and unusable pool settings before anything is built, so a failure
// leaves nothing to undo.
Result<std::shared_ptr<Engine>> Engine::create(const EngineConfig& config) {
    if (config.relaxed_simd) return fail(ErrorKind::usage, "relaxed SIMD is not supported by this engine");
    if (config.threads) return fail(ErrorKind::usage, "threads (shared memories, atomics) are not supported by this engine");
    if (config.pool) {
        const PoolConfig& p = *config.pool;
        if (p.slots == 0) return fail(ErrorKind::usage, "pool needs at least one slot");
        // Exactly 4 GiB passes: that is 65536 pages, the most a 32-bit memory can address.
        if (p.max_memory_bytes > (4ull << 30)) return fail(ErrorKind::usage, "pool memory above the 32-bit address space");
        // Memory sizes move in whole pages, so a limit with a fraction of a page could not be
        // reached exactly.
        if (p.max_memory_bytes % page != 0) return fail(ErrorKind::usage, "pool memory size must be whole pages");
    }
    return std::make_shared<Engine>(config);
}

// ---------------- Module ----------------

Module::Module(std::shared_ptr<Engine> e, std::unique_ptr<ModuleData> d) : m_engine{std::move(e)}, m_data{std::move(d)} {}
Module::~Module() = default;

// Runs decode, type interning, then validation and preparation function by function; the first
// error ends the compile and no module is returned.
Result<std::shared_ptr<const Module>> Module::compile(const std::shared_ptr<Engine>& engine,
                                                      std::span<const std::uint8_t> bytes) {
    auto decoded = decode_module(bytes);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    ModuleData& m = **decoded;
    // type_ids runs parallel to types: entry i is the engine-wide id of the module's type i.
    // instantiate() uses it to tag host functions.
    for (const auto& t : m.types) m.type_ids.push_back(engine->types().intern(t));
    for (auto& f : m.functions) {
        auto r = validate_function(m, f);
        if (!r) return std::unexpected(std::move(r).error());
        // Preparation comes after validation has accepted the same body. The fuel setting goes
        // into the prepared code, which is one reason a module is tied to the engine that compiled
        // it.
        prepare_code(f, engine->config().fuel);
    }
    return std::shared_ptr<const Module>(std::make_shared<Module>(engine, std::move(*decoded)));
}

namespace {
// Two lookups: the function index gives a type index, and that gives the signature. If
// func_types[3] is 1, function 3 has the signature types[1].
FuncType type_of(const ModuleData& m, std::uint32_t func_index) { return m.types[m.func_types[func_index]]; }
}  // namespace

// Only function imports carry a signature; the other kinds get an empty FuncType, so callers
// should look at the kind before reading it.
std::vector<ImportInfo> Module::imports() const {
    std::vector<ImportInfo> out;
    for (const auto& im : m_data->imports)
        out.push_back({im.module, im.name, im.kind,
                       im.kind == ExternKind::func ? m_data->types[im.type_index] : FuncType{}});
    return out;
}

std::vector<ExportInfo> Module::exports() const {
    std::vector<ExportInfo> out;
    for (const auto& ex : m_data->exports)
        out.push_back({ex.name, ex.kind, ex.kind == ExternKind::func ? type_of(*m_data, ex.index) : FuncType{}});
    return out;
}

// ---------------- Memory and tables ----------------

MemoryInst::~MemoryInst() {
    // A null base means nothing was acquired, as when new_memory gives up early and destroys its
    // half-built object.
    if (!base) return;
    // Address space of a pooled memory belongs to the pool and is reused, so it is reset rather
    // than unmapped. Otherwise the whole reservation goes, including pages that were not made
    // accessible yet.
    if (pool) pool->reset_memory(pool_slot);
    else munmap(base, reserved);
}

// Answers the old size in pages, or -1 with the memory unchanged. Growing a 2-page memory by 3
// gives 5 pages and returns 2. The base address stays put because growth happens inside the range
// reserved at creation.
std::int64_t MemoryInst::grow(std::uint64_t delta_pages) {
    const std::uint64_t old_pages = size / page;
    const std::uint64_t new_pages = old_pages + delta_pages;
    const std::uint64_t limit = max_pages ? *max_pages : 65536;
    // Both tests are needed: a pool may reserve less than the declared maximum, and a memory with
    // no maximum is still held to 65536 pages.
    if (new_pages > limit || new_pages * page > reserved) return -1;
    // The limiter is asked after the memory's own limits have passed and before pages are
    // committed, so a refusal needs no rollback. It sees sizes in bytes and is consulted for a
    // zero delta too.
    if (ResourceLimiter* l = store ? store->limiter() : nullptr) {
        std::optional<std::uint64_t> max_bytes;
        if (max_pages) max_bytes = *max_pages * page;
        if (!l->memory_growing(size, new_pages * page, max_bytes)) return -1;
    }
    // Growing by zero is the usual way to query the size, and it leaves page protection alone.
    if (delta_pages == 0) return static_cast<std::int64_t>(old_pages);
    if (pool) {
        // Pool and private memories commit differently: the pool is given the new total size,
        // while mprotect opens just the added pages.
        if (!pool->prepare_memory(pool_slot, new_pages * page)) return -1;
    } else if (mprotect(base + size, delta_pages * page, PROT_READ | PROT_WRITE) != 0) {
        return -1;
    }
    // The size changes last, so a failed commit leaves the bounds checks at the old end.
    size = new_pages * page;
    return static_cast<std::int64_t>(old_pages);
}

// Returns the previous element count, or -1 when refused. The smallest of the declared maximum,
// the pool's cap and the global element limit applies. With no maximum, a cap of 1000 and 10
// elements, growing by 5 returns 10 and leaves 15.
std::int64_t TableInst::grow(std::uint64_t delta, std::uint64_t init) {
    const std::uint64_t old = elems.size();
    const std::uint64_t want = old + delta;
    std::uint64_t limit = max ? *max : 0xFFFFFFFFull;
    // A zero pool_cap adds no limit, which is the case for tables made by create_table.
    if (pool_cap) limit = std::min(limit, pool_cap);
    limit = std::min(limit, max_table_elements);
    if (want > limit) return -1;
    if (ResourceLimiter* l = store ? store->limiter() : nullptr)
        if (!l->table_growing(old, want, max)) return -1;
    elems.resize(want, init);
    return static_cast<std::int64_t>(old);
}

std::uint64_t Memory::size_bytes() const { return m_inst->size; }
std::uint8_t* Memory::data() const { return m_inst->base; }

// The second test subtracts instead of adding offset and length, which could wrap. With 65536
// bytes, offset 65530 and length 10, 10 exceeds the remaining 6 and nothing is copied. The first
// test keeps that subtraction from going below zero.
Result<void> Memory::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
    if (offset > m_inst->size || out.size() > m_inst->size - offset)
        return std::unexpected(Error::from_trap(TrapCode::memory_out_of_bounds));
    // An empty span may hold a null pointer, which memcpy does not accept even for a zero length.
    // An empty read at exactly the end of memory succeeds.
    if (!out.empty()) std::memcpy(out.data(), m_inst->base + offset, out.size());
    return {};
}

// Uses the same bounds rule as read(), checked before the copy, so a refused write changes no
// bytes.
Result<void> Memory::write(std::uint64_t offset, std::span<const std::uint8_t> in) const {
    if (offset > m_inst->size || in.size() > m_inst->size - offset)
        return std::unexpected(Error::from_trap(TrapCode::memory_out_of_bounds));
    if (!in.empty()) std::memcpy(m_inst->base + offset, in.data(), in.size());
    return {};
}

const FuncType& Func::type() const { return *m_inst->type; }

Result<void> Func::call(Store& store, std::span<const Value> args, std::span<Value> results) const {
    return invoke(store, m_inst, args, results);
}

// ---------------- Store ----------------

Store::Store(std::shared_ptr<Engine> engine, std::any data)
    : m_engine{std::move(engine)}, m_data{std::move(data)}, m_impl{std::make_unique<Impl>()} {}

// The store owns the instances, functions, globals, tables and memories that handles point to, so
// Func, Memory, Extern and Instance values must not be used after it is gone.
Store::~Store() {
    // Memories go first so their pages are dropped before the slots return to the pool.
    m_impl->memories.clear();
    m_impl->tables.clear();
    // m_engine is still held here, which keeps the pool alive until the slots are handed back.
    if (Pool* p = m_engine->pool())
        for (int s : m_impl->pool_slots) p->release(s);
}

// Replaces the remaining fuel rather than adding to it. Engines without fuel refuse, because their
// code was prepared with fuel off.
Result<void> Store::set_fuel(std::uint64_t fuel) {
    if (!m_engine->config().fuel) return fail(ErrorKind::usage, "fuel is not enabled in this engine");
    m_fuel = fuel;
    return {};
}

Result<std::uint64_t> Store::get_fuel() const {
    if (!m_engine->config().fuel) return fail(ErrorKind::usage, "fuel is not enabled in this engine");
    return m_fuel;
}

// Sets the deadline relative to the current epoch and saturates on overflow: at epoch 5 the
// largest delta would wrap to 4, which is below 5, so the deadline becomes the maximum value
// instead.
void Store::set_epoch_deadline(std::uint64_t delta) {
    const std::uint64_t now = m_engine->current_epoch();
    m_deadline = now + delta < now ? ~0ull : now + delta;
}

// True means the callback granted more time and the deadline has been moved; false means there is
// no callback or it declined.
bool Store::epoch_deadline_reached() {
    if (!m_epoch_callback) return false;
    const std::optional<std::uint64_t> delta = m_epoch_callback(*this);
    if (!delta) return false;
    // A delta of zero is raised to one, so the new deadline is not the epoch that has just been
    // reached.
    set_epoch_deadline(*delta == 0 ? 1 : *delta);
    return true;
}

namespace {

// Reserves address space for a memory of at most `max_pages` and makes the first `min_pages` usable.
Result<MemoryInst*> new_memory(Store& store, std::uint64_t min_pages, std::optional<std::uint64_t> max_pages,
                               int pool_slot) {
    auto& impl = store.impl();
    ResourceLimiter* lim = store.limiter();
    // The count and size questions go to the limiter before any address space is taken.
    if (lim && store.m_memory_count + 1 > lim->memories()) return fail(ErrorKind::uninstantiable, "too many memories in this store");
    if (lim) {
        std::optional<std::uint64_t> max_bytes;
        if (max_pages) max_bytes = *max_pages * page;
        if (!lim->memory_growing(0, min_pages * page, max_bytes))
            return fail(ErrorKind::uninstantiable, "the store's limiter refused the memory's initial size");
    }
    auto mi = std::make_unique<MemoryInst>();
    mi->store = &store;
    mi->max_pages = max_pages;
    Pool* pool = store.engine()->pool();
    // A slot of -1, as create_memory passes, selects a private mapping even when the engine has a
    // pool.
    if (pool && pool_slot >= 0) {
        const std::uint64_t cap = pool->config().max_memory_bytes;
        if (min_pages * page > cap) return fail(ErrorKind::uninstantiable, "memory's initial size exceeds the pool's memory limit");
        mi->base = pool->memory_base(pool_slot);
        if (!mi->base) return fail(ErrorKind::uninstantiable, "cannot reserve memory address space");
        mi->reserved = cap;
        // Setting pool before the commit step matters: if that step fails, the destructor then
        // resets the slot instead of unmapping the pool's address space.
        mi->pool = pool;
        mi->pool_slot = pool_slot;
    } else {
        // Without a maximum the full 65536 pages, 4 GiB of address space, are reserved. PROT_NONE
        // keeps them inaccessible until committed, so a stray access faults.
        const std::uint64_t reserve = std::min<std::uint64_t>(max_pages ? *max_pages : 65536, 65536) * page;
        // mmap rejects a length of zero, so a memory with a maximum of 0 pages still reserves one.
        // grow() refuses to use it, since the declared maximum stays 0.
        void* p = mmap(nullptr, std::max<std::uint64_t>(reserve, page), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return fail(ErrorKind::uninstantiable, "cannot reserve memory address space");
        mi->base = static_cast<std::uint8_t*>(p);
        // Must equal the mapped length, because the destructor passes it to munmap.
        mi->reserved = std::max<std::uint64_t>(reserve, page);
    }
    if (mi->pool) {
        if (!pool->prepare_memory(pool_slot, min_pages * page)) return fail(ErrorKind::uninstantiable, "cannot commit memory");
    } else if (min_pages && mprotect(mi->base, min_pages * page, PROT_READ | PROT_WRITE) != 0) {
        return fail(ErrorKind::uninstantiable, "cannot commit memory");
    }
    mi->size = min_pages * page;
    // The raw pointer remains valid after the move: the object stays on the heap, and a growing
    // list moves only the owning pointers.
    MemoryInst* raw = mi.get();
    impl.memories.push_back(std::move(mi));
    ++store.m_memory_count;
    return raw;
}

// Limits are checked before allocation. With pooled set, the engine must have a pool, because its
// configuration is read without a null test.
Result<TableInst*> new_table(Store& store, ValType elem, std::uint64_t min, std::optional<std::uint64_t> max, bool pooled) {
    ResourceLimiter* lim = store.limiter();
    if (lim && store.m_table_count + 1 > lim->tables()) return fail(ErrorKind::uninstantiable, "too many tables in this store");
    if (lim && !lim->table_growing(0, min, max))
        return fail(ErrorKind::uninstantiable, "the store's limiter refused the table's initial size");
    std::uint64_t cap = max_table_elements;
    if (pooled) cap = store.engine()->pool()->config().table_elements;
    if (min > cap) return fail(ErrorKind::uninstantiable, "table's initial size exceeds the table element limit");
    auto t = std::make_unique<TableInst>();
    t->elem = elem;
    t->max = max;
    t->store = &store;
    // Remembered so that grow() applies the pool's element limit later, not just at creation.
    if (pooled) t->pool_cap = cap;
    // Elements start as zero; a function reference is stored as the address of its FuncInst, as
    // eval_const produces it.
    t->elems.assign(min, 0);
    TableInst* raw = t.get();
    store.impl().tables.push_back(std::move(t));
    ++store.m_table_count;
    return raw;
}

}  // namespace

// Host-created memories take no pool slot and belong to the store. The limits are widened to 64
// bits so the byte arithmetic in new_memory does not wrap.
Result<Memory> Store::create_memory(std::uint32_t min_pages, std::optional<std::uint32_t> max_pages) {
    std::optional<std::uint64_t> mx;
    if (max_pages) mx = *max_pages;
    auto m = new_memory(*this, min_pages, mx, -1);
    if (!m) return std::unexpected(std::move(m).error());
    return Memory{*m};
}

// Passes pooled as false, so a host-created table is bounded by its own maximum and the global
// element limit, not by the pool.
Result<Extern> Store::create_table(ValType elem, std::uint32_t min, std::optional<std::uint32_t> max) {
    std::optional<std::uint64_t> mx;
    if (max) mx = *max;
    auto t = new_table(*this, elem, min, mx, false);
    if (!t) return std::unexpected(std::move(t).error());
    return Extern{ExternKind::table, *t};
}

// The upper half is cleared unless the value is a v128, so stray bits in hi do not get stored.
Extern Store::create_global(Value v, bool mutable_) {
    auto g = std::make_unique<GlobalInst>();
    g->type = GlobalType{v.type, mutable_};
    g->value = v.bits;
    g->hi = v.type == ValType::v128 ? v.hi : 0;
    GlobalInst* raw = g.get();
    m_impl->globals.push_back(std::move(g));
    return Extern{ExternKind::global, raw};
}

// The handle's kind is not tested before the cast, so the caller must pass an Extern that really
// is a global.
Value Store::global_value(Extern global) const {
    auto* g = static_cast<GlobalInst*>(global.inst);
    return Value{g->type.type, g->value, g->type.type == ValType::v128 ? g->hi : 0};
}

// ---------------- Instances ----------------

std::optional<Extern> Instance::get_export(std::string_view name) const {
    // The export's kind picks the list and its index the entry. Indices count imports first, the
    // order in which instantiate() fills these lists.
    const ModuleData& m = *m_data->m;
    for (const auto& e : m.exports) {
        if (e.name != name) continue;
        switch (e.kind) {
        case ExternKind::func: return Extern{e.kind, m_data->funcs[e.index]};
        case ExternKind::table: return Extern{e.kind, m_data->tables[e.index]};
        case ExternKind::memory: return Extern{e.kind, m_data->memories[e.index]};
        case ExternKind::global: return Extern{e.kind, m_data->globals[e.index]};
        }
    }
    return std::nullopt;
}

// Distinguishes a missing name from an export of another kind; testing the kind is what makes the
// cast from inst valid.
Result<Memory> Instance::memory(std::string_view name) const {
    auto e = get_export(name);
    if (!e) return fail(ErrorKind::usage, "no export named \"" + std::string(name) + "\"");
    if (e->kind != ExternKind::memory) return fail(ErrorKind::usage, "export \"" + std::string(name) + "\" is not a memory");
    return Memory{static_cast<MemoryInst*>(e->inst)};
}

Result<Func> Instance::func(std::string_view name) const {
    auto e = get_export(name);
    if (!e) return fail(ErrorKind::usage, "no export named \"" + std::string(name) + "\"");
    if (e->kind != ExternKind::func) return fail(ErrorKind::usage, "export \"" + std::string(name) + "\" is not a function");
    return Func{static_cast<FuncInst*>(e->inst)};
}

// Checks the signature once at lookup, so a host that knows the expected type finds a mismatch
// before calling.
Result<Func> Instance::func(std::string_view name, const FuncType& expected) const {
    auto f = func(name);
    if (!f) return f;
    if (f->type() != expected) return fail(ErrorKind::usage, "export \"" + std::string(name) + "\" has a different type");
    return f;
}

std::optional<Extern> Caller::get_export(std::string_view name) const {
    // With no calling instance the lookup finds nothing, while memory() and func() below report a
    // usage error for the same condition.
    if (!m_instance) return std::nullopt;
    return Instance{m_instance}.get_export(name);
}
Result<Memory> Caller::memory(std::string_view name) const {
    if (!m_instance) return fail(ErrorKind::usage, "no calling instance");
    return Instance{m_instance}.memory(name);
}
Result<Func> Caller::func(std::string_view name) const {
    if (!m_instance) return fail(ErrorKind::usage, "no calling instance");
    return Instance{m_instance}.func(name);
}

// ---------------- Linker ----------------

Result<void> Linker::define_func(std::string module, std::string name, FuncType type, HostFunc fn) {
    // A second definition is an error here, unlike in define(), which replaces. The check precedes
    // the moves below, which empty both strings.
    for (const auto& e : m_entries)
        if (e.module == module && e.name == name) return fail(ErrorKind::usage, "duplicate definition of " + module + "." + name);
    // The entry has a null inst because a host function belongs to no store yet. instantiate()
    // makes a FuncInst from the shared type and callable each time, so one definition can serve
    // many stores.
    Entry e{std::move(module), std::move(name), Extern{ExternKind::func, nullptr},
            std::make_shared<const FuncType>(std::move(type)), std::make_shared<const HostFunc>(std::move(fn))};
    m_entries.push_back(std::move(e));
    return {};
}

// Adds the entry or replaces one with the same names, including a host function. ext carries a raw
// pointer, so the store that owns the object must outlive its use through this linker.
Result<void> Linker::define(std::string module, std::string name, Extern ext) {
    for (auto& e : m_entries)
        if (e.module == module && e.name == name) {
            e = Entry{std::move(module), std::move(name), ext, nullptr, nullptr};
            // Returns at once, since module and name have been moved from and could no longer be
            // compared.
            return {};
        }
    m_entries.push_back(Entry{std::move(module), std::move(name), ext, nullptr, nullptr});
    return {};
}

// Registers each export under the given module name. The lookup cannot come back empty, because
// the name is taken from the same export list that it searches.
Result<void> Linker::define_instance(std::string module, Instance instance) {
    for (const auto& e : instance.data()->m->exports) {
        auto ext = instance.get_export(e.name);
        if (auto r = define(module, e.name, *ext); !r) return r;
    }
    return {};
}

// Resolves imports by name once, so repeated instantiation can skip the search. Function
// signatures are compared here; tables, memories and globals wait for instantiate(), as table and
// memory sizes can change in between.
Result<std::shared_ptr<const InstancePre>> Linker::instantiate_pre(const std::shared_ptr<const Module>& module) const {
    if (module->engine() != m_engine) return fail(ErrorKind::usage, "module was compiled by another engine");
    const ModuleData& m = module->data();
    std::vector<Entry> resolved;
    for (const auto& im : m.imports) {
        const Entry* found = nullptr;
        for (const auto& e : m_entries)
            if (e.module == im.module && e.name == im.name) found = &e;
        const std::string what = "\"" + im.module + "\" \"" + im.name + "\"";
        if (!found) return fail(ErrorKind::unlinkable, "unknown import " + what);
        if (found->ext.kind != im.kind) return fail(ErrorKind::unlinkable, "incompatible import type for " + what);
        if (im.kind == ExternKind::func) {
            const FuncType& want = m.types[im.type_index];
            // A host definition carries its own type; for an existing function the signature comes
            // from its FuncInst.
            const FuncType& have = found->fn ? *found->type : *static_cast<FuncInst*>(found->ext.inst)->type;
            if (want != have) return fail(ErrorKind::unlinkable, "incompatible import type for " + what);
        }
        // Entries are copied in import order: instantiate() pairs import i with entry i, and later
        // changes to the linker do not affect the result.
        resolved.push_back(*found);
    }
    return std::shared_ptr<const InstancePre>(std::make_shared<InstancePre>(module, std::move(resolved)));
}

// One-off path; callers that instantiate a module repeatedly can keep the InstancePre and avoid
// resolving again.
Result<Instance> Linker::instantiate(Store& store, const std::shared_ptr<const Module>& module) const {
    auto pre = instantiate_pre(module);
    if (!pre) return std::unexpected(std::move(pre).error());
    return (*pre)->instantiate(store);
}

namespace {

// Callers pass the current size as have_min, so growth counts. For a wanted minimum 2 and maximum
// 10, size 3 with maximum 8 fits, but size 3 without a maximum does not, as it could outgrow the
// promise.
bool limits_match(std::uint64_t have_min, std::optional<std::uint64_t> have_max, const Limits& want) {
    if (have_min < want.min) return false;
    if (want.max) {
        if (!have_max || *have_max > *want.max) return false;
    }
    return true;
}

// Gives the low 64 bits only; the global initializers copy the upper half separately. The
// functions and globals an expression refers to must already be in inst.
std::uint64_t eval_const(const ConstExpr& e, const InstanceData& inst) {
    switch (e.kind) {
    case ConstExpr::value: return e.bits;
    case ConstExpr::global_get: return inst.globals[e.index]->value;
    case ConstExpr::ref_func: return reinterpret_cast<std::uintptr_t>(inst.funcs[e.index]);
    }
    return 0;
}

}  // namespace

Result<Instance> InstancePre::instantiate(Store& store) const {
    const ModuleData& m = m_module->data();
    Engine& engine = *m_module->engine();
    // Type ids are numbered per engine, so mixing engines would make equal ids stand for different
    // signatures.
    if (store.engine().get() != &engine) return fail(ErrorKind::usage, "store belongs to another engine");
    ResourceLimiter* lim = store.limiter();
    if (lim && store.m_instance_count + 1 > lim->instances()) return fail(ErrorKind::uninstantiable, "too many instances in this store");

    Pool* pool = engine.pool();
    int slot = -1;
    if (pool) {
        const PoolConfig& pc = pool->config();
        if (m.memories.size() > pc.memories_per_module) return fail(ErrorKind::uninstantiable, "module has more memories than a pool slot holds");
        if (m.tables.size() > pc.tables_per_module) return fail(ErrorKind::uninstantiable, "module has more tables than a pool slot holds");
        // An estimate of the instance's bookkeeping size. With 10 functions, 2 globals, 1 table, 1
        // memory, 3 element segments and 2 data segments it is 14 * 32 + 3 * 24 + 2 = 522 bytes.
        const std::uint64_t context = (m.func_types.size() + m.globals.size() + m.tables.size() + m.memories.size()) * 32 +
                                      m.elems.size() * 24 + m.datas.size();
        if (context > pc.instance_context_bytes) return fail(ErrorKind::uninstantiable, "instance context exceeds the pool's limit");
        // The slot is taken after the module has passed the pool's limits, so those refusals do
        // not use one up.
        auto s = pool->take();
        if (!s) return std::unexpected(std::move(s).error());
        slot = *s;
        // Recorded at once, so the store's destructor returns the slot even if a later step fails.
        store.impl().pool_slots.push_back(slot);
    }

    auto owned = std::make_unique<InstanceData>();
    InstanceData& inst = *owned;
    // Holding the module keeps alive the data that inst.m and the functions' type and code
    // pointers refer to.
    inst.module = m_module;
    inst.m = &m;
    inst.store = &store;
    inst.pool_slot = slot;
    // The store takes ownership before the instance is filled, and inst stays valid because the
    // object does not move. After a later failure it remains there: segments already applied may
    // have put its functions into an imported table. It also still counts towards the limit.
    store.impl().instances.push_back(std::move(owned));
    ++store.m_instance_count;

    auto unlinkable = [](const Import& im) {
        return fail(ErrorKind::unlinkable, "incompatible import type for \"" + im.module + "\" \"" + im.name + "\"");
    };
    auto& impl = store.impl();
    // Imports go in before the module's own objects, because the module's indices number them
    // first.
    for (std::size_t i = 0; i < m.imports.size(); ++i) {
        const Import& im = m.imports[i];
        const Linker::Entry& e = m_resolved[i];
        switch (im.kind) {
        case ExternKind::func:
            if (e.fn) {
                auto f = std::make_unique<FuncInst>();
                f->host = e.fn;
                // f->type is a raw pointer into this shared type, so the FuncInst must hold a
                // share of it.
                f->host_type = e.type;
                f->type = e.type.get();
                // instantiate_pre found the two signatures equal, so the module's id for the
                // import fits the host function too.
                f->type_id = m.type_ids[im.type_index];
                inst.funcs.push_back(f.get());
                impl.funcs.push_back(std::move(f));
            } else {
                // An existing function is shared by pointer and keeps running with its own
                // instance's memories and globals.
                inst.funcs.push_back(static_cast<FuncInst*>(e.ext.inst));
            }
            break;
        case ExternKind::table: {
            auto* t = static_cast<TableInst*>(e.ext.inst);
            // The element type must match exactly. The table's present length is compared, so one
            // created with 1 element and since grown to 5 satisfies a minimum of 5.
            if (t->elem != im.table.elem || !limits_match(t->elems.size(), t->max, im.table.limits)) return unlinkable(im);
            inst.tables.push_back(t);
            break;
        }
        case ExternKind::memory: {
            auto* mem = static_cast<MemoryInst*>(e.ext.inst);
            if (!limits_match(mem->size / page, mem->max_pages, im.memory)) return unlinkable(im);
            inst.memories.push_back(mem);
            break;
        }
        case ExternKind::global: {
            auto* g = static_cast<GlobalInst*>(e.ext.inst);
            // Mutability must match both ways: a mutable global does not satisfy an immutable
            // import either.
            if (g->type.type != im.global.type || g->type.mut != im.global.mut) return unlinkable(im);
            inst.globals.push_back(g);
            break;
        }
        }
    }
    // These follow the imported functions, and f->instance ties each to the instance whose state
    // its code uses.
    for (const auto& fn : m.functions) {
        auto f = std::make_unique<FuncInst>();
        f->type = &m.types[fn.type_index];
        f->type_id = fn.type_id;
        f->instance = &inst;
        f->code = &fn;
        inst.funcs.push_back(f.get());
        impl.funcs.push_back(std::move(f));
    }
    // Starts after the imported tables, which are already in inst.tables, so new ones land at
    // their module index.
    for (std::size_t i = m.num_imported_tables; i < m.tables.size(); ++i) {
        auto t = new_table(store, m.tables[i].elem, m.tables[i].limits.min, m.tables[i].limits.max, pool != nullptr);
        if (!t) return std::unexpected(std::move(t).error());
        inst.tables.push_back(*t);
    }
    for (std::size_t i = m.num_imported_memories; i < m.memories.size(); ++i) {
        auto mem = new_memory(store, m.memories[i].min, m.memories[i].max, slot);
        if (!mem) return std::unexpected(std::move(mem).error());
        inst.memories.push_back(*mem);
    }
    // Initializers run in order and each result is appended before the next, so a global_get can
    // read imported globals and those defined earlier.
    for (std::size_t i = 0; i < m.global_inits.size(); ++i) {
        auto g = std::make_unique<GlobalInst>();
        g->type = m.globals[m.num_imported_globals + i];
        const ConstExpr& init = m.global_inits[i];
        g->value = eval_const(init, inst);
        // eval_const returns just the low half, so the upper half of a v128 is copied here; a
        // function reference has none.
        if (init.kind == ConstExpr::value) g->hi = init.hi;
        else if (init.kind == ConstExpr::global_get) g->hi = inst.globals[init.index]->hi;
        inst.globals.push_back(g.get());
        impl.globals.push_back(std::move(g));
    }
    // Segment items are evaluated once all functions and globals exist, and before any segment is
    // written to a table.
    inst.elems.resize(m.elems.size());
    for (std::size_t i = 0; i < m.elems.size(); ++i) {
        const ElemSegment& seg = m.elems[i];
        auto& items = inst.elems[i];
        items.reserve(seg.items.size());
        for (const auto& it : seg.items) items.push_back(eval_const(it, inst));
    }
    inst.data_dropped.assign(m.datas.size(), false);
    // Segments apply in order; a failing one leaves the earlier ones' writes in place.
    for (std::size_t i = 0; i < m.elems.size(); ++i) {
        const ElemSegment& seg = m.elems[i];
        if (seg.mode == ElemSegment::active) {
            // Read as unsigned 32-bit: an i32 offset of -1 becomes 4294967295 and fails the bounds
            // test below, and the 64-bit sum does not wrap.
            const std::uint64_t off = static_cast<std::uint32_t>(eval_const(seg.offset, inst));
            TableInst* t = inst.tables[seg.table];
            auto& items = inst.elems[i];
            // Checked before copying, so a segment is written whole or not at all: offset 8 with 3
            // items needs 11 elements and is refused by a table of 10.
            if (off + items.size() > t->elems.size()) return fail(ErrorKind::uninstantiable, trap_text(TrapCode::table_out_of_bounds));
            std::copy(items.begin(), items.end(), t->elems.begin() + static_cast<std::ptrdiff_t>(off));
        }
        // Only passive segments keep their items for later use by the running code; the others
        // count as dropped, which an empty list expresses.
        if (seg.mode != ElemSegment::passive) inst.elems[i].clear();
    }
    for (std::size_t i = 0; i < m.datas.size(); ++i) {
        const DataSegment& seg = m.datas[i];
        // Passive data is not copied now, and its dropped flag stays false.
        if (!seg.active) continue;
        const std::uint64_t off = static_cast<std::uint32_t>(eval_const(seg.offset, inst));
        MemoryInst* mem = inst.memories[0];
        if (off + seg.size > mem->size) return fail(ErrorKind::uninstantiable, trap_text(TrapCode::memory_out_of_bounds));
        // The source is the module's own copy of the binary, where seg.begin is an offset, so
        // segments need no storage of their own.
        if (seg.size) std::memcpy(mem->base + off, m.bytes.data() + seg.begin, seg.size);
        inst.data_dropped[i] = true;
    }
    // The start function runs last, when it can rely on filled tables and memories. If it traps,
    // the caller gets the error, and writes made so far stay.
    if (m.start) {
        auto r = invoke(store, inst.funcs[*m.start], {}, {});
        if (!r) return std::unexpected(std::move(r).error());
    }
    return Instance{&inst};
}

}  // namespace wasm
