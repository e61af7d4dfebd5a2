// Module decoding: every section into ModuleData, then the module-level validation rules.
#include "internal.h"
#include "reader.h"

#include <set>

namespace wasm {

// Turns raw module bytes into a ModuleData in one forward pass, then checks the rules that need
// the whole module in view. The outer loop cuts the input into sections, each read through a
// cursor bounded to its payload, and the section cases fill the module's lists in index order.
// Constant expressions are kept aside with their opcode and length, because their types can be
// judged once globals and functions are known. The first error stops the pass, and its text
// decides between a malformed and an invalid result. Function bodies are located here, not
// decoded.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        unsigned c = *p++;
        if (c < 0x80) continue;
        int n;
        std::uint32_t cp;
        // Two-byte leads start at C2 because C0 and C1 could encode just values below 0x80, which
        // fit in one byte. E0 and F0 can start overlong forms too, and those are caught by value
        // after the loop.
        if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
        else return false;
        // Tested before p[i] is read, so a string cut inside a character is refused without
        // reading past its end.
        if (e - p < n) return false;
        for (int i = 0; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC, cp goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        p += n;
        // Refuses overlong forms, surrogates and values past the Unicode range. E0 80 80 gives 0,
        // below 0x800; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

// On bad UTF-8 the cursor has already moved and out holds the bytes, so a caller must look at the
// result or at error before using out.
bool Reader::name(std::string& out) {
    const std::uint32_t n = u32();
    if (error) return false;
    if (n > left()) return fail("unexpected end");
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    if (!valid_utf8(out)) return fail("malformed UTF-8 encoding");
    return true;
}

namespace {

// Separates two failures in const_expr: a byte outside these ranges makes the module malformed,
// while a listed opcode that is not constant makes it invalid.
bool known_opcode(std::uint8_t o) {
    return o <= 0x05 || (o >= 0x0B && o <= 0x11) || (o >= 0x1A && o <= 0x1C) || (o >= 0x20 && o <= 0x26) ||
           (o >= 0x28 && o <= 0xC4) || (o >= 0xD0 && o <= 0xD2) || o == 0xFC || o == 0xFD || o == 0xFE;
}

// decode_module puts a freshly bounded Reader in r for each section, and its x refers to this same
// r. The helpers here and the section code therefore advance one position and share one error.
struct Decoder {
    Reader r;
    ModuleData& m;
    std::string invalid;  // a feature that is off, reported as invalid once decoding succeeds

    // Keeps the text in invalid and fails the reader with the same text. decode_module compares
    // the two at the end, and a match turns the error from malformed into invalid. An earlier text
    // is not replaced.
    bool off(const char* what) {
        if (invalid.empty()) invalid = what;
        return r.fail(what);
    }

    // An accepted byte is cast straight to ValType, so the enumerators must keep the values of the
    // binary encoding.
    bool val_type(ValType& out) {
        const std::uint8_t b = r.byte();
        switch (b) {
        case 0x7F: case 0x7E: case 0x7D: case 0x7C: case 0x7B: case 0x70: case 0x6F:
            out = static_cast<ValType>(b);
            return true;
        default:
            return r.fail("malformed value type");
        }
    }
    bool ref_type(ValType& out) {
        const std::uint8_t b = r.byte();
        if (b == 0x70 || b == 0x6F) { out = static_cast<ValType>(b); return true; }
        return r.fail("malformed reference type");
    }
    // Flag 0 means a minimum alone, flag 1 a minimum and a maximum. For memories, 2 and 3 go
    // through fail and end as malformed, while 4 to 7 go through off and end as invalid. Whether
    // min exceeds max is left to the validation part.
    bool limits(Limits& l, bool memory) {
        const std::uint8_t flag = r.byte();
        if (r.error) return false;
        if ((flag == 2 || flag == 3) && memory) return r.fail("shared memories (threads) are not enabled in this engine");
        if (flag >= 4 && flag <= 7 && memory) return off("64-bit memories are not enabled in this engine");
        if (flag > 1) return r.fail("integer too large");
        l.min = r.u32();
        if (flag == 1) l.max = r.u32();
        else l.max.reset();
        return !r.error;
    }
    bool table_type(TableType& t) { return ref_type(t.elem) && limits(t.limits, false); }
    bool global_type(GlobalType& g) {
        if (!val_type(g.type)) return false;
        const std::uint8_t mut = r.byte();
        if (mut > 1) return r.fail("malformed mutability");
        g.mut = mut == 1;
        return !r.error;
    }

    // A constant expression: one constant instruction then `end`. Non-constant instructions are an
    // invalid module; several values or none are a type mismatch (checked by the caller's type check).
    bool const_expr(ConstExpr& e, int& count) {
        // Counts the instructions before end, while e keeps just the last of them. Zero or several
        // are let through here, and expr_type later demands exactly one.
        count = 0;
        for (;;) {
            const std::uint8_t o = r.byte();
            if (r.error) return false;
            switch (o) {
            case 0x0B: return true;
            // The cast to unsigned stops sign extension: -1 is stored as 0x00000000FFFFFFFF.
            case 0x41: e = {ConstExpr::value, static_cast<std::uint32_t>(r.s32()), 0}; break;
            case 0x42: e = {ConstExpr::value, static_cast<std::uint64_t>(r.s64()), 0}; break;
            case 0x43: e = {ConstExpr::value, r.fixed32(), 0}; break;
            case 0x44: e = {ConstExpr::value, r.fixed64(), 0}; break;
            // ref.null has no value to keep, so its type byte travels in the index field, where
            // expr_type reads it back.
            case 0xD0: { ValType t; if (!ref_type(t)) return false; e = {ConstExpr::value, 0, static_cast<std::uint32_t>(t)}; break; }
            case 0xD2: e = {ConstExpr::ref_func, 0, r.u32()}; break;
            case 0x23: e = {ConstExpr::global_get, 0, r.u32()}; break;
            case 0xFD: {
                const std::uint32_t sub = r.u32();
                if (r.error) return false;
                if (sub != 0x0C) {
                    if (invalid.empty()) invalid = "constant expression required";
                    return r.fail("constant expression required");
                }
                // The 16 bytes are read as two 64-bit halves, low half first. Assigning e resets
                // hi, so it has to come before hi is filled.
                e = {ConstExpr::value, r.fixed64(), 0};
                e.hi = r.fixed64();
                break;
            }
            default:
                if (!known_opcode(o)) return r.fail("illegal opcode");
                if (invalid.empty()) invalid = "constant expression required";
                return r.fail("constant expression required");
            }
            ++count;
            // Not updated by end, so after an empty expression it still holds the opcode of an
            // earlier one. expr_type rejects a count of 0 before it looks at the opcode.
            last_op = o;
            if (r.error) return false;
        }
    }
    std::uint8_t last_op = 0;
};

// Adds what ConstExpr lacks for type checking. Numeric constants share ConstExpr::value, so op is
// what tells an i32 from an f32.
struct TypedExpr {
    ConstExpr e;
    int count;
    std::uint8_t op;
};

std::string describe(const char* what) { return what; }

}  // namespace

Result<std::unique_ptr<ModuleData>> decode_module(std::span<const std::uint8_t> bytes) {
    auto md = std::make_unique<ModuleData>();
    ModuleData& m = *md;
    // The readers point into this copy, not into the caller's bytes, and offsets such as
    // body_begin and seg.begin are measured from its start.
    m.bytes.assign(bytes.begin(), bytes.end());
    Reader top{m.bytes.data(), m.bytes.data() + m.bytes.size()};
    Decoder d{top, m, {}};
    Reader& r = top;
    auto malformed = [&](const char* msg) { return std::unexpected(Error::make(ErrorKind::malformed, msg)); };

    if (r.left() < 4 || std::memcmp(r.p, "\0asm", 4) != 0) return malformed("magic header not detected");
    r.p += 4;
    if (r.left() < 4 || std::memcmp(r.p, "\1\0\0\0", 4) != 0) return malformed("unknown binary version");
    r.p += 4;

    // Section order by id; data count (12) sits between element (9) and code (10).
    auto rank = [](std::uint8_t id) -> int {
        // Indexed by id: code (10) gives 11, data (11) gives 12, data count (12) gives 10. With 13
        // entries, the id > 12 check must come before rank is called.
        static constexpr int ranks[13] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10};
        return ranks[id];
    };
    int last_rank = 0;
    // These lists run parallel to the module's own: global_exprs to the defined globals,
    // elem_offsets and elem_items to m.elems, data_offsets to m.datas. Validation pairs them by
    // position, so a push to one needs a push to its partner.
    std::vector<TypedExpr> global_exprs;
    std::vector<TypedExpr> elem_offsets;
    std::vector<std::vector<TypedExpr>> elem_items;
    std::vector<TypedExpr> data_offsets;
    std::uint32_t func_decls = 0;
    bool saw_code = false;
    std::uint32_t code_count = 0;

    while (!r.at_end() && !r.error) {
        const std::uint8_t id = r.byte();
        const std::uint32_t size = r.u32();
        if (r.error) break;
        if (size > r.left()) { r.fail("unexpected end of section or function"); break; }
        if (id > 12) { r.fail("malformed section id"); break; }
        // The section's reader ends where its payload ends, so its content cannot run into the
        // next section. The outer cursor jumps past the payload straight away.
        d.r = Reader{r.p, r.p + size};
        r.p += size;
        Reader& x = d.r;
        if (id != 0) {
            // The <= also refuses a repeated section: a second type section has rank 1 against a
            // last_rank of 1. Custom sections skip this test and may stand anywhere.
            if (rank(id) <= last_rank) { r.fail("unexpected content after last section"); break; }
            last_rank = rank(id);
        }
        // Stops at the first error and sets no space aside from the count, so a claimed 4294967295
        // entries in a tiny section ends at the first one that fails to read. It returns the
        // claimed count, which the length comparisons rely on.
        auto vec = [&](auto&& each) {
            const std::uint32_t n = x.u32();
            for (std::uint32_t i = 0; i < n && !x.error; ++i) each(i);
            return n;
        };
        switch (id) {
        case 0: {
            std::string name;
            x.name(name);
            // The rest of a custom section is skipped. Moving to the end satisfies the size check
            // after the switch, while an error from the name still stands.
            x.p = x.end;
            break;
        }
        case 1:
            vec([&](std::uint32_t) {
                if (x.byte() != 0x60) { x.fail("integer representation too long"); return; }
                FuncType t;
                const std::uint32_t np = x.u32();
                for (std::uint32_t i = 0; i < np && !x.error; ++i) { ValType v; if (d.val_type(v)) t.params.push_back(v); }
                const std::uint32_t nr = x.u32();
                for (std::uint32_t i = 0; i < nr && !x.error; ++i) { ValType v; if (d.val_type(v)) t.results.push_back(v); }
                m.types.push_back(std::move(t));
            });
            break;
        case 2:
            // Imports enter the same index spaces as the module's own items. The section order
            // puts them first, so they take the lowest indexes and the num_imported_ counts mark
            // where the module's own items begin.
            vec([&](std::uint32_t) {
                Import im;
                if (!x.name(im.module) || !x.name(im.name)) return;
                const std::uint8_t k = x.byte();
                switch (k) {
                case 0: im.kind = ExternKind::func; im.type_index = x.u32(); ++m.num_imported_funcs;
                    m.func_types.push_back(im.type_index); break;
                case 1: im.kind = ExternKind::table; d.table_type(im.table); ++m.num_imported_tables;
                    m.tables.push_back(im.table); break;
                case 2: im.kind = ExternKind::memory; d.limits(im.memory, true); ++m.num_imported_memories;
                    m.memories.push_back(im.memory); break;
                case 3: im.kind = ExternKind::global; d.global_type(im.global); ++m.num_imported_globals;
                    m.globals.push_back(im.global); break;
                default: x.fail("malformed import kind"); return;
                }
                m.imports.push_back(std::move(im));
            });
            break;
        case 3:
            // func_types covers imported and defined functions, functions just the defined ones:
            // with 2 imports, function index 2 is functions[0].
            func_decls = vec([&](std::uint32_t) {
                const std::uint32_t t = x.u32();
                m.func_types.push_back(t);
                Function f;
                f.type_index = t;
                m.functions.push_back(std::move(f));
            });
            break;
        case 4:
            vec([&](std::uint32_t) { TableType t; if (d.table_type(t)) m.tables.push_back(t); });
            break;
        case 5:
            vec([&](std::uint32_t) { Limits l; if (d.limits(l, true)) m.memories.push_back(l); });
            break;
        case 6:
            vec([&](std::uint32_t) {
                GlobalType g;
                if (!d.global_type(g)) return;
                TypedExpr te{};
                d.const_expr(te.e, te.count);
                te.op = d.last_op;
                m.globals.push_back(g);
                m.global_inits.push_back(te.e);
                global_exprs.push_back(te);
            });
            break;
        case 7:
            vec([&](std::uint32_t) {
                Export e;
                if (!x.name(e.name)) return;
                const std::uint8_t k = x.byte();
                if (k > 3) { x.fail("malformed export kind"); return; }
                e.kind = static_cast<ExternKind>(k);
                e.index = x.u32();
                m.exports.push_back(std::move(e));
            });
            break;
        case 8:
            m.start = x.u32();
            break;
        case 9:
            vec([&](std::uint32_t) {
                ElemSegment seg;
                // Bit 0 marks a segment that is not active. Bit 1 then means declarative, or, on
                // an active one, an explicit table index. Bit 2 means items written as
                // expressions. So 2 is active with a table index and function indexes, and 5 is
                // passive with a reference type and expressions.
                const std::uint32_t flags = x.u32();
                if (x.error) return;
                if (flags > 7) { x.fail("malformed elements segment kind"); return; }
                TypedExpr off{};
                if (flags & 1) seg.mode = (flags & 2) ? ElemSegment::declarative : ElemSegment::passive;
                else {
                    seg.mode = ElemSegment::active;
                    if (flags & 2) seg.table = x.u32();
                    d.const_expr(off.e, off.count);
                    off.op = d.last_op;
                    seg.offset = off.e;
                }
                std::vector<TypedExpr> items;
                if (flags & 4) {
                    if (flags & 3) { if (!d.ref_type(seg.type)) return; }
                    vec([&](std::uint32_t) {
                        TypedExpr te{};
                        d.const_expr(te.e, te.count);
                        te.op = d.last_op;
                        items.push_back(te);
                    });
                } else {
                    if (flags & 3) {
                        if (x.byte() != 0x00) { x.fail("malformed element kind"); return; }
                    }
                    vec([&](std::uint32_t) {
                        // A plain function index becomes the same record as a single ref.func
                        // instruction, so expr_type checks its range and marks it as declared
                        // without a case of its own.
                        TypedExpr te{{ConstExpr::ref_func, 0, x.u32()}, 1, 0xD2};
                        items.push_back(te);
                    });
                }
                for (auto& it : items) seg.items.push_back(it.e);
                // Pushed for passive and declarative segments too, so that position i still
                // belongs to m.elems[i].
                elem_offsets.push_back(off);
                elem_items.push_back(std::move(items));
                m.elems.push_back(std::move(seg));
            });
            break;
        case 12:
            m.data_count = x.u32();
            break;
        case 10:
            saw_code = true;
            code_count = vec([&](std::uint32_t i) {
                const std::uint32_t size = x.u32();
                if (x.error) return;
                if (size > x.left()) { x.fail("unexpected end of section or function"); return; }
                Reader b{x.p, x.p + size};
                x.p += size;
                Function tmp;
                // Bodies beyond the declared functions are read into tmp. That keeps the index in
                // range, and the differing counts are reported after the section loop.
                Function& f = i < m.functions.size() ? m.functions[i] : tmp;
                const std::uint32_t groups = b.u32();
                std::uint64_t total = 0;
                std::vector<std::pair<std::uint32_t, ValType>> decl;
                for (std::uint32_t g = 0; g < groups && !b.error; ++g) {
                    const std::uint32_t n = b.u32();
                    // A 64-bit sum, so groups of 4294967295 and 1 cannot wrap to 0. The limit is
                    // tested before locals are inserted below, so a few bytes cannot ask for
                    // billions of entries.
                    total += n;
                    if (total > 50000) { b.fail("too many locals"); break; }
                    // val_type reads from d.r, which is also x, so the body's reader is lent to it
                    // for one call. b takes the new position and error back before the section's
                    // reader is restored.
                    Reader save = d.r;
                    d.r = b;
                    ValType v{};
                    d.val_type(v);
                    b = d.r;
                    d.r = save;
                    decl.emplace_back(n, v);
                }
                if (b.error) { x.fail(b.error); if (!d.invalid.empty()) x.error = d.invalid.c_str(); return; }
                std::uint32_t slots = 0;
                for (auto& [n, v] : decl) {
                    f.locals.insert(f.locals.end(), n, v);
                    // Counts slots, not locals: three i32 and one v128 take 5. Parameters are left
                    // out here and get param_slots in the validation part.
                    slots += n * slots_of(v);
                }
                f.local_slots = slots;
                f.body_begin = static_cast<std::size_t>(b.p - m.bytes.data());
                f.body_end = static_cast<std::size_t>(b.end - m.bytes.data());
            });
            break;
        case 11: {
            const std::uint32_t n = vec([&](std::uint32_t) {
                DataSegment seg;
                const std::uint32_t flags = x.u32();
                if (x.error) return;
                if (flags > 2) { x.fail("malformed data segment kind"); return; }
                TypedExpr off{};
                if (flags == 1) seg.active = false;
                else {
                    if (flags == 2) {
                        const std::uint32_t mem = x.u32();
                        // The reader is not failed, so decoding goes on and a malformed byte
                        // further on is reported instead. Without one, the check after decoding
                        // returns this text as invalid.
                        if (mem != 0 && d.invalid.empty()) d.invalid = "unknown memory";
                    }
                    d.const_expr(off.e, off.count);
                    off.op = d.last_op;
                    seg.offset = off.e;
                }
                const std::uint32_t len = x.u32();
                if (x.error) return;
                if (len > x.left()) { x.fail("unexpected end of section or function"); return; }
                seg.begin = static_cast<std::size_t>(x.p - m.bytes.data());
                seg.size = len;
                x.p += len;
                data_offsets.push_back(off);
                m.datas.push_back(seg);
            });
            if (!x.error && m.data_count && *m.data_count != n) x.fail("data count and data section have inconsistent lengths");
            break;
        }
        }
        // Left-over bytes are an error too: a section must be used up exactly.
        if (!x.error && x.p != x.end) x.fail("section size mismatch");
        if (x.error) { r.error = x.error; break; }
    }
    if (!r.error) {
        if (saw_code ? code_count != func_decls : func_decls != 0)
            r.fail("function and code section have inconsistent lengths");
        else if (m.data_count && m.datas.empty() && *m.data_count != 0)
            r.fail("data count and data section have inconsistent lengths");
    }
    if (r.error) {
        // A disabled feature or a non-constant instruction stops decoding but is an invalid module.
        if (!d.invalid.empty() && r.error == d.invalid.c_str())
            return std::unexpected(Error::make(ErrorKind::invalid, d.invalid));
        // Compares the characters, because invalid is a copy and its address differs from that of
        // the text passed to fail.
        if (!d.invalid.empty() && (std::string_view{r.error} == d.invalid))
            return std::unexpected(Error::make(ErrorKind::invalid, d.invalid));
        return malformed(r.error);
    }
    if (!d.invalid.empty()) return std::unexpected(Error::make(ErrorKind::invalid, d.invalid));

    // ---- module-level validation ----
    auto invalid = [&](std::string msg) { return std::unexpected(Error::make(ErrorKind::invalid, std::move(msg))); };
    // Has to come before the start check and the loop over functions, which index m.types with
    // these values unchecked.
    for (std::uint32_t t : m.func_types)
        if (t >= m.types.size()) return invalid("unknown type");
    const std::size_t nfuncs = m.func_types.size();
    if (m.memories.size() > 1) return invalid("multiple memories are not enabled in this engine");
    for (const auto& t : m.tables)
        if (t.limits.max && *t.limits.max < t.limits.min) return invalid("size minimum must not be greater than maximum");
    for (const auto& l : m.memories) {
        if (l.min > 65536 || (l.max && *l.max > 65536)) return invalid("memory size must be at most 65536 pages (4GiB)");
        if (l.max && *l.max < l.min) return invalid("size minimum must not be greater than maximum");
    }

    m.declared_funcs.assign(nfuncs, false);
    // Returns none for a single constant of the wanted type, otherwise the message. The callers
    // pass the number of imported globals as globals_visible, so an initialiser cannot read a
    // global the module defines itself, not even an earlier one.
    auto expr_type = [&](const TypedExpr& te, std::size_t globals_visible, ValType want) -> std::optional<std::string> {
        if (te.count != 1) return "type mismatch";
        ValType got;
        switch (te.op) {
        case 0x41: got = ValType::i32; break;
        case 0x42: got = ValType::i64; break;
        case 0x43: got = ValType::f32; break;
        case 0x44: got = ValType::f64; break;
        case 0xD0: got = static_cast<ValType>(te.e.index); break;
        case 0xFD: got = ValType::v128; break;
        case 0xD2:
            if (te.e.index >= nfuncs) return "unknown function " + std::to_string(te.e.index);
            m.declared_funcs[te.e.index] = true;
            got = ValType::funcref;
            break;
        case 0x23:
            if (te.e.index >= globals_visible) return "unknown global " + std::to_string(te.e.index);
            if (m.globals[te.e.index].mut) return "constant expression required";
            got = m.globals[te.e.index].type;
            break;
        default: return "type mismatch";
        }
        if (got != want) return "type mismatch";
        return std::nullopt;
    };
    for (std::size_t i = 0; i < global_exprs.size(); ++i) {
        const ValType want = m.globals[m.num_imported_globals + i].type;
        if (auto e = expr_type(global_exprs[i], m.num_imported_globals, want)) return invalid(*e);
    }
    for (std::size_t i = 0; i < m.elems.size(); ++i) {
        auto& seg = m.elems[i];
        if (seg.mode == ElemSegment::active) {
            if (seg.table >= m.tables.size()) return invalid("unknown table " + std::to_string(seg.table));
            if (auto e = expr_type(elem_offsets[i], m.num_imported_globals, ValType::i32)) return invalid(*e);
            if (m.tables[seg.table].elem != seg.type) return invalid("type mismatch");
        }
        // Items are checked whatever the mode, so a function named just in a declarative segment
        // is marked in declared_funcs here.
        for (const auto& it : elem_items[i])
            if (auto e = expr_type(it, m.num_imported_globals, seg.type)) return invalid(*e);
    }
    for (std::size_t i = 0; i < m.datas.size(); ++i) {
        if (!m.datas[i].active) continue;
        if (m.memories.empty()) return invalid("unknown memory 0");
        if (auto e = expr_type(data_offsets[i], m.num_imported_globals, ValType::i32)) return invalid(*e);
    }
    // The views point into the names in m.exports, which stays unchanged while the set is in use.
    std::set<std::string_view> names;
    for (const auto& e : m.exports) {
        if (!names.insert(e.name).second) return invalid("duplicate export name");
        const std::size_t limit = e.kind == ExternKind::func ? nfuncs
                                  : e.kind == ExternKind::table ? m.tables.size()
                                  : e.kind == ExternKind::memory ? m.memories.size() : m.globals.size();
        if (e.index >= limit) {
            static const char* kinds[] = {"unknown function", "unknown table", "unknown memory", "unknown global"};
            return invalid(kinds[static_cast<int>(e.kind)]);
        }
        if (e.kind == ExternKind::func) m.declared_funcs[e.index] = true;
    }
    if (m.start) {
        if (*m.start >= nfuncs) return invalid("unknown function");
        const auto& t = m.types[m.func_types[*m.start]];
        if (!t.params.empty() || !t.results.empty()) return invalid("start function");
    }
    for (auto& f : m.functions) {
        const auto& t = m.types[f.type_index];
        f.param_slots = slots_of(t.params);
        f.result_slots = slots_of(t.results);
        // Parameters go in front because local indexes count them first: with two parameters, the
        // first declared local is index 2. local_slots still covers just the declared ones.
        f.locals.insert(f.locals.begin(), t.params.begin(), t.params.end());
    }
    (void)describe;
    return md;
}

}  // namespace wasm
