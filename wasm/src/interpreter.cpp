// The interpreter: one loop over lowered records, threaded with labels-as-values. Compiled three times:
// without fuel, so an unmetered store pays nothing for it; with fuel charged once per straight-line
// run, by whatever enters the run; and with fuel charged per record, which takes over when a run costs
// more than the fuel left, so the trap comes after exactly the instructions that fuel pays for.
#include "internal.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/mman.h>

namespace wasm {

namespace {

// 524288 slots of 8 bytes make 4 MiB. ensure() places the first frame this many bytes behind the
// start of the mapping.
constexpr std::size_t values_bytes = ExecContext::value_slots * sizeof(std::uint64_t);
// Values and frames share one mapping, with 20000 * 64 = 1280000 frame slots behind the values.
// The size is the same for every store, so a kept stack fits the next one, and munmap must be
// given exactly what mmap was.
constexpr std::size_t stack_bytes = values_bytes + ExecContext::frame_slots * sizeof(Frame);

// Value stacks of stores that ended on this thread, kept for the next stores. A store made for every
// short run would otherwise map and unmap a stack each time, and unmapping makes every other thread of
// the process flush its address translations. Nothing is read from a stack before it is written, so a
// kept stack needs no clearing.
struct StackCache {
    // A thread holds on to at most four mappings; a store that ends while four are kept unmaps its
    // own.
    static constexpr std::size_t capacity = 4;
    std::vector<std::uint64_t*> stacks;
    ~StackCache() {
        for (auto* s : stacks) munmap(s, stack_bytes);
    }
};
// Being per thread, the list needs no lock. A stack goes to the thread that destroys the store,
// which need not be the one that mapped it.
thread_local StackCache stack_cache;

}  // namespace

// The stack is null when no run ever got past ensure(). The frames lie in the same mapping, so
// nothing else has to be released.
ExecContext::~ExecContext() {
    if (!stack) return;
    if (stack_cache.stacks.size() < StackCache::capacity) stack_cache.stacks.push_back(stack);
    else munmap(stack, stack_bytes);
}

// invoke calls this before every run, nested ones included. The early return matters there:
// setting the frame pointers again would wipe out the frames of the runs below.
bool ExecContext::ensure() {
    if (stack) return true;
    if (!stack_cache.stacks.empty()) {
        stack = stack_cache.stacks.back();
        stack_cache.stacks.pop_back();
    } else {
        // Untouched pages of the reservation cost nothing, so every store can have a deep stack.
        void* p = mmap(nullptr, stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // The stack stays null, so a later call tries again and the destructor has nothing to
        // release.
        if (p == MAP_FAILED) return false;
        stack = static_cast<std::uint64_t*>(p);
    }
    // A cached stack brings only its address with it, so the frame pointers are set for both
    // sources. All three being equal means that no frame is in use.
    frames = frame_top = frame_base = reinterpret_cast<Frame*>(reinterpret_cast<std::uint8_t*>(stack) + values_bytes);
    return true;
}

namespace {

// An f32 lives in the low 32 bits of its slot, and the cast drops the upper half.
inline float f32_of(std::uint64_t s) { return std::bit_cast<float>(static_cast<std::uint32_t>(s)); }
inline double f64_of(std::uint64_t s) { return std::bit_cast<double>(s); }
// Only a NaN differs from itself. Arithmetic results go through here so that the same NaN bits
// come out whatever the hardware produced. For a float the 32 bits are zero-extended into the
// slot.
inline std::uint64_t bits_of(float f) {
    if (f != f) return canonical_nan32;
    return std::bit_cast<std::uint32_t>(f);
}
inline std::uint64_t bits_of(double d) {
    if (d != d) return canonical_nan64;
    return std::bit_cast<std::uint64_t>(d);
}
// No NaN check: the integer-to-float conversions use these, and no integer converts to a NaN.
inline std::uint64_t raw_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline std::uint64_t raw_bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// std::min would not do. A NaN on either side must give a NaN, and -0 counts as less than +0
// although the two compare equal: wmin(+0, -0) reaches the a == b line, finds no sign on a and
// returns b, the -0.
template <typename T> T wmin(T a, T b) {
    if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}
// The mirror of wmin: for wmax(-0, +0) the sign on a selects b, the +0.
template <typename T> T wmax(T a, T b) {
    if (a != a || b != b) return std::numeric_limits<T>::quiet_NaN();
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

// Float-to-integer truncation: the representable range is (lo, hi) exclusive.
template <typename I, typename F> bool trunc_in_range(F xf) {
    // In double: the 32-bit bounds are not representable as float, 2^63 and 2^64 are.
    const double x = xf;
    // The fraction is cut off before the value has to fit, so -2147483648.9 is still a valid i32.
    // In 64 bits -2^63 - 1 has no double of its own, so the lower bound is -2^63 itself and the
    // comparison includes it.
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 4) return x > -2147483649.0 && x < 2147483648.0;
        else return x >= -9223372036854775808.0 && x < 9223372036854775808.0;
    } else {
        // Values between -1 and 0 truncate to 0 and are accepted, so -0.9 passes and -1.0 does
        // not.
        if constexpr (sizeof(I) == 4) return x > -1.0 && x < 4294967296.0;
        else return x > -1.0 && x < 18446744073709551616.0;
    }
}
// The order matters: a NaN fails every range test and must be caught first, and the cast comes
// only after the range check because C++ leaves an out-of-range conversion undefined. What remains
// is clamped by its sign, so -5.0 becomes 0 for an unsigned type.
template <typename I, typename F> I trunc_sat(F x) {
    if (x != x) return 0;
    if (trunc_in_range<I>(x)) return static_cast<I>(x);
    return x < 0 ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}
// A 32-bit result must leave the upper half of its slot zero. Going through the unsigned type does
// that: -1 becomes 0x00000000FFFFFFFF, not 64 one bits.
template <typename I> std::uint64_t zext(I v) {
    if constexpr (sizeof(I) == 4) return static_cast<std::uint32_t>(v);
    else return static_cast<std::uint64_t>(v);
}

#include "interpreter_simd_ops.inc"

// Host function: arguments below sp, results written in their place; returns the new top, or null
// with `status` 1 (no stack room) or 2 (error). Kept out of run() so no object with a destructor is in
// scope of the threaded jumps. The top comes back as the result, not through a reference: were run()'s
// `sp` to have its address taken, the compiler would keep it in memory in every handler.
[[gnu::noinline]] std::uint64_t* call_host(Store& store, ExecContext& ex, FuncInst* callee, InstanceData* inst,
                                           std::uint64_t* sp, std::uint64_t* stack_end, Error& error, int& status) {
    // np and nr count values, nps and nrs count slots. For the parameters (v128, i32) np is 2 and
    // nps is 3.
    const FuncType& t = *callee->type;
    const std::size_t np = t.params.size(), nr = t.results.size();
    const std::size_t nps = slots_of(t.params), nrs = slots_of(t.results);
    std::uint64_t* args = sp - nps;
    // The results may take more slots than the arguments did, so the larger of the two has to fit.
    // The check comes before the callback, so a lack of room is reported without running it.
    if (args + std::max(nps, nrs) > stack_end) {
        status = 1;
        return nullptr;
    }
    // Up to 16 values a side need no heap allocation; a longer list switches only its own side to
    // a vector.
    Value in[16], out[16];
    std::vector<Value> in_big, out_big;
    std::span<Value> ins{in, np}, outs{out, nr};
    if (np > 16) { in_big.resize(np); ins = in_big; }
    if (nr > 16) { out_big.resize(nr); outs = out_big; }
    // i walks the values and s the slots; they drift apart after the first v128.
    for (std::size_t i = 0, s = 0; i < np; ++i) {
        const bool wide = t.params[i] == ValType::v128;
        ins[i] = Value{t.params[i], args[s], wide ? args[s + 1] : 0};
        s += wide ? 2 : 1;
    }
    // Each result starts as a zero of its declared type, which is what the guest gets if the
    // callback leaves one unset.
    for (std::size_t i = 0; i < nr; ++i) outs[i] = Value{t.results[i], 0, 0};
    // If the callback calls back into the guest, invoke takes this as the base of the nested run.
    // Its values then start above the arguments of this call and overwrite nothing of the outer
    // run.
    ex.sp = sp;
    // inst is null when invoke was given a host function directly, since no guest code is running
    // in this run.
    Caller caller{store, inst ? inst : callee->instance};
    auto r = (*callee->host)(caller, ins, outs);
    if (!r) {
        error = std::move(r).error();
        status = 2;
        return nullptr;
    }
    std::size_t s = 0;
    for (std::size_t i = 0; i < nr; ++i) {
        args[s++] = outs[i].bits;
        if (t.results[i] == ValType::v128) args[s++] = outs[i].hi;
    }
    // The results now lie where the arguments began. With three argument slots and one result slot
    // the top ends up two slots lower.
    return args + nrs;
}

// Fuel units of one record (opcodes.inc).
constexpr std::uint32_t units_of(std::uint16_t o) { return op_info[o].units; }

// Units a record has spent when it traps: all of them, except where the trap comes before the end.
constexpr std::uint32_t units_before_trap(std::uint16_t o) {
    // This record fuses two instructions and counts as more than the one unit spent when the load
    // fails. do_trap uses the number to work out the refund.
    return o == op::i32_load_set ? 1 : units_of(o);  // the load traps, the set is not reached
}

// Records after which the run does not simply go on with the next record (opcodes.inc).
constexpr bool ends_run(std::uint16_t o) {
    // Flow::jump is left out on purpose: prepare_code treats a jump as part of the run it stands
    // in.
    const Flow f = op_info[o].flow;
    return f == Flow::stop || f == Flow::branch || f == Flow::table;
}

enum class Mode { plain, runs, steps };  // no fuel; fuel per straight-line run; fuel per record

// Where a run continues in another mode: the runs mode hands over to the steps mode here.
struct Resume {
    // These four are all a run keeps outside shared state. The frames and values stay in the
    // ExecContext and the fuel passes through store.m_fuel, so the steps mode can go on in the
    // middle of a call chain.
    const Instr* pc;
    std::uint64_t* sp;
    std::uint64_t* fp;
    InstanceData* inst;
};

enum RunStatus { run_done, run_failed, run_resume };

}  // namespace

// run_failed with `error` set when the run trapped or a host function failed; run_resume with `handoff`
// filled when the steps mode must go on from there (`from`). Returns a plain code rather than a Result:
// a returned object's address would stay live in a register through the whole loop. With `table_out`
// it only hands out its dispatch table.
template <Mode M>
[[gnu::noinline]] static int run(Store* store_p, ExecContext* ex_p, FuncInst* entry, std::uint64_t* base, Error& error,
                                 const Resume* from, Resume* handoff, void* const** table_out) {
    // The handlers in the order of opcodes.inc, the illegal one first (op_info[o].handler indexes it):
    // the steps mode looks the record's handler up here; the other two find it in the record itself.
    static void* const handlers[] = {
        &&l_illegal,
#define WASM_OP(name, code, handler, units, flow) &&l_##handler,
#define WASM_SIMD_OP(name, sub, units) &&l_v_##name,
#include "opcodes.inc"
#undef WASM_OP
#undef WASM_SIMD_OP
    };
    // prepare_code calls with null pointers for everything else, so this has to return before the
    // store or the context is touched. Label addresses exist only inside the function, and each
    // mode has its own, so each instantiation must be asked for its table.
    if (table_out) {
        *table_out = handlers;
        return run_done;
    }
    Store& store = *store_p;
    ExecContext& ex = *ex_p;

    const auto& epoch = store.engine()->epoch_counter();
    // The deadline and the fuel are working copies. They are read again after anything that may
    // change them in the store, and the fuel is written back before a host call and at every exit.
    std::uint64_t deadline = store.m_deadline;
    std::uint64_t fuel = store.m_fuel;
    std::uint64_t* const stack_end = ex.stack + ExecContext::value_slots;
    // The frames below ex.frame_base belong to the runs this one is nested in. Read from memory where
    // needed: kept in a register it would be copied between two at every dispatch.
#define frame_base ex.frame_base

    const Instr* pc = nullptr;
    std::uint64_t* fp = nullptr;
    // invoke has already laid the arguments out from base on, so a fresh run starts with its top
    // just above them.
    std::uint64_t* sp = from ? from->sp : base + slots_of(entry->type->params);
    InstanceData* inst = nullptr;
    // mem and memsize cache the first memory of the current instance. They must be refreshed
    // whenever the instance changes or the memory may have grown, or the bounds checks would work
    // with an old size.
    std::uint8_t* mem = nullptr;
    std::uint64_t memsize = 0;
    FuncInst* callee = entry;
    TrapCode trap = TrapCode::unreachable;
    std::uint32_t br_index = 0;  // the selector of a br_table, from the stack or a local

// Compiles to nothing outside the steps mode. The units a handler charges must add up to what
// units_of gives for its record, or the two metered modes would spend different amounts for the
// same code.
#define CHARGE() CHARGE_N(1)
    // A fused pair charges both units up front: its first half has no effect a trap could reveal.
    // One subtraction whose borrow is the test: fuel below the cost wraps, and out_of_fuel then
    // leaves exactly 0.
#define CHARGE_N(n)                                                                          \
    do {                                                                                     \
        if constexpr (M == Mode::steps) {                                                    \
            if (__builtin_sub_overflow(fuel, std::uint64_t{n}, &fuel)) [[unlikely]] goto out_of_fuel; \
        }                                                                                    \
    } while (0)
// The steps mode cannot use pc->handler: prepare_code filled it with the labels of the runs mode,
// which lie in another function.
#define NEXT()                                            \
    do {                                                  \
        if constexpr (M == Mode::steps) goto *handlers[op_info[pc->op].handler]; \
        else goto *pc->handler;                           \
    } while (0)
    // Continue at pc, the start of a straight-line run (a branch target, the record after a branch or
    // call, a function's first record): the runs mode pays for the whole run here, or hands over to
    // the steps mode when the fuel left does not cover it.
#define ENTER()                                                                                   \
    do {                                                                                          \
        if constexpr (M == Mode::runs) {                                                          \
            const std::uint64_t cost_ = pc->run_cost;                                             \
            if (fuel < cost_) [[unlikely]] goto to_steps;                                         \
            fuel -= cost_;                                                                        \
        }                                                                                         \
        NEXT();                                                                                   \
    } while (0)
// All traps leave through do_trap, which unwinds the frames and stores the fuel; a handler must
// not return by itself.
#define TRAP(code) do { trap = TrapCode::code; goto do_trap; } while (0)
    // The store's callback may let the guest go on with a later deadline; without one it is interrupted.
#define EPOCH_REACHED()                                     \
    do {                                                    \
        if (!store.epoch_deadline_reached()) TRAP(interrupt); \
        deadline = store.m_deadline;                        \
    } while (0)
// An instance without memory leaves both variables as they are, which is why do_call clears them
// first when it changes instance.
#define RELOAD_MEM()                                              \
    do {                                                          \
        if (!inst->memories.empty()) {                            \
            mem = inst->memories[0]->base;                        \
            memsize = inst->memories[0]->size;                    \
        }                                                         \
    } while (0)

    const Instr* ret_pc = nullptr;  // the entry call returns through a null record
    // The frames of the interrupted run are still in place, so no call is made here. NEXT rather
    // than ENTER: the run at pc has not been paid for, and from here each record pays for itself.
    if (from) {
        pc = from->pc;
        fp = from->fp;
        inst = from->inst;
        RELOAD_MEM();
        NEXT();
    }
    {
        // Skips the line that sets ret_pc, so the entry function gets the null return address that
        // ends the run.
        goto do_call;
    do_call_from_code:
        ret_pc = pc + 1;
    do_call:
        if (callee->code == nullptr) {
            // The callback may read or change the store's fuel, and a nested run spends from it,
            // so the current amount goes out before the call and comes back after it, even when
            // the call failed.
            if constexpr (M != Mode::plain) store.m_fuel = fuel;
            int hs = 0;
            std::uint64_t* const nsp = call_host(store, ex, callee, inst, sp, stack_end, error, hs);
            if constexpr (M != Mode::plain) fuel = store.m_fuel;
            deadline = store.m_deadline;
            if (hs == 1) TRAP(call_stack_exhausted);
            if (hs == 2) goto do_host_error;
            sp = nsp;
            // Only a host function called directly by invoke has no return address; its results
            // are already at base.
            if (ret_pc == nullptr) goto done;
            pc = ret_pc;
            // The callback may have led to the memory being grown.
            if (inst) RELOAD_MEM();
            ENTER();
        }
        {
            const Function* f = callee->code;
            // The arguments the caller pushed become the first locals without being copied. With
            // sp at slot 10, two parameter slots and three local slots, fp is slot 8 and the
            // operands start at slot 13.
            std::uint64_t* nfp = sp - f->param_slots;
            Frame* const top = ex.frame_top;
            // Frames are counted from this run's first one, so each nested run may use max_frames
            // of its own. Together with the nesting limit this keeps all of them within
            // frame_slots. The value check uses max_height, so the handlers can push without
            // testing for room.
            if (top - frame_base >= static_cast<std::ptrdiff_t>(ExecContext::max_frames) ||
                nfp + f->max_height + 4 > stack_end) [[unlikely]]
                TRAP(call_stack_exhausted);
            // Checked on entry because recursion can also run without end. A relaxed load is
            // enough: nothing else is read on the strength of the counter.
            if (epoch.load(std::memory_order_relaxed) >= deadline) [[unlikely]] EPOCH_REACHED();
            *top = Frame{ret_pc, fp, inst};
            ex.frame_top = top + 1;
            fp = nfp;
            // Loops, not library calls (the file is built without loop-to-call rewriting): a handful
            // of slots is the common case.
            for (std::uint32_t i = 0, n = f->local_slots; i < n; ++i) fp[f->param_slots + i] = 0;
            sp = fp + f->param_slots + f->local_slots;
            pc = f->code.data();
            // The new instance may have no memory, and RELOAD_MEM would then leave the caller's
            // base and size in place.
            if (inst != callee->instance) {
                inst = callee->instance;
                mem = nullptr;
                memsize = 0;
            }
            RELOAD_MEM();
            ENTER();
        }
    }

// The results are moved down to fp, where the arguments were, so the caller finds its arguments
// replaced by the results, just as after a host call.
l_ret: {
    const std::uint32_t k = pc->a;
    const std::uint64_t* const results = sp - k;
    for (std::uint32_t i = 0; i < k; ++i) fp[i] = results[i];  // upwards: fp is never above the results
    sp = fp + k;
    Frame* const top = ex.frame_top - 1;
    ex.frame_top = top;
    const Frame fr = *top;
    // A null return address marks the entry function. Its fp was base, so the results now lie
    // where invoke reads them.
    if (fr.ret_pc == nullptr) goto done;
    pc = fr.ret_pc;
    fp = fr.fp;
    if (inst != fr.inst) inst = fr.inst;
    // Needed even when the instance stays the same, since the callee may have grown the memory.
    RELOAD_MEM();
    ENTER();
}
l_unreachable:
    TRAP(unreachable);
// NEXT and not ENTER: prepare_code gave the jump the cost of the run at its target, so whoever
// entered this run has paid for that part already.
l_jump:
    pc += static_cast<std::int32_t>(pc->a);
    NEXT();
// The offset counts from this record and applies when the condition is zero. Both ways start a new
// run, and no values are moved.
l_br_unless:
    CHARGE();
    if (static_cast<std::uint32_t>(*--sp) == 0) pc += static_cast<std::int32_t>(pc->a);
    else ++pc;
    ENTER();
// The conditional branches join at do_br after popping their own operands. They keep the offset in
// a and the height and arity in b, as this record does, which is why the fused ones hold a local
// index in c.
l_br: {
    CHARGE();
do_br:
    const std::uint64_t hk = pc->b;
    const std::int32_t off = static_cast<std::int32_t>(pc->a);
    // Only a branch back to a loop can run forever, so the epoch is checked there (and on function
    // entry) rather than by a record at every loop head.
    if (off <= 0 && epoch.load(std::memory_order_relaxed) >= deadline) [[unlikely]] EPOCH_REACHED();
    if (!(hk & br_in_place)) {
        // With b = 0x0000000100000003, h is 3 and k is 1: the top slot moves to fp[3], sp becomes
        // fp + 4, and whatever lay between is dropped.
        const std::uint32_t h = static_cast<std::uint32_t>(hk), k = static_cast<std::uint32_t>(hk >> 32) & 0x7FFFFFFFu;
        std::uint64_t* dst = fp + h;
        // The two ranges can overlap when few slots are dropped, so this must be memmove.
        if (dst != sp - k) std::memmove(dst, sp - k, k * sizeof(std::uint64_t));
        sp = dst + k;
    }
    pc += off;
    ENTER();
}
l_br_if:
    CHARGE();
    if (static_cast<std::uint32_t>(*--sp) != 0) goto do_br;
    ++pc;
    ENTER();
l_br_table_local: {
    CHARGE_N(2);
    br_index = static_cast<std::uint32_t>(fp[pc->c]);
    goto do_br_table;
l_br_table:
    CHARGE();
    br_index = static_cast<std::uint32_t>(*--sp);
do_br_table:
    std::uint32_t i = br_index;
    // a is the index of the last entry, which is the default. With a = 3 an index of 9 picks entry
    // 3, and so does a negative i32, because the comparison is unsigned.
    if (i > pc->a) i = pc->a;
    // b holds the address of the function's first target entry, so that array must not move once
    // the code has been lowered.
    const BrTarget& t = reinterpret_cast<const BrTarget*>(static_cast<std::uintptr_t>(pc->b))[i];
    std::uint64_t* dst = fp + t.height;
    if (dst != sp - t.arity) std::memmove(dst, sp - t.arity, t.arity * sizeof(std::uint64_t));
    sp = dst + t.arity;
    // The pc of a target is used as a signed offset from this record, so zero or less means a
    // branch backwards, as in do_br.
    if (static_cast<std::int32_t>(t.pc) <= 0 && epoch.load(std::memory_order_relaxed) >= deadline) [[unlikely]]
        EPOCH_REACHED();
    pc += static_cast<std::int32_t>(t.pc);
    ENTER();
}
// The index counts imported functions too, so the callee may be a host function; do_call tells
// them apart by the null code pointer.
l_call:
    CHARGE();
    callee = inst->funcs[pc->a];
    goto do_call_from_code;
// The order of the checks matters: the index must be in range before the entry is read, and the
// entry must not be null before its type is. A table entry is the address of a FuncInst, and a
// holds an engine-wide type id, so functions of other modules can be compared as well.
l_call_indirect: {
    CHARGE();
    TableInst* t = inst->tables[pc->b];
    const std::uint32_t i = static_cast<std::uint32_t>(*--sp);
    if (i >= t->elems.size()) TRAP(undefined_element);
    auto* f = reinterpret_cast<FuncInst*>(static_cast<std::uintptr_t>(t->elems[i]));
    if (f == nullptr) TRAP(uninitialized_element);
    if (f->type_id != pc->a) TRAP(indirect_call_type_mismatch);
    callee = f;
    goto do_call_from_code;
}
l_drop:
    --sp;
    ++pc;
    NEXT();
// After the pop sp[-1] is the first value, sp[0] the second and sp[1] the condition. A nonzero
// condition leaves the first where it is.
l_select:
    CHARGE();
    sp -= 2;
    if (static_cast<std::uint32_t>(sp[1]) == 0) sp[-1] = sp[0];
    ++pc;
    NEXT();
l_local_get:
    CHARGE();
    *sp++ = fp[pc->a];
    ++pc;
    NEXT();
l_local_set:
    CHARGE();
    fp[pc->a] = *--sp;
    ++pc;
    NEXT();
l_local_tee:
    CHARGE();
    fp[pc->a] = sp[-1];
    ++pc;
    NEXT();
l_global_get:
    CHARGE();
    *sp++ = inst->globals[pc->a]->value;
    ++pc;
    NEXT();
l_global_set:
    CHARGE();
    inst->globals[pc->a]->value = *--sp;
    ++pc;
    NEXT();
l_table_get: {
    CHARGE();
    TableInst* t = inst->tables[pc->a];
    const std::uint32_t i = static_cast<std::uint32_t>(sp[-1]);
    if (i >= t->elems.size()) TRAP(table_out_of_bounds);
    sp[-1] = t->elems[i];
    ++pc;
    NEXT();
}
l_table_set: {
    CHARGE();
    TableInst* t = inst->tables[pc->a];
    sp -= 2;
    const std::uint32_t i = static_cast<std::uint32_t>(sp[0]);
    if (i >= t->elems.size()) TRAP(table_out_of_bounds);
    t->elems[i] = sp[1];
    ++pc;
    NEXT();
}

// The address and the offset are both 32 bits wide and added in 64, so the sum cannot wrap past
// the check. In a memory of 65536 bytes a 4-byte load at 65533 would end at 65537 and traps.
// memcpy allows any alignment.
#define LOAD(name, T, conv)                                                      \
    name : {                                                                     \
        CHARGE();                                                                \
        const std::uint64_t ea = static_cast<std::uint32_t>(sp[-1]) + std::uint64_t{pc->a}; \
        if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds);               \
        T v;                                                                     \
        std::memcpy(&v, mem + ea, sizeof(T));                                    \
        sp[-1] = conv;                                                           \
        ++pc;                                                                    \
        NEXT();                                                                  \
    }
    // Floats are loaded as integers, so the bits of a NaN stay unchanged. The signed i32 loads
    // extend to 32 bits and then fill with zeros: the byte 0xFF becomes 0x00000000FFFFFFFF.
    LOAD(l_i32_load, std::uint32_t, v)
    LOAD(l_i64_load, std::uint64_t, v)
    LOAD(l_f32_load, std::uint32_t, v)
    LOAD(l_f64_load, std::uint64_t, v)
    LOAD(l_i32_load8_s, std::int8_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
    LOAD(l_i32_load8_u, std::uint8_t, v)
    LOAD(l_i32_load16_s, std::int16_t, static_cast<std::uint32_t>(static_cast<std::int32_t>(v)))
    LOAD(l_i32_load16_u, std::uint16_t, v)
    LOAD(l_i64_load8_s, std::int8_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
    LOAD(l_i64_load8_u, std::uint8_t, v)
    LOAD(l_i64_load16_s, std::int16_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
    LOAD(l_i64_load16_u, std::uint16_t, v)
    LOAD(l_i64_load32_s, std::int32_t, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)))
    LOAD(l_i64_load32_u, std::uint32_t, v)
#undef LOAD
#define STORE(name, T)                                                           \
    name : {                                                                     \
        CHARGE();                                                                \
        sp -= 2;                                                                 \
        const std::uint64_t ea = static_cast<std::uint32_t>(sp[0]) + std::uint64_t{pc->a}; \
        if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds);               \
        const T v = static_cast<T>(sp[1]);                                       \
        std::memcpy(mem + ea, &v, sizeof(T));                                    \
        ++pc;                                                                    \
        NEXT();                                                                  \
    }
    STORE(l_i32_store, std::uint32_t)
    STORE(l_i64_store, std::uint64_t)
    STORE(l_f32_store, std::uint32_t)
    STORE(l_f64_store, std::uint64_t)
    STORE(l_i32_store8, std::uint8_t)
    STORE(l_i32_store16, std::uint16_t)
    STORE(l_i64_store8, std::uint8_t)
    STORE(l_i64_store16, std::uint16_t)
    STORE(l_i64_store32, std::uint32_t)
#undef STORE

l_memory_size:
    // Counted in pages of 64 KiB, so 131072 bytes give 2.
    CHARGE();
    *sp++ = memsize / 65536;
    ++pc;
    NEXT();
l_memory_grow: {
    CHARGE();
    // A refusal comes back as -1 and must reach the guest as an i32, so it is narrowed to
    // 0xFFFFFFFF with the upper half of the slot clear. The cached size is stale after a success.
    const std::int64_t r = inst->memories[0]->grow(static_cast<std::uint32_t>(sp[-1]));
    sp[-1] = static_cast<std::uint32_t>(static_cast<std::int32_t>(r));
    RELOAD_MEM();
    ++pc;
    ENTER();
}
l_const:
    CHARGE();
    *sp++ = pc->b;
    ++pc;
    NEXT();
// A null reference is the slot value 0, which matches the null check in call_indirect.
l_ref_is_null:
    CHARGE();
    sp[-1] = sp[-1] == 0 ? 1 : 0;
    ++pc;
    NEXT();
l_ref_func:
    CHARGE();
    *sp++ = reinterpret_cast<std::uintptr_t>(inst->funcs[pc->a]);
    ++pc;
    NEXT();

// The expression sees the whole slot as x. For a 32-bit result it must yield a value whose upper
// half is zero, as other handlers count on that.
#define UN(name, expr)   \
    name : {             \
        CHARGE();        \
        const std::uint64_t x = sp[-1]; \
        sp[-1] = (expr); \
        ++pc;            \
        NEXT();          \
    }
// y is the top operand and x the one below it, so x - y has the order of the guest's operands.
// Both are read before sp moves.
#define BIN(name, expr)          \
    name : {                     \
        CHARGE();                \
        const std::uint64_t y = sp[-1]; \
        const std::uint64_t x = sp[-2]; \
        --sp;                    \
        sp[-1] = (expr);         \
        ++pc;                    \
        NEXT();                  \
    }
// Signed 32-bit reads go through the unsigned type to drop the upper half first. B only widens: a
// negative int32 passed to it directly would fill the upper half with ones, so 32-bit results go
// through U32 before it.
#define U32(v) static_cast<std::uint32_t>(v)
#define S32(v) static_cast<std::int32_t>(static_cast<std::uint32_t>(v))
#define S64(v) static_cast<std::int64_t>(v)
#define F32(v) f32_of(v)
#define F64(v) f64_of(v)
#define B(v) static_cast<std::uint64_t>(v)

    UN(l_i32_eqz, B(U32(x) == 0))
    BIN(l_i32_eq, B(U32(x) == U32(y)))
    BIN(l_i32_ne, B(U32(x) != U32(y)))
    BIN(l_i32_lt_s, B(S32(x) < S32(y)))
    BIN(l_i32_lt_u, B(U32(x) < U32(y)))
    BIN(l_i32_gt_s, B(S32(x) > S32(y)))
    BIN(l_i32_gt_u, B(U32(x) > U32(y)))
    BIN(l_i32_le_s, B(S32(x) <= S32(y)))
    BIN(l_i32_le_u, B(U32(x) <= U32(y)))
    BIN(l_i32_ge_s, B(S32(x) >= S32(y)))
    BIN(l_i32_ge_u, B(U32(x) >= U32(y)))
    UN(l_i64_eqz, B(x == 0))
    BIN(l_i64_eq, B(x == y))
    BIN(l_i64_ne, B(x != y))
    BIN(l_i64_lt_s, B(S64(x) < S64(y)))
    BIN(l_i64_lt_u, B(x < y))
    BIN(l_i64_gt_s, B(S64(x) > S64(y)))
    BIN(l_i64_gt_u, B(x > y))
    BIN(l_i64_le_s, B(S64(x) <= S64(y)))
    BIN(l_i64_le_u, B(x <= y))
    BIN(l_i64_ge_s, B(S64(x) >= S64(y)))
    BIN(l_i64_ge_u, B(x >= y))
    BIN(l_f32_eq, B(F32(x) == F32(y)))
    BIN(l_f32_ne, B(F32(x) != F32(y)))
    BIN(l_f32_lt, B(F32(x) < F32(y)))
    BIN(l_f32_gt, B(F32(x) > F32(y)))
    BIN(l_f32_le, B(F32(x) <= F32(y)))
    BIN(l_f32_ge, B(F32(x) >= F32(y)))
    BIN(l_f64_eq, B(F64(x) == F64(y)))
    BIN(l_f64_ne, B(F64(x) != F64(y)))
    BIN(l_f64_lt, B(F64(x) < F64(y)))
    BIN(l_f64_gt, B(F64(x) > F64(y)))
    BIN(l_f64_le, B(F64(x) <= F64(y)))
    BIN(l_f64_ge, B(F64(x) >= F64(y)))

    UN(l_i32_clz, B(std::countl_zero(U32(x))))
    UN(l_i32_ctz, B(std::countr_zero(U32(x))))
    UN(l_i32_popcnt, B(std::popcount(U32(x))))
    BIN(l_i32_add, B(U32(x + y)))
    BIN(l_i32_sub, B(U32(x - y)))
    BIN(l_i32_mul, B(U32(U32(x) * U32(y))))
l_i32_div_s: {
    CHARGE();
    const std::int32_t y = S32(sp[-1]), x = S32(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    // The quotient would be 2^31, one more than an i32 can hold, and the division is undefined in
    // C++.
    if (x == std::numeric_limits<std::int32_t>::min() && y == -1) TRAP(integer_overflow);
    --sp;
    sp[-1] = U32(x / y);
    ++pc;
    NEXT();
}
l_i32_div_u: {
    CHARGE();
    const std::uint32_t y = U32(sp[-1]), x = U32(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    sp[-1] = x / y;
    ++pc;
    NEXT();
}
l_i32_rem_s: {
    CHARGE();
    const std::int32_t y = S32(sp[-1]), x = S32(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    // The minimum value % -1 is undefined in C++ although the remainder is plainly 0. Any number
    // divided by -1 leaves 0, so the shortcut holds for every x.
    sp[-1] = y == -1 ? 0 : U32(x % y);
    ++pc;
    NEXT();
}
l_i32_rem_u: {
    CHARGE();
    const std::uint32_t y = U32(sp[-1]), x = U32(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    sp[-1] = x % y;
    ++pc;
    NEXT();
}
    // These three need no narrowing: with both upper halves zero the result's is zero too. The
    // shifts below use only the low five bits of the count, so a shift by 33 acts as a shift by 1.
    BIN(l_i32_and, x & y)
    BIN(l_i32_or, x | y)
    BIN(l_i32_xor, x ^ y)
    BIN(l_i32_shl, B(U32(U32(x) << (y & 31))))
    BIN(l_i32_shr_s, B(U32(S32(x) >> (y & 31))))
    BIN(l_i32_shr_u, B(U32(x) >> (y & 31)))
    BIN(l_i32_rotl, B(std::rotl(U32(x), static_cast<int>(y & 31))))
    BIN(l_i32_rotr, B(std::rotr(U32(x), static_cast<int>(y & 31))))

    UN(l_i64_clz, B(std::countl_zero(x)))
    UN(l_i64_ctz, B(std::countr_zero(x)))
    UN(l_i64_popcnt, B(std::popcount(x)))
    BIN(l_i64_add, x + y)
    BIN(l_i64_sub, x - y)
    BIN(l_i64_mul, x * y)
l_i64_div_s: {
    CHARGE();
    const std::int64_t y = S64(sp[-1]), x = S64(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    // As in 32 bits, the quotient 2^63 does not fit.
    if (x == std::numeric_limits<std::int64_t>::min() && y == -1) TRAP(integer_overflow);
    --sp;
    sp[-1] = B(x / y);
    ++pc;
    NEXT();
}
l_i64_div_u: {
    CHARGE();
    const std::uint64_t y = sp[-1], x = sp[-2];
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    sp[-1] = x / y;
    ++pc;
    NEXT();
}
l_i64_rem_s: {
    CHARGE();
    const std::int64_t y = S64(sp[-1]), x = S64(sp[-2]);
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    sp[-1] = y == -1 ? 0 : B(x % y);
    ++pc;
    NEXT();
}
l_i64_rem_u: {
    CHARGE();
    const std::uint64_t y = sp[-1], x = sp[-2];
    if (y == 0) TRAP(integer_divide_by_zero);
    --sp;
    sp[-1] = x % y;
    ++pc;
    NEXT();
}
    // The full slot is the operand, so nothing is narrowed. The counts are masked to six bits,
    // because shifting by 64 or more is undefined in C++.
    BIN(l_i64_and, x & y)
    BIN(l_i64_or, x | y)
    BIN(l_i64_xor, x ^ y)
    BIN(l_i64_shl, x << (y & 63))
    BIN(l_i64_shr_s, B(S64(x) >> (y & 63)))
    BIN(l_i64_shr_u, x >> (y & 63))
    BIN(l_i64_rotl, std::rotl(x, static_cast<int>(y & 63)))
    BIN(l_i64_rotr, std::rotr(x, static_cast<int>(y & 63)))

    UN(l_f32_abs, x & 0x7FFFFFFFu)
    UN(l_f32_neg, (x ^ 0x80000000u) & 0xFFFFFFFFu)
    UN(l_f32_ceil, bits_of(std::ceil(F32(x))))
    UN(l_f32_floor, bits_of(std::floor(F32(x))))
    UN(l_f32_trunc, bits_of(std::trunc(F32(x))))
    UN(l_f32_nearest, bits_of(std::nearbyint(F32(x))))
    UN(l_f32_sqrt, bits_of(std::sqrt(F32(x))))
    BIN(l_f32_add, bits_of(F32(x) + F32(y)))
    BIN(l_f32_sub, bits_of(F32(x) - F32(y)))
    BIN(l_f32_mul, bits_of(F32(x) * F32(y)))
    BIN(l_f32_div, bits_of(F32(x) / F32(y)))
    BIN(l_f32_min, bits_of(wmin(F32(x), F32(y))))
    BIN(l_f32_max, bits_of(wmax(F32(x), F32(y))))
    BIN(l_f32_copysign, (x & 0x7FFFFFFFu) | (y & 0x80000000u))
    UN(l_f64_abs, x & 0x7FFFFFFFFFFFFFFFull)
    UN(l_f64_neg, x ^ 0x8000000000000000ull)
    UN(l_f64_ceil, bits_of(std::ceil(F64(x))))
    UN(l_f64_floor, bits_of(std::floor(F64(x))))
    UN(l_f64_trunc, bits_of(std::trunc(F64(x))))
    UN(l_f64_nearest, bits_of(std::nearbyint(F64(x))))
    UN(l_f64_sqrt, bits_of(std::sqrt(F64(x))))
    BIN(l_f64_add, bits_of(F64(x) + F64(y)))
    BIN(l_f64_sub, bits_of(F64(x) - F64(y)))
    BIN(l_f64_mul, bits_of(F64(x) * F64(y)))
    BIN(l_f64_div, bits_of(F64(x) / F64(y)))
    BIN(l_f64_min, bits_of(wmin(F64(x), F64(y))))
    BIN(l_f64_max, bits_of(wmax(F64(x), F64(y))))
    BIN(l_f64_copysign, (x & 0x7FFFFFFFFFFFFFFFull) | (y & 0x8000000000000000ull))

    UN(l_i32_wrap_i64, B(U32(x)))
#define TRUNC(name, I, FT, get)                                    \
    name : {                                                       \
        CHARGE();                                                  \
        const FT v = get(sp[-1]);                                  \
        if (v != v) TRAP(invalid_conversion);                      \
        if (!trunc_in_range<I>(v)) TRAP(integer_overflow);         \
        sp[-1] = zext(static_cast<I>(v));                          \
        ++pc;                                                      \
        NEXT();                                                    \
    }
    TRUNC(l_i32_trunc_f32_s, std::int32_t, float, F32)
    TRUNC(l_i32_trunc_f32_u, std::uint32_t, float, F32)
    TRUNC(l_i32_trunc_f64_s, std::int32_t, double, F64)
    TRUNC(l_i32_trunc_f64_u, std::uint32_t, double, F64)
    UN(l_i64_extend_i32_s, B(S64(S32(x))))
    UN(l_i64_extend_i32_u, B(U32(x)))
    TRUNC(l_i64_trunc_f32_s, std::int64_t, float, F32)
    TRUNC(l_i64_trunc_f32_u, std::uint64_t, float, F32)
    TRUNC(l_i64_trunc_f64_s, std::int64_t, double, F64)
    TRUNC(l_i64_trunc_f64_u, std::uint64_t, double, F64)
#undef TRUNC
    UN(l_f32_convert_i32_s, raw_bits(static_cast<float>(S32(x))))
    UN(l_f32_convert_i32_u, raw_bits(static_cast<float>(U32(x))))
    UN(l_f32_convert_i64_s, raw_bits(static_cast<float>(S64(x))))
    UN(l_f32_convert_i64_u, raw_bits(static_cast<float>(x)))
    UN(l_f32_demote_f64, bits_of(static_cast<float>(F64(x))))
    UN(l_f64_convert_i32_s, raw_bits(static_cast<double>(S32(x))))
    UN(l_f64_convert_i32_u, raw_bits(static_cast<double>(U32(x))))
    UN(l_f64_convert_i64_s, raw_bits(static_cast<double>(S64(x))))
    UN(l_f64_convert_i64_u, raw_bits(static_cast<double>(x)))
    UN(l_f64_promote_f32, bits_of(static_cast<double>(F32(x))))
    UN(l_reinterpret, x)
    UN(l_i32_extend8_s, B(U32(static_cast<std::int32_t>(static_cast<std::int8_t>(x)))))
    UN(l_i32_extend16_s, B(U32(static_cast<std::int32_t>(static_cast<std::int16_t>(x)))))
    UN(l_i64_extend8_s, B(S64(static_cast<std::int8_t>(x))))
    UN(l_i64_extend16_s, B(S64(static_cast<std::int16_t>(x))))
    UN(l_i64_extend32_s, B(S64(static_cast<std::int32_t>(x))))

    UN(l_i32_trunc_sat_f32_s, zext(trunc_sat<std::int32_t>(F32(x))))
    UN(l_i32_trunc_sat_f32_u, zext(trunc_sat<std::uint32_t>(F32(x))))
    UN(l_i32_trunc_sat_f64_s, zext(trunc_sat<std::int32_t>(F64(x))))
    UN(l_i32_trunc_sat_f64_u, zext(trunc_sat<std::uint32_t>(F64(x))))
    UN(l_i64_trunc_sat_f32_s, zext(trunc_sat<std::int64_t>(F32(x))))
    UN(l_i64_trunc_sat_f32_u, zext(trunc_sat<std::uint64_t>(F32(x))))
    UN(l_i64_trunc_sat_f64_s, zext(trunc_sat<std::int64_t>(F64(x))))
    UN(l_i64_trunc_sat_f64_u, zext(trunc_sat<std::uint64_t>(F64(x))))

l_local_get2:
    // From here on come the fused records, which do the work of several instructions at once and
    // charge for all of them. This one writes both slots before moving sp once.
    CHARGE_N(2);
    sp[0] = fp[pc->a];
    sp[1] = fp[pc->b];
    sp += 2;
    ++pc;
    NEXT();
l_local_copy:
    CHARGE_N(2);
    fp[pc->b] = fp[pc->a];
    ++pc;
    NEXT();
// Here a is the memory offset and b the local that holds the address.
l_i32_load_local: {
    CHARGE_N(2);
    const std::uint64_t ea = static_cast<std::uint32_t>(fp[pc->b]) + std::uint64_t{pc->a};
    if (ea + 4 > memsize) TRAP(memory_out_of_bounds);
    std::uint32_t v;
    std::memcpy(&v, mem + ea, 4);
    *sp++ = v;
    ++pc;
    NEXT();
}
// The cast to int32 extends the sign for the signed types and fills with zeros for the unsigned
// ones. The byte 0x80 becomes 0xFFFFFF80 as int8 and 0x80 as uint8.
#define LOAD_LOCAL(name, T)                                                         \
    name : {                                                                        \
        CHARGE_N(2);                                                                \
        const std::uint64_t ea = static_cast<std::uint32_t>(fp[pc->b]) + std::uint64_t{pc->a}; \
        if (ea + sizeof(T) > memsize) TRAP(memory_out_of_bounds);                  \
        T v;                                                                        \
        std::memcpy(&v, mem + ea, sizeof(T));                                       \
        *sp++ = B(U32(static_cast<std::int32_t>(v)));                               \
        ++pc;                                                                       \
        NEXT();                                                                     \
    }
    LOAD_LOCAL(l_i32_load8_s_local, std::int8_t)
    LOAD_LOCAL(l_i32_load8_u_local, std::uint8_t)
    LOAD_LOCAL(l_i32_load16_s_local, std::int16_t)
    LOAD_LOCAL(l_i32_load16_u_local, std::uint16_t)
#undef LOAD_LOCAL
l_local_and_imm:
    CHARGE_N(3);
    *sp++ = B(U32(fp[pc->a] & pc->b));
    ++pc;
    NEXT();
l_i32_add_local:
    CHARGE_N(2);
    sp[-1] = B(U32(sp[-1] + fp[pc->a]));
    ++pc;
    NEXT();
l_i32_add_local_set:
    CHARGE_N(3);
    // The sum is taken in 64 bits and cut to 32, which gives the wrap-around an i32 addition
    // needs.
    fp[pc->b] = B(U32(*--sp + fp[pc->a]));
    ++pc;
    NEXT();
l_const_set:
    CHARGE_N(2);
    fp[pc->a] = pc->b;
    ++pc;
    NEXT();
l_i32_add_ll_set:
    CHARGE_N(4);
    fp[pc->c] = B(U32(fp[pc->a] + fp[pc->b]));
    ++pc;
    NEXT();
// a is the local and b the immediate. The 0 or 1 is pushed without the operands ever touching the
// stack.
#define CMP_IMM(name, expr)                      \
    name : {                                     \
        CHARGE_N(3);                             \
        const std::uint32_t x = U32(fp[pc->a]);  \
        const std::uint32_t y = U32(pc->b);      \
        *sp++ = B(expr);                         \
        ++pc;                                    \
        NEXT();                                  \
    }
    CMP_IMM(l_local_eq_imm, x == y)
    CMP_IMM(l_local_ne_imm, x != y)
    CMP_IMM(l_local_lt_s_imm, S32(x) < S32(y))
    CMP_IMM(l_local_lt_u_imm, x < y)
    CMP_IMM(l_local_gt_s_imm, S32(x) > S32(y))
    CMP_IMM(l_local_gt_u_imm, x > y)
    CMP_IMM(l_local_le_s_imm, S32(x) <= S32(y))
    CMP_IMM(l_local_le_u_imm, x <= y)
    CMP_IMM(l_local_ge_s_imm, S32(x) >= S32(y))
    CMP_IMM(l_local_ge_u_imm, x >= y)
#undef CMP_IMM
#define IF_CMP_IMM(name, expr)                   \
    name : {                                     \
        CHARGE_N(4);                             \
        const std::uint32_t x = U32(fp[pc->c]);  \
        const std::uint32_t y = U32(pc->b);      \
        if (expr) ++pc;                          \
        else pc += static_cast<std::int32_t>(pc->a); \
        ENTER();                                 \
    }
    IF_CMP_IMM(l_if_local_eq_imm, x == y)
    IF_CMP_IMM(l_if_local_ne_imm, x != y)
    IF_CMP_IMM(l_if_local_lt_s_imm, S32(x) < S32(y))
    IF_CMP_IMM(l_if_local_lt_u_imm, x < y)
    IF_CMP_IMM(l_if_local_gt_s_imm, S32(x) > S32(y))
    IF_CMP_IMM(l_if_local_gt_u_imm, x > y)
    IF_CMP_IMM(l_if_local_le_s_imm, S32(x) <= S32(y))
    IF_CMP_IMM(l_if_local_le_u_imm, x <= y)
    IF_CMP_IMM(l_if_local_ge_s_imm, S32(x) >= S32(y))
    IF_CMP_IMM(l_if_local_ge_u_imm, x >= y)
#undef IF_CMP_IMM
#define IMM(name, expr)                     \
    name : {                                \
        CHARGE_N(2);                        \
        const std::uint32_t x = U32(sp[-1]); \
        const std::uint32_t y = U32(pc->b); \
        sp[-1] = B(U32(expr));              \
        ++pc;                               \
        NEXT();                             \
    }
    IMM(l_i32_add_imm, x + y)
    IMM(l_i32_sub_imm, x - y)
    IMM(l_i32_mul_imm, x * y)
    IMM(l_i32_and_imm, x & y)
    IMM(l_i32_or_imm, x | y)
    IMM(l_i32_xor_imm, x ^ y)
    IMM(l_i32_shl_imm, x << (y & 31))
    IMM(l_i32_shr_s_imm, static_cast<std::int32_t>(x) >> (y & 31))
    IMM(l_i32_shr_u_imm, x >> (y & 31))
#undef IMM
l_i32_store_ll: {
    CHARGE_N(3);
    // The upper half of b is the memory offset and the lower half the local with the value. With b
    // = 0x0000000800000002, local 2 is stored 8 bytes behind the address in local a.
    const std::uint64_t ea = static_cast<std::uint32_t>(fp[pc->a]) + (pc->b >> 32);
    if (ea + 4 > memsize) TRAP(memory_out_of_bounds);
    const std::uint32_t v = U32(fp[static_cast<std::uint32_t>(pc->b)]);
    std::memcpy(mem + ea, &v, 4);
    ++pc;
    NEXT();
}
l_i32_add_ll:
    CHARGE_N(3);
    *sp++ = B(U32(fp[pc->a] + fp[pc->b]));
    ++pc;
    NEXT();
l_i32_sub_ll:
    CHARGE_N(3);
    *sp++ = B(U32(fp[pc->a] - fp[pc->b]));
    ++pc;
    NEXT();
l_i32_add_imm_set:
    CHARGE_N(3);
    fp[pc->a] = B(U32(*--sp + pc->b));
    ++pc;
    NEXT();
l_local_add_imm:
    CHARGE_N(3);
    *sp++ = B(U32(fp[pc->a] + pc->b));
    ++pc;
    NEXT();
// The target local sits in c, which has 16 bits, so this form can only name locals below 65536.
l_local_add_imm_set:
    CHARGE_N(4);
    fp[pc->c] = B(U32(fp[pc->a] + pc->b));
    ++pc;
    NEXT();
l_br_if_eqz:
    CHARGE_N(2);
    if (U32(*--sp) == 0) goto do_br;
    ++pc;
    ENTER();
// Both operands are popped before do_br, which takes the values a branch carries from just below
// sp.
#define BR_CMP(name, expr)                      \
    name : {                                    \
        CHARGE_N(2);                            \
        const std::uint64_t y = sp[-1];         \
        const std::uint64_t x = sp[-2];         \
        sp -= 2;                                \
        if (expr) goto do_br;                   \
        ++pc;                                   \
        ENTER();                                \
    }
    BR_CMP(l_br_if_eq, U32(x) == U32(y))
    BR_CMP(l_br_if_ne, U32(x) != U32(y))
    BR_CMP(l_br_if_lt_s, S32(x) < S32(y))
    BR_CMP(l_br_if_lt_u, U32(x) < U32(y))
    BR_CMP(l_br_if_gt_s, S32(x) > S32(y))
    BR_CMP(l_br_if_gt_u, U32(x) > U32(y))
    BR_CMP(l_br_if_le_s, S32(x) <= S32(y))
    BR_CMP(l_br_if_le_u, U32(x) <= U32(y))
    BR_CMP(l_br_if_ge_s, S32(x) >= S32(y))
    BR_CMP(l_br_if_ge_u, U32(x) >= U32(y))
#undef BR_CMP
l_br_if_local:
    CHARGE_N(2);
    if (U32(fp[pc->c]) != 0) goto do_br;
    ++pc;
    ENTER();
// The local is written before the test, so it holds the new value whether or not the branch is
// taken.
l_br_if_tee: {
    CHARGE_N(2);
    const std::uint64_t v = *--sp;
    fp[pc->c] = v;
    if (U32(v) != 0) goto do_br;
    ++pc;
    ENTER();
}
l_local_add_imm_tee:
    CHARGE_N(4);
    *sp++ = fp[pc->c] = B(U32(fp[pc->a] + pc->b));
    ++pc;
    NEXT();
l_local_get_tee:
    CHARGE_N(2);
    *sp++ = fp[pc->b] = fp[pc->a];
    ++pc;
    NEXT();
// The low half of b is the shift count and the high half the mask. With b = 0x000000FF00000008 the
// value 0x12345678 is shifted to 0x123456 and masked to 0x56.
l_i32_shr_u_and_imm:
    CHARGE_N(4);
    sp[-1] = (U32(sp[-1]) >> (pc->b & 31)) & U32(pc->b >> 32);
    ++pc;
    NEXT();
l_i32_add_set:
    CHARGE_N(2);
    sp -= 2;
    fp[pc->a] = B(U32(sp[0] + sp[1]));
    ++pc;
    NEXT();
l_i32_load_set: {
    // The load can trap, so the set's unit is charged only once the load has succeeded.
    CHARGE();
    const std::uint64_t ea = static_cast<std::uint32_t>(sp[-1]) + std::uint64_t{pc->a};
    if (ea + 4 > memsize) TRAP(memory_out_of_bounds);
    // If the fuel ends here the trap comes after the load but before the local changes, just as
    // with two separate records.
    CHARGE();
    std::uint32_t v;
    std::memcpy(&v, mem + ea, 4);
    fp[pc->b] = v;
    --sp;
    ++pc;
    NEXT();
}

l_memory_init: {
    CHARGE();
    sp -= 3;
    const std::uint64_t d = U32(sp[0]), s = U32(sp[1]), n = U32(sp[2]);
    const DataSegment& seg = inst->m->datas[pc->a];
    // A dropped segment counts as empty: copying 0 bytes from offset 0 still succeeds, anything
    // else traps.
    const std::uint64_t seg_size = inst->data_dropped[pc->a] ? 0 : seg.size;
    // Both ranges are checked before the first byte is written, so a trap leaves the memory
    // untouched. The 32-bit operands were widened, so the sums cannot wrap.
    if (s + n > seg_size || d + n > memsize) TRAP(memory_out_of_bounds);
    // With n zero the pointers may be null, which memcpy does not permit even for no bytes.
    if (n) std::memcpy(mem + d, inst->m->bytes.data() + seg.begin + s, n);
    ++pc;
    NEXT();
}
l_data_drop:
    CHARGE();
    // Only a flag of this instance: the bytes belong to the module, which other instances may
    // share.
    inst->data_dropped[pc->a] = true;
    ++pc;
    NEXT();
l_memory_copy: {
    CHARGE();
    sp -= 3;
    const std::uint64_t d = U32(sp[0]), s = U32(sp[1]), n = U32(sp[2]);
    if (s + n > memsize || d + n > memsize) TRAP(memory_out_of_bounds);
    // Source and destination lie in the same memory and may overlap.
    if (n) std::memmove(mem + d, mem + s, n);
    ++pc;
    NEXT();
}
l_memory_fill: {
    CHARGE();
    sp -= 3;
    const std::uint64_t d = U32(sp[0]), n = U32(sp[2]);
    if (d + n > memsize) TRAP(memory_out_of_bounds);
    if (n) std::memset(mem + d, static_cast<int>(sp[1] & 0xFF), n);
    ++pc;
    NEXT();
}
l_table_init: {
    CHARGE();
    sp -= 3;
    const std::uint64_t d = U32(sp[0]), s = U32(sp[1]), n = U32(sp[2]);
    // No dropped flag is needed here: elem_drop empties the list, so its size is 0 afterwards.
    const auto& seg = inst->elems[pc->a];
    TableInst* t = inst->tables[pc->b];
    if (s + n > seg.size() || d + n > t->elems.size()) TRAP(table_out_of_bounds);
    if (n) std::memcpy(t->elems.data() + d, seg.data() + s, n * sizeof(std::uint64_t));
    ++pc;
    NEXT();
}
l_elem_drop:
    CHARGE();
    inst->elems[pc->a].clear();
    // clear() alone would keep the allocation.
    inst->elems[pc->a].shrink_to_fit();
    ++pc;
    NEXT();
l_table_copy: {
    CHARGE();
    sp -= 3;
    const std::uint64_t d = U32(sp[0]), s = U32(sp[1]), n = U32(sp[2]);
    TableInst* td = inst->tables[pc->a];
    TableInst* ts = inst->tables[pc->b];
    if (s + n > ts->elems.size() || d + n > td->elems.size()) TRAP(table_out_of_bounds);
    // Both indices may name the same table, so the ranges can overlap.
    if (n) std::memmove(td->elems.data() + d, ts->elems.data() + s, n * sizeof(std::uint64_t));
    ++pc;
    NEXT();
}
l_table_grow: {
    CHARGE();
    --sp;
    // The number of new entries is on top and their initial value below it. The old size or -1
    // replaces that value.
    const std::int64_t r = inst->tables[pc->a]->grow(U32(sp[0]), sp[-1]);
    sp[-1] = U32(static_cast<std::int32_t>(r));
    ++pc;
    ENTER();
}
l_table_size:
    CHARGE();
    *sp++ = inst->tables[pc->a]->elems.size();
    ++pc;
    NEXT();
l_table_fill: {
    CHARGE();
    sp -= 3;
    const std::uint64_t i = U32(sp[0]), n = U32(sp[2]);
    TableInst* t = inst->tables[pc->a];
    // i equal to the table size is allowed when n is 0, and nothing is written then.
    if (i + n > t->elems.size()) TRAP(table_out_of_bounds);
    std::fill_n(t->elems.begin() + static_cast<std::ptrdiff_t>(i), n, sp[1]);
    ++pc;
    NEXT();
}

#include "interpreter_simd.inc"

// Entry 0 of the handler list, which op_info gives to every code that opcodes.inc does not name.
l_illegal:
    TRAP(unreachable);

// Only the steps mode jumps here, after a subtraction that wrapped, so the fuel is set back to
// zero before falling into do_trap.
out_of_fuel: __attribute__((unused));
    fuel = 0;
    trap = TrapCode::out_of_fuel;
// In the runs mode, if a record with 6 units left to the end of its run traps after spending 1,
// the other 5 are returned. pc is still null when the entry call itself traps, and nothing has
// been charged then.
do_trap:
    // The run was paid for to its end; what the trap kept from happening goes back.
    if constexpr (M == Mode::runs)
        if (trap != TrapCode::out_of_fuel && pc) fuel += pc->run_cost - units_before_trap(pc->op);
    // Drops all frames of this run at once and leaves those of the runs it is nested in.
    ex.frame_top = frame_base;
    if constexpr (M != Mode::plain) store.m_fuel = fuel;
    error = Error::from_trap(trap);
    return run_failed;
// call_host has already filled in the error. No fuel goes back, because a call is the last record
// of its run and nothing beyond it was paid for.
do_host_error:
    ex.frame_top = frame_base;
    if constexpr (M != Mode::plain) store.m_fuel = fuel;
    return run_failed;
to_steps: __attribute__((unused));
    // Nothing has been taken for the run at pc yet, so the steps mode starts with the full
    // remainder. The frames stay in place, unlike on a trap.
    store.m_fuel = fuel;
    *handoff = Resume{pc, sp, fp, inst};
    return run_resume;
done:
    if constexpr (M != Mode::plain) store.m_fuel = fuel;
    return run_done;
#undef frame_base
}

// Must run after lowering and before the first call of the function, since dispatch reads the
// handler and ENTER the run cost. The metered flag has to match the engine's fuel setting, by
// which invoke picks the mode: the labels of one mode are useless in another.
void prepare_code(Function& f, bool metered) {
    void* const* table = nullptr;
    Error unused;
    if (metered) run<Mode::runs>(nullptr, nullptr, nullptr, nullptr, unused, nullptr, nullptr, &table);
    else run<Mode::plain>(nullptr, nullptr, nullptr, nullptr, unused, nullptr, nullptr, &table);
    // Backwards, so each record adds its units to the cost of the rest of its run. A jump over an else
    // arm is free and always taken: its run goes on at the target, which lies ahead.
    for (std::size_t i = f.code.size(); i-- > 0;) {
        Instr& in = f.code[i];
        in.handler = table[op_info[in.op].handler];
        // For units 1, 2, 1 and 1, where the third record ends its run, the costs become 4, 3, 1
        // and 1. Entering at the second record, as a branch target, costs 3.
        const std::uint32_t u = units_of(in.op);
        // The loop runs backwards and the target lies ahead, so its cost is already known. The
        // jump adds nothing of its own.
        if (in.op == op::jump) in.run_cost = f.code[i + static_cast<std::int32_t>(in.a)].run_cost;
        else if (ends_run(in.op) || i + 1 == f.code.size()) in.run_cost = u;
        else in.run_cost = u + f.code[i + 1].run_cost;
    }
}

// Read at every invoke, so a change takes effect from the next call on, not within a run already
// going.
std::atomic<bool> fuel_per_record_everywhere{false};

// Lays the arguments out on the store's stack, runs the function in the mode the engine calls for
// and reads the results back from the same place. It can be entered again from a host function, so
// all it changes in the ExecContext is put back before it returns.
Result<void> invoke(Store& store, FuncInst* f, std::span<const Value> args, std::span<Value> results) {
    const FuncType& t = *f->type;
    if (args.size() != t.params.size() || results.size() != t.results.size())
        return std::unexpected(Error::make(ErrorKind::usage, "wrong number of arguments or results"));
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i].type != t.params[i]) return std::unexpected(Error::make(ErrorKind::usage, "argument type mismatch"));
    ExecContext& ex = store.impl().exec;
    if (!ex.ensure()) return std::unexpected(Error::make(ErrorKind::usage, "cannot reserve the execution stack"));
    // Each nested run also uses the native stack, and the frame area is sized for exactly this
    // many runs.
    if (ex.nesting >= ExecContext::max_nesting) return std::unexpected(Error::from_trap(TrapCode::call_stack_exhausted));
    // A nested run begins at the top call_host recorded, above everything the outer run still
    // needs.
    std::uint64_t* base = ex.nesting == 0 ? ex.stack : ex.sp;
    // Arguments and results share these slots, so the larger of the two has to fit, with a little
    // to spare. Room for locals and operands is checked when the function is entered.
    if (base + std::max(slots_of(t.params), slots_of(t.results)) + 8 > ex.stack + ExecContext::value_slots)
        return std::unexpected(Error::from_trap(TrapCode::call_stack_exhausted));
    for (std::size_t i = 0, s = 0; i < args.size(); ++i) {
        base[s++] = args[i].bits;
        if (t.params[i] == ValType::v128) base[s++] = args[i].hi;
    }
    // There must be no early return between here and the decrement below, or the nesting count and
    // the saved pointers would be left wrong for the outer run.
    ++ex.nesting;
    std::uint64_t* saved_sp = ex.sp;
    Frame* const saved_frame_base = ex.frame_base;
    // Marks where this run's frames begin. A trap unwinds down to here and no further, and the
    // frame limit counts from here.
    ex.frame_base = ex.frame_top;
    Error error;
    int status;
    if (store.engine()->config().fuel) {
        Resume handoff{};
        if (fuel_per_record_everywhere.load(std::memory_order_relaxed)) [[unlikely]]
            status = run<Mode::steps>(&store, &ex, f, base, error, nullptr, nullptr, nullptr);
        else
            status = run<Mode::runs>(&store, &ex, f, base, error, nullptr, &handoff, nullptr);
        // The change goes one way only: once the fuel no longer covers a whole run, the steps mode
        // finishes the call or runs out of fuel.
        if (status == run_resume)
            status = run<Mode::steps>(&store, &ex, f, base, error, &handoff, nullptr, nullptr);
    } else {
        status = run<Mode::plain>(&store, &ex, f, base, error, nullptr, nullptr, nullptr);
    }
    const bool ok = status == run_done;
    // The host function may call the guest again, and that run must start from the same top.
    // frame_top needs no restoring: returns pop it back to frame_base, and a failure sets it
    // there.
    ex.sp = saved_sp;
    ex.frame_base = saved_frame_base;
    --ex.nesting;
    if (!ok) return std::unexpected(std::move(error));
    // Guest and host functions both leave their results from base on, with the low half of a v128
    // first. On failure the caller's results have not been touched.
    for (std::size_t i = 0, s = 0; i < results.size(); ++i) {
        const bool wide = t.results[i] == ValType::v128;
        results[i] = Value{t.results[i], base[s], wide ? base[s + 1] : 0};
        s += wide ? 2 : 1;
    }
    return {};
}

}  // namespace wasm
