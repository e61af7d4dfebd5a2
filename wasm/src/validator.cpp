// Function bodies: one walk that type-checks with a control-frame stack and emits the lowered code.
// The validator's operand heights are exactly the slot heights the lowered branches need.
#include "internal.h"
#include "reader.h"

namespace wasm {

namespace {

// Zero is not the encoding of a value type, so it cannot be confused with one; pop lets it match
// any expected type.
constexpr std::uint8_t unknown = 0;  // the bottom type of unreachable code
// These are the binary format's own type bytes. A byte read from the module, or a ValType cast to
// std::uint8_t, can therefore be compared with them directly.
constexpr std::uint8_t I32 = 0x7F, I64 = 0x7E, F32 = 0x7D, F64 = 0x7C, V128 = 0x7B, FUNCREF = 0x70, EXTERNREF = 0x6F;

bool is_num(std::uint8_t t) { return t == I32 || t == I64 || t == F32 || t == F64; }
bool is_ref(std::uint8_t t) { return t == FUNCREF || t == EXTERNREF; }
// Operand slots of a validator type; unreachable code's unknown takes one, like any scalar.
std::uint32_t width(std::uint8_t t) { return t == V128 ? 2u : 1u; }
// Adds up slots, not values: {I32, V128, I64} is three values but 1 + 2 + 1 = 4 slots. Typing
// rules count values, while lowered heights and arities need this sum.
std::uint32_t width(const std::vector<std::uint8_t>& ts) {
    std::uint32_t n = 0;
    for (auto t : ts) n += width(t);
    return n;
}

// A forward branch whose target is not known yet. The index points into f.br_targets when table is
// set and into f.code otherwise; an index stays good when those vectors grow, where a pointer
// would not.
struct Fixup {
    bool table;
    std::uint32_t index;
};

struct Ctrl {
    std::uint8_t kind;  // 0 block, 1 loop, 2 if, 3 else, 4 function
    std::vector<std::uint8_t> params, results;
    // Number of entries in vals below this frame. pop stops here, so a block cannot consume
    // operands of the code around it.
    std::uint32_t height;
    std::uint32_t slot_height = 0;  // operand slots below the frame's values (height counts values)
    // Set after an unconditional exit. From then on, popping at the frame's floor yields unknown
    // instead of an error.
    bool unreachable = false;
    std::uint32_t loop_pc = 0;
    // Record index of the conditional jump an if emitted, kept until else or end fills in its
    // target; ~0u when there is none.
    std::uint32_t else_fixup = ~0u;
    std::vector<Fixup> fixups;
    // A branch to a loop goes back to its start and so must supply the parameters again; a branch
    // to any other frame goes to its end and supplies the results.
    const std::vector<std::uint8_t>& labels() const { return kind == 1 ? params : results; }
};

// Reads one function body from r, keeping the operand types in vals and the open blocks in ctrls.
// vslots must always equal the summed widths of vals, because the heights written into branch
// records are taken from it. Change vals through push and pop, or reset both together as
// set_unreachable does.
struct Validator {
    const ModuleData& m;
    Function& f;
    Reader r;
    std::vector<std::uint8_t> vals;
    std::vector<Ctrl> ctrls;
    std::uint32_t nlocals;  // slots of the locals, params included
    std::uint32_t max_height = 0;
    std::string err;
    bool malformed = false;
    std::uint32_t vslots = 0;               // slots of the operands in vals
    std::vector<std::uint32_t> local_slot;  // local index to its first slot

    // Both error helpers keep the first message and return false, so a check can return them
    // directly. bad also marks the module as malformed rather than invalid, unless an earlier
    // error already settled the kind.
    bool invalid(std::string e) {
        if (err.empty()) err = std::move(e);
        return false;
    }
    bool bad(const char* e) {
        if (err.empty()) { err = e; malformed = true; }
        return false;
    }
    std::uint32_t barrier = 0;  // records before this may not fuse: a branch can land here

    // Appends a record, or folds the operation into the ones just before it, and returns the index
    // of the record that now holds it. Callers that patch a target must use that index. Folds
    // chain: local.get 0, local.get 1, i32.add, local.set 2 passes through local_get2 and
    // i32_add_ll and ends as one i32_add_ll_set with a = 0, b = 1, c = 2.
    std::uint32_t emit(std::uint16_t o, std::uint32_t a = 0, std::uint64_t b = 0, std::uint16_t c = 0) {
        // Holds when the last record lies at or after the barrier. Right after a loop start, else
        // or end, barrier equals the code size, so the next operation always gets a record of its
        // own for branches to land on.
        if (f.code.size() > barrier) {
            Instr& prev = f.code.back();
            const auto at = static_cast<std::uint32_t>(f.code.size() - 1);
            if (o == op::local_get && prev.op == op::local_get) {
                prev.op = op::local_get2;
                prev.b = a;
                return at;
            }
            // The local fetched first, in a, is the left operand or the store address, and the one
            // in b is the right operand or the stored value. For a store the offset goes into the
            // upper half of b, which is still zero because b was set from a 32-bit index.
            if (prev.op == op::local_get2 && (o == 0x36 || o == 0x6A || o == 0x6B)) {
                if (o == 0x36) {
                    prev.op = op::i32_store_ll;
                    prev.b |= static_cast<std::uint64_t>(a) << 32;  // value local | offset
                } else {
                    prev.op = o == 0x6A ? op::i32_add_ll : op::i32_sub_ll;
                }
                return at;
            }
            if (o == op::br_unless && prev.op >= op::local_eq_imm && prev.op <= op::local_ge_u_imm) {
                // An `if` keeps its target in a and needs no height: the local's index moves to c,
                // the constant stays in b.
                if (prev.a < 0x10000) {
                    // Both groups of ops must list the comparisons in the same order for this
                    // offset to pick the right one. The target written to a is a placeholder that
                    // the if patches later through the returned index.
                    prev.op = static_cast<std::uint16_t>(op::if_local_eq_imm + (prev.op - op::local_eq_imm));
                    prev.c = static_cast<std::uint16_t>(prev.a);
                    prev.a = a;
                    return at;
                }
            }
            if (o == op::local_set && prev.op >= op::i32_const && prev.op <= op::f64_const) {
                prev.op = op::const_set;  // the value's bits stay in b
                prev.a = a;
                return at;
            }
            // a and b already hold the two source locals, which leaves the 16-bit c for the
            // destination. A slot that does not fit falls through and gets an ordinary local.set
            // record.
            if (o == op::local_set && prev.op == op::i32_add_ll && a < 0x10000) {
                prev.op = op::i32_add_ll_set;
                prev.c = static_cast<std::uint16_t>(a);
                return at;
            }
            if (o == op::local_set && prev.op == op::i32_add_imm) {
                prev.op = op::i32_add_imm_set;
                prev.a = a;
                return at;
            }
            if (o == op::local_set && prev.op == op::local_add_imm && a < 0x10000) {
                prev.op = op::local_add_imm_set;
                prev.c = static_cast<std::uint16_t>(a);
                return at;
            }
            if (o == op::local_tee && prev.op == op::local_add_imm && a < 0x10000) {
                prev.op = op::local_add_imm_tee;
                prev.c = static_cast<std::uint16_t>(a);
                return at;
            }
            if (o == op::local_tee && prev.op == op::local_get) {
                prev.op = op::local_get_tee;
                prev.b = a;
                return at;
            }
            if (o == op::local_set && prev.op == 0x6A) {
                prev.op = op::i32_add_set;
                prev.a = a;
                return at;
            }
            if (o == op::local_set && prev.op == 0x28) {
                prev.op = op::i32_load_set;  // offset stays in a
                prev.b = a;
                return at;
            }
            // The branch records keep a for the target and b for height and arity, so the local's
            // index rides in c.
            if (o == op::br_if && (prev.op == op::local_get || prev.op == op::local_tee) && prev.a < 0x10000) {
                // Moving the local out of a is needed because the branch case overwrites a and b
                // of this record once the target is known.
                prev.op = prev.op == op::local_get ? op::br_if_local : op::br_if_tee;
                prev.c = static_cast<std::uint16_t>(prev.a);
                prev.a = a;
                prev.b = b;
                return at;
            }
            if (o == op::local_set && prev.op == op::local_get) {
                prev.op = op::local_copy;
                prev.b = a;
                return at;
            }
            // Covers the four narrow i32 loads, 0x2C to 0x2F, whose local forms must follow in the
            // same order. The address local moves to b so that a can keep the offset, as in the
            // plain load.
            if (o >= 0x2C && o <= 0x2F && prev.op == op::local_get) {
                prev.op = static_cast<std::uint16_t>(op::i32_load8_s_local + (o - 0x2C));
                prev.b = prev.a;
                prev.a = a;
                return at;
            }
            if (o == op::br_table && prev.op == op::local_get && prev.a < 0x10000) {
                prev.op = op::br_table_local;
                prev.c = static_cast<std::uint16_t>(prev.a);
                prev.a = a;
                prev.b = b;
                return at;
            }
            // The local on top of the stack is the right operand and the left one stays on the
            // stack. Two locals in a row never reach this point, as local_get2 was handled above.
            if (o == 0x6A && prev.op == op::local_get) {
                prev.op = op::i32_add_local;
                return at;
            }
            if (o == op::local_set && prev.op == op::i32_add_local) {
                prev.op = op::i32_add_local_set;
                prev.b = a;
                return at;
            }
            if (o == 0x28 && prev.op == op::local_get) {
                prev.op = op::i32_load_local;
                prev.b = prev.a;
                prev.a = a;
                return at;
            }
            // The constant was pushed last, so it is the right operand; that makes the fused form
            // correct for subtraction and shifts too, where order matters.
            if (prev.op == op::i32_const) {
                std::uint16_t fused = 0;
                switch (o) {
                case 0x6A: fused = op::i32_add_imm; break;
                case 0x6B: fused = op::i32_sub_imm; break;
                case 0x6C: fused = op::i32_mul_imm; break;
                case 0x71: fused = op::i32_and_imm; break;
                case 0x72: fused = op::i32_or_imm; break;
                case 0x73: fused = op::i32_xor_imm; break;
                case 0x74: fused = op::i32_shl_imm; break;
                case 0x75: fused = op::i32_shr_s_imm; break;
                case 0x76: fused = op::i32_shr_u_imm; break;
                }
                // Folding three instructions into one touches the record before prev as well, so
                // at >= barrier + 1 makes sure that one is not before the barrier either. The
                // constant's record is then removed and the result sits one index lower.
                if (o >= 0x46 && o <= 0x4F && at >= barrier + 1 && f.code[at - 1].op == op::local_get) {
                    // local.get x; i32.const c; a comparison: one record, as for add below.
                    Instr& lg = f.code[at - 1];
                    lg.op = static_cast<std::uint16_t>(op::local_eq_imm + (o - 0x46));
                    lg.b = prev.b;
                    f.code.pop_back();
                    return at - 1;
                }
                if ((fused == op::i32_add_imm || fused == op::i32_and_imm) && at >= barrier + 1 &&
                    f.code[at - 1].op == op::local_get) {
                    // local.get x; i32.const c; i32.add (or and): one record reading the local directly.
                    Instr& lg = f.code[at - 1];
                    lg.op = fused == op::i32_add_imm ? op::local_add_imm : op::local_and_imm;
                    lg.b = prev.b;
                    f.code.pop_back();
                    return at - 1;
                }
                // For (x >> 8) & 0xFF the record's b becomes 0x000000FF00000008. The shift left by
                // 32 loses nothing, because i32 constants are stored zero-extended.
                if (fused == op::i32_and_imm && at >= barrier + 1 && f.code[at - 1].op == op::i32_shr_u_imm) {
                    // (x >> s) & m, a bit-field read: shift in the low half of b, mask in the high.
                    Instr& sh = f.code[at - 1];
                    sh.op = op::i32_shr_u_and_imm;
                    sh.b = (sh.b & 0xFFFFFFFFu) | (prev.b << 32);
                    f.code.pop_back();
                    return at - 1;
                }
                if (fused) {
                    prev.op = fused;
                    return at;
                }
            }
            // 0x45 is i32.eqz and 0x46 to 0x4F are the i32 comparisons, so 0x48 becomes the fourth
            // op counted from br_if_eqz. The comparison's operands stay on the stack for the fused
            // record to read.
            if (o == op::br_if && ((prev.op >= 0x45 && prev.op <= 0x4F))) {
                prev.op = static_cast<std::uint16_t>(op::br_if_eqz + (prev.op - 0x45));
                prev.a = a;
                prev.b = b;
                return at;
            }
        }
        f.code.push_back(Instr{o, c, a, b});
        return static_cast<std::uint32_t>(f.code.size() - 1);
    }
    std::uint32_t pc() const { return static_cast<std::uint32_t>(f.code.size()); }

    // Tracks the highest slot reached, locals included, which run hands over as the function's
    // max_height. Pushing by any other route would leave that figure too low.
    void push(std::uint8_t t) {
        vals.push_back(t);
        vslots += width(t);
        const std::uint32_t h = nlocals + vslots;
        if (h > max_height) max_height = h;
    }
    // At the floor of the current frame, reachable code has an operand too few and fails, while
    // unreachable code gets unknown and neither vals nor vslots changes.
    bool pop(std::uint8_t& out) {
        Ctrl& c = ctrls.back();
        if (vals.size() == c.height) {
            if (c.unreachable) { out = unknown; return true; }
            return invalid("type mismatch");
        }
        out = vals.back();
        vals.pop_back();
        vslots -= width(out);
        return true;
    }
    bool pop(std::uint8_t expect, std::uint8_t& out) {
        if (!pop(out)) return false;
        if (out != expect && out != unknown && expect != unknown) return invalid("type mismatch");
        return true;
    }
    bool pop_t(std::uint8_t expect) {
        std::uint8_t t;
        return pop(expect, t);
    }
    // Walks the list backwards because the last type belongs to the value on top of the stack. An
    // empty list succeeds without touching anything.
    bool pop_vals(const std::vector<std::uint8_t>& ts) {
        for (std::size_t i = ts.size(); i-- > 0;)
            if (!pop_t(ts[i])) return false;
        return true;
    }
    void push_vals(const std::vector<std::uint8_t>& ts) {
        for (auto t : ts) push(t);
    }
    // Discards the frame's operands after an instruction that never falls through. Types and slots
    // are cut back together so that vslots keeps matching vals.
    void set_unreachable() {
        vals.resize(ctrls.back().height);
        vslots = ctrls.back().slot_height;
        ctrls.back().unreachable = true;
    }
    bool un(std::uint8_t in, std::uint8_t out) {
        if (!pop_t(in)) return false;
        push(out);
        return true;
    }
    bool bin(std::uint8_t in, std::uint8_t out) {
        if (!pop_t(in) || !pop_t(in)) return false;
        push(out);
        return true;
    }

    bool block_type(std::vector<std::uint8_t>& params, std::vector<std::uint8_t>& results) {
        if (r.at_end()) return bad("unexpected end");
        // Looks at the byte without consuming it, since a type index is a signed number that
        // starts with this same byte. The one-byte forms, 0x40 for an empty type and the value
        // types, would read as negative numbers, so any negative index left after them is an
        // error.
        const std::uint8_t b = *r.p;
        if (b == 0x40) { ++r.p; return true; }
        if (b == 0x7F || b == 0x7E || b == 0x7D || b == 0x7C || b == 0x7B || b == 0x70 || b == 0x6F) {
            ++r.p;
            results.push_back(b);
            return true;
        }
        const std::int64_t idx = r.s33();
        if (r.error) return bad(r.error);
        if (idx < 0) return bad("malformed block type");
        if (static_cast<std::uint64_t>(idx) >= m.types.size()) return invalid("unknown type");
        for (auto t : m.types[idx].params) params.push_back(static_cast<std::uint8_t>(t));
        for (auto t : m.types[idx].results) results.push_back(static_cast<std::uint8_t>(t));
        return true;
    }

    // The caller must have popped the parameters already: both heights are taken below them, and
    // they are pushed again as the frame's own operands. The second push also puts the declared
    // types in place of any unknown popped in dead code.
    void push_ctrl(std::uint8_t kind, std::vector<std::uint8_t> params, std::vector<std::uint8_t> results) {
        Ctrl c;
        c.kind = kind;
        c.height = static_cast<std::uint32_t>(vals.size());
        c.slot_height = vslots;
        c.params = std::move(params);
        c.results = std::move(results);
        c.loop_pc = pc();
        ctrls.push_back(std::move(c));
        push_vals(ctrls.back().params);
    }

    // Branch to label depth l: lowered with the target's slot height and arity.
    bool branch_info(std::uint32_t l, BrTarget& t, Fixup* fix, bool table) {
        if (l >= ctrls.size()) return invalid("unknown label");
        Ctrl& c = ctrls[ctrls.size() - 1 - l];
        // Slot index where the carried values must end up, counted from the first local: the
        // locals come first, then the operands that were there before the target block opened.
        t.height = nlocals + c.slot_height;
        t.arity = width(c.labels());
        // A loop's start is already known, so a backward branch is complete at once. Any other
        // target lies ahead; it gets 0 for now and a fixup that patch resolves at the block's end.
        if (c.kind == 1) {
            t.pc = c.loop_pc;
        } else {
            t.pc = 0;
            if (fix) c.fixups.push_back(Fixup{table, fix->index});
        }
        return true;
    }
    void patch(const Ctrl& c, std::uint32_t target) {
        for (const auto& x : c.fixups) {
            if (x.table) f.br_targets[x.index].pc = target;
            else f.code[x.index].a = target;
        }
    }

    // align and natural are both base-2 logarithms, so a 4-byte access allows at most 2. The two
    // immediates are decoded before any check, so that broken encoding is reported ahead of a
    // missing memory or a bad alignment.
    bool mem_arg(std::uint32_t natural, std::uint32_t& offset) {
        const std::uint32_t align = r.u32();
        offset = r.u32();
        if (r.error) return bad(r.error);
        if (m.memories.empty()) return invalid("unknown memory 0");
        if (align > natural) return invalid("alignment must not be larger than natural");
        return true;
    }
    bool need_memory() {
        if (m.memories.empty()) return invalid("unknown memory 0");
        return true;
    }
    bool zero_byte() {
        const std::uint8_t b = r.byte();
        if (r.error) return bad(r.error);
        if (b != 0) return bad("zero byte expected");
        return true;
    }
    bool table_index(std::uint32_t t) {
        if (t >= m.tables.size()) return invalid("unknown table " + std::to_string(t));
        return true;
    }

    // Without a data count section, a module that has no data segments at all still validates its
    // segment indices (against zero); one that has data segments must declare the count up front.
    bool data_count_known() const { return m.data_count || m.datas.empty(); }
    // Without a count section this is zero, so every segment index is refused. Ask
    // data_count_known first, because zero is also returned when the count is missing but
    // required.
    std::uint32_t data_count() const { return m.data_count ? *m.data_count : 0; }

    bool run();
    bool instr(std::uint8_t o);
    bool misc(std::uint32_t sub);
    bool simd(std::uint32_t sub);
};

bool Validator::run() {
    const auto& ft = m.types[f.type_index];
    local_slot.reserve(f.locals.size());
    nlocals = 0;
    // Turns local indices into slot positions. For an i32, a v128 and an i64 in that order the
    // first slots are 0, 1 and 3, and nlocals ends at 4.
    for (auto t : f.locals) {
        local_slot.push_back(nlocals);
        nlocals += slots_of(t);
    }
    // A body that pushes nothing still needs room for its locals, so the maximum starts there
    // rather than at zero.
    max_height = nlocals;
    // The whole body is treated as the outermost block, which makes a branch to its label act as a
    // return. Its params stay empty because the function's parameters are locals, not operands.
    Ctrl fc;
    fc.kind = 4;
    fc.height = 0;
    for (auto t : ft.results) fc.results.push_back(static_cast<std::uint8_t>(t));
    ctrls.push_back(std::move(fc));
    // The end that closes the function removes the last frame and stops the loop. Running out of
    // bytes sooner is an error, and so are bytes left over afterwards.
    while (!ctrls.empty()) {
        if (r.at_end()) return bad("unexpected end");
        const std::uint8_t o = r.byte();
        if (!instr(o)) return false;
        // Catches a failed read that the instruction's own case did not look at.
        if (r.error) return bad(r.error);
    }
    if (!r.at_end()) return bad("section size mismatch");
    f.max_height = max_height;
    return true;
}

bool Validator::instr(std::uint8_t o) {
    std::uint8_t t, t2;
    switch (o) {
    case 0x00:  // unreachable
        emit(op::unreachable);
        set_unreachable();
        return true;
    case 0x01: return true;  // nop
    case 0x02: case 0x03: {
        std::vector<std::uint8_t> ps, rs;
        if (!block_type(ps, rs) || !pop_vals(ps)) return false;
        if (o == 0x03) {
            // No record of its own: the branches back to it check the epoch (see do_br), and
            // nothing may fuse across the point they land on.
            push_ctrl(1, ps, rs);
            barrier = pc();
        } else {
            // A plain block needs no barrier at its start, since branches to it land at its end.
            push_ctrl(0, ps, rs);
        }
        return true;
    }
    case 0x04: {
        std::vector<std::uint8_t> ps, rs;
        if (!block_type(ps, rs) || !pop_t(I32) || !pop_vals(ps)) return false;
        // The condition may be folded into this record, so the returned index is the one to
        // remember. Its target is set by else, or by end when there is no else.
        const std::uint32_t at = emit(op::br_unless);
        push_ctrl(2, ps, rs);
        ctrls.back().else_fixup = at;
        return true;
    }
    case 0x05: {
        Ctrl& c = ctrls.back();
        if (c.kind != 2) return bad("else without if");
        if (!pop_vals(c.results)) return false;
        if (vals.size() != c.height) return invalid("type mismatch");
        // Ends the true branch by skipping the else part. The false path must start after this
        // jump, so pc() is read for the conditional record once the jump is in place.
        const std::uint32_t j = emit(op::jump);
        c.fixups.push_back(Fixup{false, j});
        f.code[c.else_fixup].a = pc();
        barrier = pc();
        c.else_fixup = ~0u;
        c.kind = 3;
        // The else part can be reached even when the first part ended in a branch or return, so it
        // starts with a clean flag and the block's parameters on the stack.
        c.unreachable = false;
        push_vals(c.params);
        return true;
    }
    case 0x0B: {
        Ctrl& c = ctrls.back();
        if (!pop_vals(c.results)) return false;
        if (vals.size() != c.height) return invalid("type mismatch");
        // With no else, a false condition leaves the parameters in place as the block's results,
        // so the two lists have to be the same.
        if (c.kind == 2 && c.params != c.results) return invalid("type mismatch");
        barrier = pc();
        if (c.kind == 4) {
            // Branches to the function's own label are pointed at the return record emitted next,
            // which then handles them like falling off the end.
            patch(c, pc());
            emit(op::ret, width(c.results));
            ctrls.pop_back();
            return true;
        }
        if (c.kind == 2) f.code[c.else_fixup].a = pc();
        patch(c, pc());
        // c refers into ctrls, so the frame is moved out before pop_back destroys it. The results
        // are pushed afterwards, when the enclosing frame is current again.
        Ctrl done = std::move(c);
        ctrls.pop_back();
        push_vals(done.results);
        return true;
    }
    case 0x0C: case 0x0D: {
        const std::uint32_t l = r.u32();
        if (r.error) return bad(r.error);
        if (o == 0x0D && !pop_t(I32)) return false;
        if (l >= ctrls.size()) return invalid("unknown label");
        const auto labels = ctrls[ctrls.size() - 1 - l].labels();
        if (!pop_vals(labels)) return false;
        const std::uint32_t at = emit(o == 0x0C ? op::br : op::br_if);
        Fixup fx{false, at};
        BrTarget bt{};
        branch_info(l, bt, &fx, false);
        f.code[at].a = bt.pc;
        // The height fills the low half of b and the slot arity the high half, so height 5 and
        // arity 2 give 0x0000000200000005.
        f.code[at].b = bt.height | (static_cast<std::uint64_t>(bt.arity) << 32);
        // The carried values have been popped by now, so vslots counts what lies beneath them. If
        // that already ends at the target height nothing has to move. With five local slots, a
        // target height of 5 and one leftover i64 the sum is 6, so the flag stays clear and the
        // values must be shifted down.
        if (nlocals + vslots == bt.height) f.code[at].b |= br_in_place;
        if (o == 0x0C) set_unreachable();
        else push_vals(labels);
        return true;
    }
    case 0x0E: {
        const std::uint32_t n = r.u32();
        if (r.error) return bad(r.error);
        // Each target takes at least one byte, so a count beyond the remaining bytes cannot be
        // met. Checking first keeps a tiny body from requesting a huge allocation.
        if (n > r.left()) return bad("unexpected end");
        std::vector<std::uint32_t> ls(n + 1);
        for (std::uint32_t i = 0; i <= n; ++i) ls[i] = r.u32();
        if (r.error) return bad(r.error);
        if (!pop_t(I32)) return false;
        const std::uint32_t dflt = ls[n];
        if (dflt >= ctrls.size()) return invalid("unknown label");
        const std::size_t arity = ctrls[ctrls.size() - 1 - dflt].labels().size();
        const std::uint32_t first = static_cast<std::uint32_t>(f.br_targets.size());
        for (std::uint32_t i = 0; i <= n; ++i) {
            if (ls[i] >= ctrls.size()) return invalid("unknown label");
            const auto labels = ctrls[ctrls.size() - 1 - ls[i]].labels();
            if (labels.size() != arity) return invalid("type mismatch");
            // Check the operands against each label without consuming them.
            std::vector<std::uint8_t> got(labels.size());
            for (std::size_t k = labels.size(); k-- > 0;)
                if (!pop(labels[k], got[k])) return false;
            // Puts back what was actually popped, not the label's types. An unknown from dead code
            // thus stays unknown and can still match a different type in the next label.
            for (auto g : got) push(g);
            BrTarget bt{};
            Fixup fx{true, first + i};
            f.br_targets.push_back({});
            branch_info(ls[i], bt, &fx, true);
            f.br_targets[first + i] = bt;
        }
        // Here a is the first entry in f.br_targets and b the number of targets without the
        // default, which sits at first + n. validate_function later replaces both.
        emit(op::br_table, first, n);
        if (!pop_vals(ctrls[ctrls.size() - 1 - dflt].labels())) return false;
        set_unreachable();
        return true;
    }
    case 0x0F: {
        const auto& rs = ctrls[0].results;
        if (!pop_vals(rs)) return false;
        emit(op::ret, width(rs));
        set_unreachable();
        return true;
    }
    case 0x10: {
        const std::uint32_t idx = r.u32();
        if (r.error) return bad(r.error);
        if (idx >= m.func_types.size()) return invalid("unknown function " + std::to_string(idx));
        const auto& ft = m.types[m.func_types[idx]];
        for (std::size_t i = ft.params.size(); i-- > 0;)
            if (!pop_t(static_cast<std::uint8_t>(ft.params[i]))) return false;
        for (auto x : ft.results) push(static_cast<std::uint8_t>(x));
        emit(op::call, idx);
        return true;
    }
    case 0x11: {
        const std::uint32_t ti = r.u32();
        const std::uint32_t tab = r.u32();
        if (r.error) return bad(r.error);
        if (!table_index(tab)) return false;
        if (ti >= m.types.size()) return invalid("unknown type");
        if (m.tables[tab].elem != ValType::funcref) return invalid("type mismatch");
        // The table index was pushed after the arguments, so it comes off before them.
        if (!pop_t(I32)) return false;
        const auto& ft = m.types[ti];
        for (std::size_t i = ft.params.size(); i-- > 0;)
            if (!pop_t(static_cast<std::uint8_t>(ft.params[i]))) return false;
        for (auto x : ft.results) push(static_cast<std::uint8_t>(x));
        // Emits the type's id rather than its index in the module. validate_function takes
        // f.type_id from the same table, so the two can be compared.
        emit(op::call_indirect, m.type_ids[ti], tab);
        return true;
    }
    case 0x12: case 0x13: return invalid("tail calls are not enabled in this engine");
    case 0x06: case 0x07: case 0x08: case 0x09: case 0x18: case 0x19: case 0x1F:
        return invalid("exception handling is not enabled in this engine");
    case 0x1A:
        if (!pop(t)) return false;
        // A v128 takes two slots and needs its own drop. An unknown in dead code is handled as one
        // slot, in line with width.
        emit(t == V128 ? std::uint16_t{simd::drop} : std::uint16_t{op::drop});
        return true;
    case 0x1B: case 0x1C: {
        std::uint8_t want = unknown;
        if (o == 0x1C) {
            const std::uint32_t n = r.u32();
            if (r.error) return bad(r.error);
            if (n != 1) return invalid("invalid result arity");
            const std::uint8_t b = r.byte();
            if (r.error) return bad(r.error);
            if (!(is_num(b) || is_ref(b) || b == V128)) return bad("malformed value type");
            want = b;
        }
        if (!pop_t(I32)) return false;
        if (!pop(t) || !pop(t2)) return false;
        // The form without a type takes numbers and vectors but not references, and its operands
        // must agree. If one is unknown the other decides the result; if both are, the result is
        // unknown as well.
        if (o == 0x1B) {
            if ((t != unknown && !is_num(t) && t != V128) || (t2 != unknown && !is_num(t2) && t2 != V128))
                return invalid("type mismatch");
            if (t != unknown && t2 != unknown && t != t2) return invalid("type mismatch");
            want = t == unknown ? t2 : t;
            push(want);
        } else {
            if ((t != unknown && t != want) || (t2 != unknown && t2 != want)) return invalid("type mismatch");
            push(want);
        }
        emit(want == V128 ? std::uint16_t{simd::select} : std::uint16_t{op::select});
        return true;
    }
    case 0x20: case 0x21: case 0x22: {
        const std::uint32_t idx = r.u32();
        if (r.error) return bad(r.error);
        if (idx >= f.locals.size()) return invalid("unknown local " + std::to_string(idx));
        const auto lt = static_cast<std::uint8_t>(f.locals[idx]);
        if (o == 0x20) push(lt);
        else if (!pop_t(lt)) return false;
        if (o == 0x22) push(lt);
        // Records carry the slot, not the local's index, because a v128 earlier in the list shifts
        // everything after it. The v128 get, set and tee must be numbered in the same order as
        // 0x20 to 0x22.
        if (lt == V128) emit(static_cast<std::uint16_t>(simd::local_get + (o - 0x20)), local_slot[idx]);
        else emit(o, local_slot[idx]);
        return true;
    }
    case 0x23: case 0x24: {
        const std::uint32_t idx = r.u32();
        if (r.error) return bad(r.error);
        if (idx >= m.globals.size()) return invalid("unknown global " + std::to_string(idx));
        const auto gt = static_cast<std::uint8_t>(m.globals[idx].type);
        if (o == 0x23) push(gt);
        else {
            if (!m.globals[idx].mut) return invalid("global is immutable");
            if (!pop_t(gt)) return false;
        }
        if (gt == V128) emit(o == 0x23 ? simd::global_get : simd::global_set, idx);
        else emit(o, idx);
        return true;
    }
    case 0x25: case 0x26: {
        const std::uint32_t tab = r.u32();
        if (r.error) return bad(r.error);
        if (!table_index(tab)) return false;
        const auto et = static_cast<std::uint8_t>(m.tables[tab].elem);
        if (o == 0x25) {
            if (!pop_t(I32)) return false;
            push(et);
        } else if (!pop_t(et) || !pop_t(I32)) {
            return false;
        }
        emit(o, tab);
        return true;
    }
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: case 0x2E: case 0x2F:
    case 0x30: case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: {
        // Indexed by opcode from 0x28: the base-2 logarithm of the access size here, and the type
        // produced below. 0x2C, i32.load8_s, is entry 4, so it allows alignment 0 and gives an
        // I32.
        static constexpr std::uint8_t natural[] = {2, 3, 2, 3, 0, 0, 1, 1, 0, 0, 1, 1, 2, 2};
        static constexpr std::uint8_t result[] = {I32, I64, F32, F64, I32, I32, I32, I32, I64, I64, I64, I64, I64, I64};
        std::uint32_t off;
        if (!mem_arg(natural[o - 0x28], off)) return false;
        if (!un(I32, result[o - 0x28])) return false;
        emit(o, off);
        return true;
    }
    case 0x36: case 0x37: case 0x38: case 0x39: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: {
        static constexpr std::uint8_t natural[] = {2, 3, 2, 3, 0, 1, 0, 1, 2};
        static constexpr std::uint8_t value[] = {I32, I64, F32, F64, I32, I32, I64, I64, I64};
        std::uint32_t off;
        if (!mem_arg(natural[o - 0x36], off)) return false;
        // The value lies above the address, so it is popped first.
        if (!pop_t(value[o - 0x36]) || !pop_t(I32)) return false;
        emit(o, off);
        return true;
    }
    case 0x3F: case 0x40:
        if (!zero_byte() || !need_memory()) return false;
        if (o == 0x3F) push(I32);
        else if (!un(I32, I32)) return false;
        emit(o);
        return true;
    // The cast to 32 bits stops sign extension: -1 is stored as 0x00000000FFFFFFFF. The folds in
    // emit that pack a constant into half of b rely on the upper half being zero.
    case 0x41: { const auto v = r.s32(); if (r.error) return bad(r.error); push(I32); emit(o, 0, static_cast<std::uint32_t>(v)); return true; }
    case 0x42: { const auto v = r.s64(); if (r.error) return bad(r.error); push(I64); emit(o, 0, static_cast<std::uint64_t>(v)); return true; }
    case 0x43: { const auto v = r.fixed32(); if (r.error) return bad(r.error); push(F32); emit(o, 0, v); return true; }
    case 0x44: { const auto v = r.fixed64(); if (r.error) return bad(r.error); push(F64); emit(o, 0, v); return true; }
    case 0xD0: {
        const std::uint8_t b = r.byte();
        if (r.error) return bad(r.error);
        if (!is_ref(b)) return bad("malformed reference type");
        push(b);
        // A null reference is emitted as an ordinary 64-bit zero, so all reference types share one
        // representation of null.
        emit(op::i64_const, 0, 0);
        return true;
    }
    case 0xD1:
        if (!pop(t)) return false;
        if (t != unknown && !is_ref(t)) return invalid("type mismatch");
        push(I32);
        emit(o);
        return true;
    case 0xD2: {
        const std::uint32_t idx = r.u32();
        if (r.error) return bad(r.error);
        if (idx >= m.func_types.size()) return invalid("unknown function " + std::to_string(idx));
        if (!m.declared_funcs[idx]) return invalid("undeclared function reference");
        push(FUNCREF);
        emit(o, idx);
        return true;
    }
    case 0xFC: {
        const std::uint32_t sub = r.u32();
        if (r.error) return bad(r.error);
        return misc(sub);
    }
    case 0xFD: {
        const std::uint32_t sub = r.u32();
        if (r.error) return bad(r.error);
        if (sub >= 0x100) return invalid("relaxed SIMD is not enabled in this engine");
        return simd(sub);
    }
    case 0xFE: return invalid("threads (atomic instructions) are not enabled in this engine");
    default: break;
    }
    if (o == 0x45) return un(I32, I32) && (emit(o), true);
    if (o >= 0x46 && o <= 0x4F) return bin(I32, I32) && (emit(o), true);
    if (o == 0x50) return un(I64, I32) && (emit(o), true);
    if (o >= 0x51 && o <= 0x5A) return bin(I64, I32) && (emit(o), true);
    if (o >= 0x5B && o <= 0x60) return bin(F32, I32) && (emit(o), true);
    if (o >= 0x61 && o <= 0x66) return bin(F64, I32) && (emit(o), true);
    if (o >= 0x67 && o <= 0x69) return un(I32, I32) && (emit(o), true);
    if (o >= 0x6A && o <= 0x78) return bin(I32, I32) && (emit(o), true);
    if (o >= 0x79 && o <= 0x7B) return un(I64, I64) && (emit(o), true);
    if (o >= 0x7C && o <= 0x8A) return bin(I64, I64) && (emit(o), true);
    if (o >= 0x8B && o <= 0x91) return un(F32, F32) && (emit(o), true);
    if (o >= 0x92 && o <= 0x98) return bin(F32, F32) && (emit(o), true);
    if (o >= 0x99 && o <= 0x9F) return un(F64, F64) && (emit(o), true);
    if (o >= 0xA0 && o <= 0xA6) return bin(F64, F64) && (emit(o), true);
    if (o >= 0xA7 && o <= 0xC4) {
        // Pairs of operand and result type, indexed from 0xA7. 0xB6, f32.demote_f64, is entry 15
        // and maps F64 to F32, so adding or removing a pair would shift every conversion after it.
        static constexpr std::uint8_t conv[][2] = {
            {I64, I32}, {F32, I32}, {F32, I32}, {F64, I32}, {F64, I32},           // A7-AB
            {I32, I64}, {I32, I64}, {F32, I64}, {F32, I64}, {F64, I64}, {F64, I64},  // AC-B1
            {I32, F32}, {I32, F32}, {I64, F32}, {I64, F32}, {F64, F32},           // B2-B6
            {I32, F64}, {I32, F64}, {I64, F64}, {I64, F64}, {F32, F64},           // B7-BB
            {F32, I32}, {F64, I64}, {I32, F32}, {I64, F64},                       // BC-BF
            {I32, I32}, {I32, I32}, {I64, I64}, {I64, I64}, {I64, I64},           // C0-C4
        };
        return un(conv[o - 0xA7][0], conv[o - 0xA7][1]) && (emit(o), true);
    }
    return bad("illegal opcode");
}

bool Validator::misc(std::uint32_t sub) {
    // Places the 0xFC group in its own range of ops. The narrowing can cut off a large sub, but
    // such values end in the default case, where code is not used.
    const std::uint16_t code = static_cast<std::uint16_t>(op::misc + sub);
    if (sub <= 7) {
        static constexpr std::uint8_t conv[][2] = {{F32, I32}, {F32, I32}, {F64, I32}, {F64, I32},
                                                   {F32, I64}, {F32, I64}, {F64, I64}, {F64, I64}};
        return un(conv[sub][0], conv[sub][1]) && (emit(code), true);
    }
    switch (sub) {
    case 8: {
        const std::uint32_t seg = r.u32();
        if (r.error) return bad(r.error);
        if (!zero_byte()) return false;
        if (!need_memory()) return false;
        if (!data_count_known()) return bad("data count section required");
        if (seg >= data_count()) return invalid("unknown data segment " + std::to_string(seg));
        if (!pop_t(I32) || !pop_t(I32) || !pop_t(I32)) return false;
        emit(code, seg);
        return true;
    }
    case 9: {
        const std::uint32_t seg = r.u32();
        if (r.error) return bad(r.error);
        if (!data_count_known()) return bad("data count section required");
        if (seg >= data_count()) return invalid("unknown data segment " + std::to_string(seg));
        emit(code, seg);
        return true;
    }
    case 10: case 11:
        if (!zero_byte()) return false;
        // A copy encodes two memory indices, destination and source, while a fill encodes one;
        // each must be zero.
        if (sub == 10 && !zero_byte()) return false;
        if (!need_memory()) return false;
        if (!pop_t(I32) || !pop_t(sub == 10 ? I32 : I32) || !pop_t(I32)) return false;
        emit(code);
        return true;
    case 12: {
        const std::uint32_t seg = r.u32();
        const std::uint32_t tab = r.u32();
        if (r.error) return bad(r.error);
        if (!table_index(tab)) return false;
        if (seg >= m.elems.size()) return invalid("unknown elem segment " + std::to_string(seg));
        if (m.elems[seg].type != m.tables[tab].elem) return invalid("type mismatch");
        if (!pop_t(I32) || !pop_t(I32) || !pop_t(I32)) return false;
        emit(code, seg, tab);
        return true;
    }
    case 13: {
        const std::uint32_t seg = r.u32();
        if (r.error) return bad(r.error);
        if (seg >= m.elems.size()) return invalid("unknown elem segment " + std::to_string(seg));
        emit(code, seg);
        return true;
    }
    case 14: {
        const std::uint32_t dst = r.u32();
        const std::uint32_t src = r.u32();
        if (r.error) return bad(r.error);
        if (!table_index(dst) || !table_index(src)) return false;
        if (m.tables[dst].elem != m.tables[src].elem) return invalid("type mismatch");
        if (!pop_t(I32) || !pop_t(I32) || !pop_t(I32)) return false;
        emit(code, dst, src);
        return true;
    }
    case 15: case 16: case 17: {
        const std::uint32_t tab = r.u32();
        if (r.error) return bad(r.error);
        if (!table_index(tab)) return false;
        const auto et = static_cast<std::uint8_t>(m.tables[tab].elem);
        // grow takes the count from the top and the initial element below it, then returns an I32.
        // fill takes the count, the element and the start index in that order, and returns
        // nothing.
        if (sub == 15) {
            if (!pop_t(I32) || !pop_t(et)) return false;
            push(I32);
        } else if (sub == 16) {
            push(I32);
        } else if (!pop_t(I32) || !pop_t(et) || !pop_t(I32)) {
            return false;
        }
        emit(code, tab);
        return true;
    }
    default:
        return bad("illegal opcode");
    }
}

#include "validator_simd.inc"

}  // namespace

Result<void> validate_function(const ModuleData& m, Function& f) {
    // The initialisers are matched to the fields by position, up to local_slot, and barrier takes
    // its default. A field inserted among the earlier ones needs a matching entry here.
    Validator v{m, f, Reader{m.bytes.data() + f.body_begin, m.bytes.data() + f.body_end}, {}, {}, 0, 0, {}, false, 0, {}};
    if (!v.run()) {
        // A read can fail without setting err, so the reader's own message is used next, and the
        // generic text only when there is none.
        if (v.err.empty()) v.err = v.r.error ? v.r.error : "invalid function";
        return std::unexpected(Error::make(v.malformed ? ErrorKind::malformed : ErrorKind::invalid, v.err));
    }
    f.type_id = m.type_ids[f.type_index];
    // Branch targets become offsets from the branching record, so the interpreter needs no code base.
    for (std::size_t i = 0; i < f.code.size(); ++i) {
        Instr& in = f.code[i];
        switch (op_info[in.op].flow) {
        case Flow::branch: case Flow::jump:
            // Subtracting wraps for backward branches: record 10 jumping to record 4 stores
            // 0xFFFFFFFA, which is -6 when read as signed. The fused branches keep their target in
            // a so that this step works for them too.
            in.a = static_cast<std::uint32_t>(static_cast<std::int64_t>(in.a) - static_cast<std::int64_t>(i));
            break;
        case Flow::table: {
            // Entries become offsets from this one br_table record, which works because each table
            // appended its own run of entries. Afterwards a holds the count and b the address of
            // the first entry, so f.br_targets must not be reallocated from here on, and a copy of
            // f would still point into the original's entries.
            const std::uint32_t first = in.a;
            const std::uint64_t n = in.b;
            for (std::uint64_t k = 0; k <= n; ++k)
                f.br_targets[first + k].pc = static_cast<std::uint32_t>(
                    static_cast<std::int64_t>(f.br_targets[first + k].pc) - static_cast<std::int64_t>(i));
            in.a = static_cast<std::uint32_t>(n);
            in.b = reinterpret_cast<std::uintptr_t>(f.br_targets.data() + first);
            break;
        }
        default:
            if (in.op == simd::v128_const || in.op == simd::i8x16_shuffle)
                in.b = reinterpret_cast<std::uintptr_t>(f.v128_consts.data() + in.b);
            break;
        }
    }
    return {};
}

}  // namespace wasm
