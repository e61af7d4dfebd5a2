#pragma once
// Shapes shared by the decoder, the validator, the interpreter and instantiation. Not installed.
#include "wasm/engine.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

namespace wasm {

// Engine-wide function type identities, so an indirect call compares two integers.
struct EngineTypes {
    std::mutex mutex;
    std::map<std::pair<std::vector<ValType>, std::vector<ValType>>, std::uint32_t> ids;
    std::uint32_t intern(const FuncType& t);
};

struct Limits {
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
};
struct TableType {
    ValType elem = ValType::funcref;
    Limits limits;
};
struct GlobalType {
    ValType type = ValType::i32;
    bool mut = false;
};

struct ConstExpr {
    enum Kind : std::uint8_t { value, global_get, ref_func } kind = value;
    std::uint64_t bits = 0;
    std::uint32_t index = 0;
    std::uint64_t hi = 0;  // the upper half of a v128 constant
};

struct Import {
    std::string module, name;
    ExternKind kind = ExternKind::func;
    std::uint32_t type_index = 0;
    TableType table;
    Limits memory;
    GlobalType global;
};

struct Export {
    std::string name;
    ExternKind kind;
    std::uint32_t index;
};

struct ElemSegment {
    enum Mode : std::uint8_t { active, passive, declarative } mode = active;
    std::uint32_t table = 0;
    ConstExpr offset;
    ValType type = ValType::funcref;
    std::vector<ConstExpr> items;
};

struct DataSegment {
    bool active = true;
    ConstExpr offset;
    std::size_t begin = 0, size = 0;  // into ModuleData::bytes
};

// One lowered instruction: the interpreter's own opcode and decoded immediates, and what
// prepare_code adds once the function is lowered.
struct Instr {
    std::uint16_t op;
    std::uint16_t c;  // small immediate (arity, table index, …)
    std::uint32_t a;
    std::uint64_t b;
    const void* handler = nullptr;  // the interpreter's code for op, so dispatch is one indirect jump
    // Fuel units from this record to the end of its straight-line run (the next record that branches,
    // calls or may end the run), charged at once by whatever enters the run here.
    std::uint32_t run_cost = 0;
};

// Set in a branch record's b (height | arity << 32) when the values it carries already sit at the
// target's height, so taking it moves nothing.
constexpr std::uint64_t br_in_place = 1ull << 63;

struct BrTarget {
    std::uint32_t pc;
    std::uint32_t height;  // operand slots above the frame base kept below the results
    std::uint32_t arity;
};

struct Function {
    std::uint32_t type_index = 0;
    std::uint32_t type_id = 0;
    std::uint32_t param_slots = 0, local_slots = 0;  // locals excluding params
    std::uint32_t result_slots = 0;
    std::uint32_t max_height = 0;  // locals + operands
    std::size_t body_begin = 0, body_end = 0;
    std::vector<ValType> locals;  // params then declared locals
    std::vector<Instr> code;
    std::vector<BrTarget> br_targets;
    std::vector<std::array<std::uint8_t, 16>> v128_consts;  // v128.const values and shuffle lane lists
};

struct ModuleData {
    std::vector<std::uint8_t> bytes;
    std::vector<FuncType> types;
    std::vector<std::uint32_t> type_ids;
    std::vector<Import> imports;
    std::uint32_t num_imported_funcs = 0, num_imported_tables = 0, num_imported_memories = 0,
                  num_imported_globals = 0;
    std::vector<std::uint32_t> func_types;  // every function, imports first
    std::vector<Function> functions;        // defined functions
    std::vector<TableType> tables;          // every table, imports first
    std::vector<Limits> memories;           // every memory, imports first
    std::vector<GlobalType> globals;        // every global, imports first
    std::vector<ConstExpr> global_inits;    // defined globals
    std::vector<Export> exports;
    std::optional<std::uint32_t> start;
    std::vector<ElemSegment> elems;
    std::vector<DataSegment> datas;
    std::optional<std::uint32_t> data_count;
    std::vector<bool> declared_funcs;  // functions a ref.func may name
};

// Decodes the whole binary (malformed errors) and checks the module-level rules (invalid errors).
Result<std::unique_ptr<ModuleData>> decode_module(std::span<const std::uint8_t> bytes);
// Validates one body and lowers it into f.code (malformed or invalid errors).
Result<void> validate_function(const ModuleData& m, Function& f);
// Fills in each record's handler and run cost for an engine with or without fuel.
void prepare_code(Function& f, bool metered);

// ---- Runtime objects, owned by a store ----

struct MemoryInst {
    std::uint8_t* base = nullptr;
    std::uint64_t size = 0;           // bytes
    std::uint64_t reserved = 0;       // bytes of address space behind base
    std::optional<std::uint64_t> max_pages;
    Store* store = nullptr;
    int pool_slot = -1;               // memory lives in a pool slot's reservation
    Pool* pool = nullptr;
    ~MemoryInst();
    // New page count or -1; asks the store's limiter.
    std::int64_t grow(std::uint64_t delta_pages);
};

struct TableInst {
    ValType elem = ValType::funcref;
    std::vector<std::uint64_t> elems;
    std::optional<std::uint64_t> max;
    std::uint64_t pool_cap = 0;  // 0: no pool cap
    Store* store = nullptr;
    std::int64_t grow(std::uint64_t delta, std::uint64_t init);
};

struct GlobalInst {
    GlobalType type;
    std::uint64_t value = 0;
    std::uint64_t hi = 0;  // the upper half of a v128
};

struct FuncInst {
    std::uint32_t type_id = 0;
    const FuncType* type = nullptr;
    InstanceData* instance = nullptr;  // defined functions
    const Function* code = nullptr;    // null for host functions
    std::shared_ptr<const HostFunc> host;
    std::shared_ptr<const FuncType> host_type;
};

struct InstanceData {
    std::shared_ptr<const Module> module;
    const ModuleData* m = nullptr;
    Store* store = nullptr;
    std::vector<FuncInst*> funcs;
    std::vector<TableInst*> tables;
    std::vector<MemoryInst*> memories;
    std::vector<GlobalInst*> globals;
    std::vector<std::vector<std::uint64_t>> elems;  // emptied when dropped
    std::vector<bool> data_dropped;
    int pool_slot = -1;
};

struct Frame {
    const Instr* ret_pc;
    std::uint64_t* fp;
    InstanceData* inst;
};

// The value and frame stacks of one store; nested (re-entrant) runs continue above the caller's top.
struct ExecContext {
    static constexpr std::size_t value_slots = 1u << 19;
    static constexpr std::size_t max_frames = 20000;
    static constexpr int max_nesting = 64;
    static constexpr std::size_t frame_slots = max_frames * max_nesting;
    std::uint64_t* stack = nullptr;  // mmap'd lazily, the frames right behind the values
    std::uint64_t* sp = nullptr;     // top while a host function runs
    Frame* frames = nullptr;
    Frame* frame_top = nullptr;
    Frame* frame_base = nullptr;  // the innermost run's first frame
    int nesting = 0;
    ~ExecContext();
    bool ensure();
};

struct Store::Impl {
    std::vector<std::unique_ptr<InstanceData>> instances;
    std::vector<std::unique_ptr<FuncInst>> funcs;
    std::vector<std::unique_ptr<TableInst>> tables;
    std::vector<std::unique_ptr<MemoryInst>> memories;
    std::vector<std::unique_ptr<GlobalInst>> globals;
    std::vector<int> pool_slots;
    ExecContext exec;
};

// Runs `f` with args already typed; results written out.
Result<void> invoke(Store& store, FuncInst* f, std::span<const Value> args, std::span<Value> results);
// Tests only: metered code takes fuel per record throughout, the reference the per-run form must match.
extern std::atomic<bool> fuel_per_record_everywhere;

// The interpreter's opcodes, from opcodes.inc: the byte opcodes the records keep (0xFC sub-opcodes at
// misc + sub), then the records lowering makes of its own.
namespace op {
enum : std::uint16_t {
    ref_null = 0xD0,  // decoded, never a record
    misc = 0xE0,      // 0xE0 + sub for 0xFC sub 0..17
#define WASM_OP(name, code, handler, units, flow) name = code,
#define WASM_SIMD_OP(name, sub, units)
#include "opcodes.inc"
#undef WASM_OP
#undef WASM_SIMD_OP
    count
};
}

// SIMD records: simd::base + the 0xFD sub-opcode, then the v128 forms of the untyped instructions.
// They follow the scalar opcodes in the dispatch table. A v128 takes two stack and local slots, low
// half first.
namespace simd {
enum : std::uint16_t {
    base = op::count,
#define WASM_OP(name, code, handler, units, flow)
#define WASM_SIMD_OP(name, sub, units) name = base + sub,
#include "opcodes.inc"
#undef WASM_OP
#undef WASM_SIMD_OP
    end
};
}

// How a record leaves its straight-line run (opcodes.inc says what each means).
enum class Flow : std::uint8_t { on, stop, branch, table, jump };

struct OpInfo {
    std::uint8_t units = 1;  // fuel units of the record
    Flow flow = Flow::on;
    std::uint16_t handler = 0;  // its entry in the interpreter's list of handlers; 0: illegal
};

// Every opcode's entry, by opcode; a code opcodes.inc does not list keeps the illegal entry.
inline constexpr std::array<OpInfo, simd::end> op_info = [] {
    std::array<OpInfo, simd::end> info{};
    std::uint16_t next = 1;
    int last = -1;
    // A throw is no constant expression: a list out of order fails to compile.
    auto add = [&](std::uint16_t code, std::uint8_t units, Flow flow) {
        if (code <= last) throw "opcodes.inc lists its codes in ascending order, each once";
        last = code;
        info[code] = OpInfo{units, flow, next++};
    };
#define WASM_OP(name, code, handler, units, flow) add(op::name, units, Flow::flow);
#define WASM_SIMD_OP(name, sub, units) add(simd::name, units, Flow::on);
#include "opcodes.inc"
#undef WASM_OP
#undef WASM_SIMD_OP
    return info;
}();

// Stack and local slots of a value type: two for a v128, one for the others.
constexpr std::uint32_t slots_of(ValType t) { return t == ValType::v128 ? 2u : 1u; }
inline std::uint32_t slots_of(const std::vector<ValType>& ts) {
    std::uint32_t n = 0;
    for (auto t : ts) n += slots_of(t);
    return n;
}

// NaN canonicalisation helpers shared by the interpreter and tests.
constexpr std::uint32_t canonical_nan32 = 0x7FC00000u;
constexpr std::uint64_t canonical_nan64 = 0x7FF8000000000000ull;

}  // namespace wasm
