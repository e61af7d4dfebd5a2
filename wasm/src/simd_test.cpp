// The v128 contract beyond the conformance scripts: values crossing the host API, slot layout through
// calls, branches and globals, NaN bits per lane, and fuel per SIMD instruction.
#include "wasm/engine.h"

#include "wat_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace wasm {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Packs the lanes upward from byte 0 and leaves the unused tail zero, since b starts zeroed. The
// copy takes each lane's bytes as the host stores them, which matches wasm's little-endian lanes
// on a little-endian host. The list must not hold more than 16 bytes, because the loop itself does
// not check.
template <typename T> Bytes16 of_lanes(std::initializer_list<T> lanes) {
    Bytes16 b{};
    std::size_t at = 0;
    for (T l : lanes) {
        std::memcpy(b.data() + at, &l, sizeof(T));
        at += sizeof(T);
    }
    return b;
}
template <typename T> T lane(const Bytes16& b, int i) {
    T v;
    std::memcpy(&v, b.data() + i * sizeof(T), sizeof(T));
    return v;
}

TEST(simd, v128_halves_hold_the_lanes_little_endian) {
    Bytes16 b;
    // Sixteen different byte values, so a byte that lands in any other place changes one of the
    // halves compared below.
    for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    const Value v = Value::v128(b);
    EXPECT_EQ(v.type, ValType::v128);
    // Byte 0 is the lowest byte of bits and byte 8 the lowest byte of hi. So b[0] = 1 becomes the
    // last two hex digits here, and b[15] = 16 becomes the leading 0x10 of hi.
    EXPECT_EQ(v.bits, 0x0807060504030201ull);
    EXPECT_EQ(v.hi, 0x100F0E0D0C0B0A09ull);
    EXPECT_EQ(v.as_v128(), b);
    EXPECT_EQ(Value::v128_halves(v.bits, v.hi).as_v128(), b);
}

// Mixed scalar and v128 parameters and results, in both directions of the host API: a slot too many or
// too few anywhere shifts every value after it.
TEST(simd, v128_crosses_the_host_api_beside_scalars) {
    auto engine = make_engine(false);
    // f passes its parameters on in reverse order, so the two-slot v128 has a scalar on each side
    // in the call as well as in the signature. $mix returns v128 then i32, which leaves the i32 on
    // top of the stack; that is why $n is set before $r.
    auto mod = compile(engine, R"((module
      (import "host" "mix" (func $mix (param i32 v128 i64) (result v128 i32)))
      (global $g (export "g") (mut v128) (v128.const i32x4 1 2 3 4))
      (func (export "f") (param $a i64) (param $v v128) (param $b i32) (result i32 v128 i64)
        (local $r v128) (local $n i32)
        (call $mix (local.get $b) (i32x4.add (local.get $v) (global.get $g)) (local.get $a))
        local.set $n
        local.set $r
        (global.set $g (local.get $r))
        local.get $n
        local.get $r
        local.get $a)))");
    ASSERT_TRUE(mod);
    struct Seen {
        std::int32_t x = 0;
        Bytes16 v{};
        std::int64_t y = 0;
    } seen;
    Linker linker(engine);
    ASSERT_TRUE(linker.define_func(
        "host", "mix", FuncType{{ValType::i32, ValType::v128, ValType::i64}, {ValType::v128, ValType::i32}},
        [&seen](Caller&, std::span<const Value> in, std::span<Value> out) -> Result<void> {
            // Copies the arguments out into seen, so the checks can run after the call, when the
            // span is no longer available.
            seen = {in[0].as_i32(), in[1].as_v128(), in[2].as_i64()};
            Bytes16 rev;
            // Reversing all the bytes gives a result whose halves both differ from the input's, so
            // a half that is lost, swapped or simply left over from the argument cannot pass for
            // the right answer.
            for (int i = 0; i < 16; ++i) rev[i] = seen.v[15 - i];
            out[0] = Value::v128(rev);
            // The cast keeps the low 32 bits of y, 0x55667788. Adding 7 gives 0x5566778F, which
            // still fits a signed 32-bit integer.
            out[1] = Value::i32(seen.x + static_cast<std::int32_t>(seen.y));
            return {};
        }));
    Store store(engine);
    auto inst = linker.instantiate(store, mod);
    ASSERT_TRUE(inst) << inst.error().message;
    const Value args[] = {Value::i64(0x1122334455667788), Value::v128(of_lanes<std::uint32_t>({10, 20, 30, 40})),
                          Value::i32(7)};
    Value out[3];
    auto r = inst->func("f")->call(store, args, out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(seen.x, 7);
    // The argument lanes 10, 20, 30, 40 plus the global's initial 1, 2, 3, 4. Both operands of the
    // add must have arrived whole for this to hold.
    EXPECT_EQ(seen.v, of_lanes<std::uint32_t>({11, 22, 33, 44}));
    EXPECT_EQ(seen.y, 0x1122334455667788);
    Bytes16 want;
    for (int i = 0; i < 16; ++i) want[i] = seen.v[15 - i];
    EXPECT_EQ(out[0].type, ValType::i32);
    EXPECT_EQ(out[0].as_i32(), 7 + 0x55667788);
    EXPECT_EQ(out[1].type, ValType::v128);
    EXPECT_EQ(out[1].as_v128(), want);
    EXPECT_EQ(out[2].as_i64(), 0x1122334455667788);
    // f stored the callback's reversed vector in $g before returning, so the exported global must
    // now show the same bytes as the second result.
    EXPECT_EQ(store.global_value(*inst->get_export("g")).as_v128(), want);

    // A v128 global made by the host keeps both halves, read back and imported.
    const Extern hg = store.create_global(Value::v128(of_lanes<std::uint64_t>({~0ull, 5})), false);
    EXPECT_EQ(store.global_value(hg).as_v128(), of_lanes<std::uint64_t>({~0ull, 5}));
    ASSERT_TRUE(linker.define("host", "g", hg));
    // $copy is initialised from the imported global, so the value passes through a constant
    // expression as well as the import. Lane 1 is the high half, which a scalar-sized copy would
    // drop; it was set to 5 above.
    auto reader = compile(engine, R"((module
      (import "host" "g" (global $g v128))
      (global $copy v128 (global.get $g))
      (func (export "hi") (result i64) (i64x2.extract_lane 1 (global.get $copy)))))");
    auto inst2 = linker.instantiate(store, reader);
    ASSERT_TRUE(inst2) << inst2.error().message;
    auto hi = TypedFunc<std::int64_t()>::lookup(*inst2, "hi");
    ASSERT_TRUE(hi);
    EXPECT_EQ(*hi->call(store), 5);
}

// Branches carry v128 results over operands they drop, locals of both widths sit side by side, and a
// call in between must not disturb the caller's v128 locals.
TEST(simd, branches_calls_and_locals_keep_v128_slots_apart) {
    auto engine = make_engine(false);
    // The shuffle in $swap takes bytes 8 to 15 and then 0 to 7, so (100, 200) becomes (200, 100).
    // In pick the i64 9 lies under the block's result: the taken branch has to discard it while
    // moving two slots down, and the other path removes the vector and the 9 with its two drops.
    // Slots run $c, $x, two for $v, then $y.
    auto mod = compile(engine, R"((module
      (func $swap (param v128) (result v128) (i8x16.shuffle 8 9 10 11 12 13 14 15 0 1 2 3 4 5 6 7 (local.get 0) (local.get 0)))
      (func (export "pick") (param $c i32) (result i64)
        (local $x i32) (local $v v128) (local $y i64)
        (local.set $x (i32.const 3))
        (local.set $y (i64.const 4))
        (local.set $v (v128.const i64x2 100 200))
        (block $l (result v128)
          i64.const 9
          (call $swap (local.get $v))
          (br_if $l (local.get $c))
          drop drop
          (v128.const i64x2 1 2))
        i64x2.extract_lane 0
        (i64.extend_i32_u (local.get $x))
        i64.add
        (local.get $y)
        i64.add
        (i64x2.extract_lane 1 (local.get $v))
        i64.add)
      (func (export "sel") (param $c i32) (result i32)
        (i32x4.extract_lane 2 (select (v128.const i32x4 1 2 3 4) (v128.const i32x4 5 6 7 8) (local.get $c))))))");
    ASSERT_TRUE(mod);
    Store store(engine);
    auto inst = Linker(engine).instantiate(store, mod);
    ASSERT_TRUE(inst);
    auto pick = TypedFunc<std::int64_t(std::int32_t)>::lookup(*inst, "pick");
    auto sel = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "sel");
    ASSERT_TRUE(pick && sel);
    struct Case { std::int32_t c; std::int64_t pick; std::int32_t sel; };
    // With c = 1 the branch carries the swapped vector, so lane 0 is 200, and 200 + 3 + 4 + 200 =
    // 407. With c = 0 the block ends with (1, 2), giving 1 + 3 + 4 + 200 = 208. For sel, lane 2 is
    // 3 in the first vector, chosen on a non-zero condition, and 7 in the second.
    for (const auto& c : {Case{1, 200 + 3 + 4 + 200, 3}, Case{0, 1 + 3 + 4 + 200, 7}}) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(*pick->call(store, c.c), c.pick);
        EXPECT_EQ(*sel->call(store, c.c), c.sel);
    }
}

TEST(simd, float_lanes_carry_canonical_nan_bits_and_moves_keep_them) {
    auto engine = make_engine(false);
    // Each br_table label leaves the blocks up to its own name and lands on the return that
    // follows, so op 0 runs the extract and replace, op 1 pmin, and so on. The last label is the
    // default: op 7 reaches neg in un, and op 2 reaches max in bin.
    auto mod = compile(engine, R"((module
      (func (export "un") (param $op i32) (param $v v128) (result v128)
        (block $neg (block $abs (block $sqrt (block $ceil (block $promote (block $demote (block $pmin (block $ext
          (br_table $ext $pmin $demote $promote $ceil $sqrt $abs $neg (local.get $op)))
          (return (f32x4.replace_lane 3 (local.get $v) (f32x4.extract_lane 0 (local.get $v)))))
          (return (f32x4.pmin (local.get $v) (v128.const f32x4 1 1 1 1))))
          (return (f32x4.demote_f64x2_zero (local.get $v))))
          (return (f64x2.promote_low_f32x4 (local.get $v))))
          (return (f32x4.ceil (local.get $v))))
          (return (f32x4.sqrt (local.get $v))))
          (return (f32x4.abs (local.get $v))))
        (f32x4.neg (local.get $v)))
      (func (export "bin") (param $op i32) (param $a v128) (param $b v128) (result v128)
        (block $max (block $mul (block $add
          (br_table $add $mul $max (local.get $op)))
          (return (f32x4.add (local.get $a) (local.get $b))))
          (return (f64x2.mul (local.get $a) (local.get $b))))
        (f32x4.max (local.get $a) (local.get $b)))))");
    ASSERT_TRUE(mod);
    Store store(engine);
    auto inst = Linker(engine).instantiate(store, mod);
    ASSERT_TRUE(inst);
    // The input NaN differs from the canonical one in its sign, its quiet bit and its payload, so
    // keeping any of the three by mistake shows in the result. Arithmetic must give canon, while
    // moves and sign operations must keep the remaining bits.
    constexpr std::uint32_t nan = 0xFFA00001u, canon = 0x7FC00000u;  // negative, signalling, with payload
    constexpr std::uint64_t nan64 = 0xFFF4000000000001ull, canon64 = 0x7FF8000000000000ull;
    const std::uint32_t inf = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::infinity());
    const std::uint32_t one = std::bit_cast<std::uint32_t>(1.0f), two = std::bit_cast<std::uint32_t>(2.0f);
    const std::uint32_t minus_one = std::bit_cast<std::uint32_t>(-1.0f);
    // Lanes are held and compared as raw bytes, because a floating-point comparison finds a NaN
    // unequal even to itself and could not tell one NaN pattern from another.
    struct Case {
        const char* name;
        std::int32_t op;
        Bytes16 in;
        Bytes16 want;
    };
    // Lane-wise: the other lanes keep their numbers.
    const Case unary[] = {
        {"extract and replace move bits", 0, of_lanes<std::uint32_t>({nan, one, two, 0}), of_lanes<std::uint32_t>({nan, one, two, nan})},
        {"pmin returns an operand unchanged", 1, of_lanes<std::uint32_t>({nan, two, 0, one}), of_lanes<std::uint32_t>({nan, one, 0, one})},
        {"demote", 2, of_lanes<std::uint64_t>({nan64, std::bit_cast<std::uint64_t>(2.0)}), of_lanes<std::uint32_t>({canon, two, 0, 0})},
        {"promote", 3, of_lanes<std::uint32_t>({two, nan, 0, 0}), of_lanes<std::uint64_t>({std::bit_cast<std::uint64_t>(2.0), canon64})},
        {"ceil", 4, of_lanes<std::uint32_t>({one, nan, nan, two}), of_lanes<std::uint32_t>({one, canon, canon, two})},
        // The processor's own NaN for sqrt(-1) is negative; the canonical one is not.
        {"sqrt of -1", 5, of_lanes<std::uint32_t>({minus_one, one, minus_one, inf}), of_lanes<std::uint32_t>({canon, one, canon, inf})},
        {"abs is a bit operation", 6, of_lanes<std::uint32_t>({nan, minus_one, 0, 0}), of_lanes<std::uint32_t>({0x7FA00001u, one, 0, 0})},
        {"neg is a bit operation", 7, of_lanes<std::uint32_t>({nan, one, 0, 0}), of_lanes<std::uint32_t>({0x7FA00001u, minus_one, 0x80000000u, 0x80000000u})},
    };
    // Two of the expected values follow from the definitions. pmin replaces its first operand when
    // the second is smaller, and a comparison with a NaN is false, so the NaN lane comes through
    // untouched while 2 against 1 gives 1. demote fills the low two lanes from its two doubles and
    // clears the upper two.
    for (const auto& c : unary) {
        SCOPED_TRACE(c.name);
        const Value args[] = {Value::i32(c.op), Value::v128(c.in)};
        Value out[1];
        ASSERT_TRUE(inst->func("un")->call(store, args, out));
        EXPECT_EQ(out[0].as_v128(), c.want);
    }
    struct BinCase {
        const char* name;
        std::int32_t op;
        Bytes16 a, b, want;
    };
    const std::uint32_t minus_inf = 0xFF800000u;
    // The lanes mix a NaN that comes in as an operand with NaNs the operation itself creates, from
    // inf - inf and 0 * inf; both kinds must come out canonical. The last lane of max compares -0
    // with +0 and expects +0, which an ordinary less-than would not settle, as it treats the two
    // as equal.
    const BinCase binary[] = {
        {"add: NaN operand and inf - inf", 0, of_lanes<std::uint32_t>({nan, inf, one, 0}),
         of_lanes<std::uint32_t>({one, minus_inf, one, 0}), of_lanes<std::uint32_t>({canon, canon, two, 0})},
        {"mul: 0 * inf", 1, of_lanes<std::uint64_t>({0, std::bit_cast<std::uint64_t>(2.0)}),
         of_lanes<std::uint64_t>({0x7FF0000000000000ull, std::bit_cast<std::uint64_t>(2.0)}),
         of_lanes<std::uint64_t>({canon64, std::bit_cast<std::uint64_t>(4.0)})},
        {"max with a NaN", 2, of_lanes<std::uint32_t>({one, nan, two, 0x80000000u}),
         of_lanes<std::uint32_t>({nan, two, one, 0}), of_lanes<std::uint32_t>({canon, canon, two, 0})},
    };
    for (const auto& c : binary) {
        SCOPED_TRACE(c.name);
        const Value args[] = {Value::i32(c.op), Value::v128(c.a), Value::v128(c.b)};
        Value out[1];
        ASSERT_TRUE(inst->func("bin")->call(store, args, out));
        EXPECT_EQ(out[0].as_v128(), c.want);
    }
}

// One unit per SIMD instruction whatever its lanes; a trapping load takes its unit and no more.
TEST(simd, each_simd_instruction_costs_one_unit) {
    auto engine = make_engine(true);
    // The load reads bytes 32 to 47 and the store writes 48 to 63 when $p is 32. The bare drop
    // removes the bitmask, so the extracted lane stays below for the final add. $p also serves as
    // the select condition, and being non-zero it picks $v over the zero vector.
    auto mod = compile(engine, R"((module
      (memory 1)
      (func (export "f") (param $p i32) (result i32) (local $v v128)
        (local.set $v (v128.load (local.get $p)))                            ;; 3
        (local.set $v (i8x16.add (local.get $v) (i8x16.splat (i32.const 1))))  ;; 5
        (v128.store offset=16 (local.get $p) (local.get $v))                  ;; 3
        (i32x4.extract_lane 0 (local.get $v))                               ;; 2
        (i16x8.bitmask (i16x8.shl (local.get $v) (i32.const 1)))            ;; 4
        (drop)                                                              ;; free
        (v128.any_true (select (local.get $v) (v128.const i64x2 0 0) (local.get $p)))  ;; 5
        i32.add)))");  // 1 more: 23 in all
    ASSERT_TRUE(mod);
    constexpr std::uint64_t cost = 23;
    // Every budget from nothing to one unit more than needed is tried, so the fuel runs out once
    // at each possible point of the body. A new Store per round gives each run zeroed memory and
    // its own fuel count.
    for (std::uint64_t fuel = 0; fuel <= cost + 1; ++fuel) {
        SCOPED_TRACE("fuel " + std::to_string(fuel));
        Store store(engine);
        ASSERT_TRUE(store.set_fuel(fuel));
        auto inst = Linker(engine).instantiate(store, mod);
        ASSERT_TRUE(inst);
        auto r = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "f")->call(store, 32);
        if (fuel >= cost) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, 0x01010101 + 1);  // lane 0 of zeroed memory plus 1 per byte; any_true of it
            EXPECT_EQ(*store.get_fuel(), fuel - cost);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is_trap(TrapCode::out_of_fuel)) << r.error().message;
            // A run that fails for lack of fuel leaves nothing behind: all the units it was given
            // count as spent.
            EXPECT_EQ(*store.get_fuel(), 0u);
        }
    }
    for (std::uint64_t fuel = 0; fuel <= 3; ++fuel) {
        SCOPED_TRACE("out of bounds with fuel " + std::to_string(fuel));
        Store store(engine);
        ASSERT_TRUE(store.set_fuel(fuel));
        auto inst = Linker(engine).instantiate(store, mod);
        // A 16-byte load at 65521 would end at 65537, one byte past the single 65536-byte page, so
        // this is the smallest address that fails.
        auto r = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "f")->call(store, 65536 - 15);
        ASSERT_FALSE(r);
        // Two units are used by then, one for local.get and one for the load that traps. With 0 or
        // 1 units the fuel runs out before the address is checked, so the other trap is reported.
        if (fuel >= 2) {
            EXPECT_TRUE(r.error().is_trap(TrapCode::memory_out_of_bounds)) << r.error().message;
            EXPECT_EQ(*store.get_fuel(), fuel - 2);
        } else {
            EXPECT_TRUE(r.error().is_trap(TrapCode::out_of_fuel)) << r.error().message;
        }
    }
}

TEST(simd, malformed_and_invalid_simd_bodies_are_told_apart) {
    auto engine = make_engine(false);
    // header, type ()->(), one function, and a body holding the given instruction bytes
    auto module_with_body = [](std::vector<std::uint8_t> body) {
        // After the eight header bytes come a type section of length 4 (one type, 0x60, no
        // parameters, no results) and a function section of length 2 (one function of type 0). The
        // leading 0 of code below means no local declarations.
        std::vector<std::uint8_t> m = {0, 'a', 's', 'm', 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0};
        std::vector<std::uint8_t> code = {0};
        code.insert(code.end(), body.begin(), body.end());
        code.push_back(0x0B);
        // The code section's length covers the function count, the body size byte and the body,
        // hence size + 2. Both lengths are written as one LEB128 byte, so a new case must keep
        // code.size() + 2 below 128.
        m.insert(m.end(), {10, static_cast<std::uint8_t>(code.size() + 2), 1, static_cast<std::uint8_t>(code.size())});
        m.insert(m.end(), code.begin(), code.end());
        return m;
    };
    auto with = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    std::vector<std::uint8_t> zero_const = {0xFD, 0x0C};
    zero_const.resize(18, 0);
    std::vector<std::uint8_t> shuffle_32 = {0xFD, 0x0D, 32};
    shuffle_32.resize(19, 0);
    struct Case { const char* name; std::vector<std::uint8_t> body; ErrorKind kind; const char* message; };
    // Undecodable bytes must be malformed, and decodable code that breaks a typing or index rule
    // must be invalid. 0x9A 0x01 is the LEB128 form of 0x9A. The short constant gets its three
    // bytes plus the closing 0x0B, four of the sixteen it needs. The trailing 0x1A bytes are drops
    // for the value the instruction would have left.
    const Case cases[] = {
        {"a reserved sub-opcode", {0xFD, 0x9A, 0x01}, ErrorKind::malformed, "illegal opcode"},
        {"a constant cut short", {0xFD, 0x0C, 1, 2, 3}, ErrorKind::malformed, "unexpected end"},
        {"a shuffle lane past 31", with({zero_const, zero_const, shuffle_32, {0x1A}}), ErrorKind::invalid, "invalid lane index"},
        {"lane 4 of an i32x4", with({zero_const, {0xFD, 0x1B, 4, 0x1A}}), ErrorKind::invalid, "invalid lane index"},
        {"a v128 where an i32 is due", with({zero_const, {0x45, 0x1A}}), ErrorKind::invalid, "type mismatch"},
        {"an i32 where a v128 is due", {0x41, 0, 0xFD, 0x4D, 0x1A}, ErrorKind::invalid, "type mismatch"},
        {"a load without memory", {0x41, 0, 0xFD, 0x00, 4, 0, 0x1A}, ErrorKind::invalid, "unknown memory 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Module::compile(engine, module_with_body(c.body));
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, c.kind);
        EXPECT_EQ(m.error().message, c.message);
    }
    // The well-formed neighbour of the cases above compiles.
    EXPECT_TRUE(Module::compile(engine, module_with_body(with({zero_const, {0xFD, 0x1B, 3, 0x1A}}))));
}

}  // namespace
}  // namespace wasm
