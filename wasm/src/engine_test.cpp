// The engine's contract beyond what the conformance scripts cover: metering, deadlines, host calls,
// limits, pooling, NaN bits and the features that must stay off.
#include "wasm/engine.h"

#include "internal.h"
#include "wat_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace wasm {
namespace {

// Runs small modules, mostly written as text, through the engine and checks what a host can
// observe: results, traps, remaining fuel, memory and globals. A typical test makes an engine,
// compiles a module for it, puts fuel, a deadline or a limiter on a Store, instantiates through a
// Linker, then looks up and calls an export. Fuel, globals and memory belong to the Store, so
// cases that must not affect each other get their own. EXPECT_TRAP checks kind, code and message
// together, and its ASSERT_FALSE returns from the enclosing function, so it fits only where that
// returns void.
#define EXPECT_TRAP(result, code)                                                         \
    do {                                                                                  \
        auto&& r_ = (result);                                                             \
        ASSERT_FALSE(r_.has_value());                                                     \
        EXPECT_EQ(r_.error().kind, ErrorKind::trap) << r_.error().message;                \
        EXPECT_EQ(r_.error().trap, TrapCode::code) << r_.error().message;                 \
        EXPECT_EQ(r_.error().message, trap_text(TrapCode::code));                         \
    } while (0)

TEST(engine, fuel_is_exact_to_the_instruction) {
    auto engine = make_engine(true);
    // Cost: three metered instructions; block, nop, drop and end are free.
    auto mod = compile(engine, R"((module
      (func (export "f") (result i32)
        (block nop (drop (i32.const 9)))
        (i32.add (i32.const 1) (i32.const 2)))
      (func (export "spin") (loop (br 0)))
      (func (export "cmp") (result i32)
        (block (br_if 0 (i32.eq (i32.const 3) (i32.const 3))))
        (i32.const 1))))");
    // f pays for four instructions: the constants 9, 1 and 2 and the add. left is what get_fuel
    // must report afterwards, after a trap as well as after a result.
    struct Case { const char* name; std::uint64_t fuel; bool ok; std::uint64_t left; };
    const Case cases[] = {
        {"exactly enough leaves nothing", 4, true, 0},
        {"one more is left over", 5, true, 1},
        {"one short traps with 0 left", 3, false, 0},
        {"no fuel traps at the first metered instruction", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case keeps the spending of one case out of the next.
        Store store(engine);
        ASSERT_TRUE(store.set_fuel(c.fuel));
        auto inst = Linker(engine).instantiate(store, mod);
        ASSERT_TRUE(inst);
        auto f = TypedFunc<std::int32_t()>::lookup(*inst, "f");
        ASSERT_TRUE(f);
        auto r = f->call(store);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(*r, 3);
        } else {
            EXPECT_TRAP(r, out_of_fuel);
        }
        EXPECT_EQ(*store.get_fuel(), c.left);
    }
    // Compare-and-branch pairs cost two units, like the two instructions they are: 5 in all here.
    for (const auto& c : {Case{"enough for the branch", 5, true, 0}, Case{"one short", 4, false, 0}}) {
        // The five units of cmp are two constants, the eq, the br_if and the final constant. With
        // 4, the branch is still paid for and the final constant is not.
        SCOPED_TRACE(c.name);
        Store store(engine);
        ASSERT_TRUE(store.set_fuel(c.fuel));
        auto inst = Linker(engine).instantiate(store, mod);
        auto r = TypedFunc<std::int32_t()>::lookup(*inst, "cmp")->call(store);
        if (c.ok) EXPECT_TRUE(r);
        else EXPECT_TRAP(r, out_of_fuel);
        EXPECT_EQ(*store.get_fuel(), c.left);
    }
    // A loop that burns everything leaves exactly 0 and reports the trap.
    Store store(engine);
    ASSERT_TRUE(store.set_fuel(1'000'003));
    auto inst = Linker(engine).instantiate(store, mod);
    auto spin = TypedFunc<void()>::lookup(*inst, "spin");
    // The loop has no exit, so running out of fuel is what ends this call.
    EXPECT_TRAP(spin->call(store), out_of_fuel);
    EXPECT_EQ(*store.get_fuel(), 0u);
}

// The interpreter runs common sequences as one record; each must still cost one unit per
// instruction it stands for, and a trap inside one must come before the fuel for the rest is taken.
TEST(engine, fused_sequences_charge_like_the_instructions_they_replace) {
    auto engine = make_engine(true);
    auto mod = compile(engine, R"((module
      (memory 1)
      (func (export "f") (param $p i32) (result i32) (local $a i32) (local $b i32)
        (block $out
          local.get $p  i32.const 1  i32.sub            ;; 3
          i32.load  local.set $a                        ;; 2: a load that can trap, then a set
          local.get $a  i32.const 3  i32.add  local.tee $b              ;; 4: b = 3
          i32.const 1  i32.shr_u  i32.const 1  i32.and                  ;; 4: (3 >> 1) & 1 = 1
          local.get $b  i32.const 0  i32.xor  i32.add  local.set $a     ;; 5: a = 1 + (3 ^ 0) = 4
          local.get $a  local.tee $b  drop                              ;; 2
          i32.const 0  local.tee $a  br_if $out                         ;; 3: not taken, a = 0
          local.get $b  br_if $out                                      ;; 2: taken
          unreachable)
        (i32.add (local.get $a) (local.get $b)))  ;; 3 more: 28 in all
      (func (export "g") (param $p i32) (result i32) (local $a i32)
        (block $b1
          (block $b0
            local.get $p  i32.load8_u  local.set $a                     ;; 3: a = 0
            local.get $p  i32.const 6  i32.and  local.set $a            ;; 4: a = 3 & 6 = 2
            i32.const 10  local.get $a  i32.add  local.set $a           ;; 4: a = 12
            i32.const 1  local.get $a  i32.add  drop                    ;; 3
            local.get $a  br_table $b0 $b1)                             ;; 2: to $b1
          unreachable)
        local.get $a)  ;; 1 more: 17 in all
      (func (export "h") (param $p i32) (result i32) (local $a i32)
        i32.const 5  local.set $a                                       ;; 2
        local.get $a  local.get $p  i32.add  local.set $a               ;; 4: a = 8
        local.get $a  i32.const 9  i32.lt_u                             ;; 3: 1
        local.get $a  i32.const 8  i32.eq                               ;; 3: 1
        local.get $a  i32.const 8  i32.ne  if  unreachable  end         ;; 4: skipped
        local.get $a  i32.const 8  i32.ge_u  if  i32.const 1  local.set $a  end  ;; 6: taken
        i32.add)))");  // 1 more: 23 in all
    // f(1) loads a 0 from address 0 and ends with a = 0 and b = 4, so 4. g(3) ends with a = 12,
    // which is past the branch table and takes its default. h(3) adds the 1 from 8 < 9 to the 1
    // from 8 == 8, so 2.
    struct Case { const char* name; std::int32_t arg; std::uint64_t cost; std::int32_t result; };
    for (const auto& c : {Case{"f", 1, 28, 4}, Case{"g", 3, 17, 12}, Case{"h", 3, 23, 2}}) {
        // Trying each budget makes the fuel end at each instruction in turn, including those in
        // the middle of a fused sequence. The last two budgets are the exact cost and one unit
        // more.
        for (std::uint64_t fuel = 0; fuel <= c.cost + 1; ++fuel) {
            SCOPED_TRACE(std::string(c.name) + " with fuel " + std::to_string(fuel));
            Store store(engine);
            ASSERT_TRUE(store.set_fuel(fuel));
            auto inst = Linker(engine).instantiate(store, mod);
            ASSERT_TRUE(inst);
            auto r = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, c.name)->call(store, c.arg);
            if (fuel >= c.cost) {
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(*r, c.result);
                EXPECT_EQ(*store.get_fuel(), fuel - c.cost);
            } else {
                EXPECT_TRAP(r, out_of_fuel);
                // A fused sequence that cannot be paid in full must not leave its unspent part
                // behind: the instructions that fit are still charged, down to 0.
                EXPECT_EQ(*store.get_fuel(), 0u);
            }
        }
    }
    for (std::uint64_t fuel = 0; fuel <= 6; ++fuel) {
        SCOPED_TRACE(fuel);
        // Out of bounds: the load (the fourth instruction) traps once it has its unit, whatever
        // fuel the set after it would have needed.
        Store oob(engine);
        ASSERT_TRUE(oob.set_fuel(fuel));
        auto inst2 = Linker(engine).instantiate(oob, mod);
        // The function subtracts 1, so the four-byte load covers 65533 to 65536, and the last of
        // these is one past the single page.
        auto r2 = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst2, "f")->call(oob, 65534);
        // get, const, sub and load take 4 units. With exactly 4, the set that follows has nothing
        // to pay with, yet the memory trap must win because the load comes first.
        if (fuel >= 4) {
            EXPECT_TRAP(r2, memory_out_of_bounds);
            EXPECT_EQ(*oob.get_fuel(), fuel - 4);
        } else {
            EXPECT_TRAP(r2, out_of_fuel);
            EXPECT_EQ(*oob.get_fuel(), 0u);
        }
    }
}

// Fuel may be taken a straight-line run at a time, but what a guest can observe must be what one unit
// per instruction gives: for every budget, the same instructions have run when the fuel ends, the
// host sees the same fuel, a trap inside a run leaves the fuel of the instructions before it.
// Each mark adds one to $n with its fourth instruction; the comments give the units along the path
// taken and, in brackets, where each mark's last instruction falls.
TEST(engine, every_fuel_budget_stops_where_one_unit_per_instruction_stops) {
    auto engine = make_engine(true);
    auto mod = compile(engine, R"((module
      (import "env" "peek" (func $peek))
      (memory 1)
      (type $v (func))
      (table 1 funcref)
      (elem (i32.const 0) $inc)
      (global $n (export "n") (mut i32) (i32.const 0))
      (func $inc  global.get $n  i32.const 1  i32.add  global.set $n)
      (func $twice (param $k i32) (result i32)
        call $inc
        local.get $k  local.get $k  i32.add)
      (func (export "run") (param $p i32) (result i32) (local $i i32) (local $x i32)
        global.get $n  i32.const 1  i32.add  global.set $n                 ;; 4 [4]
        local.get $p  i32.const 3  i32.add  local.set $x                   ;; 4: x = 4
        (local.set $x (call $twice (local.get $x)))                         ;; 11 [15]: x = 8
        i32.const 3  local.set $i                                           ;; 2
        (loop $l
          global.get $n  i32.const 1  i32.add  global.set $n
          local.get $i  i32.const 1  i32.sub  local.tee $i
          br_if $l)                                                         ;; 27 [25 34 43]
        local.get $i  if  unreachable  else
          global.get $n  i32.const 1  i32.add  global.set $n  end          ;; 6 [54]
        local.get $x  if
          global.get $n  i32.const 1  i32.add  global.set $n
        else  unreachable  end                                              ;; 6 [60]
        (block $b2 (block $b1 (block $b0
            local.get $i  br_table $b0 $b1 $b2)
          global.get $n  i32.const 1  i32.add  global.set $n
          br $b2)
        unreachable)                                                        ;; 7 [66]
        i32.const 1  memory.grow  drop                                      ;; 2
        call $peek                                                          ;; 1: the host sees fuel - 70
        global.get $n  i32.const 1  i32.add  global.set $n                 ;; 4 [74]
        i32.const 0  call_indirect (type $v)                                ;; 6 [80]
        local.get $x)                                                       ;; 1: 81 in all
      (func (export "oob") (param $p i32) (result i32) (local $x i32)
        global.get $n  i32.const 1  i32.add  global.set $n                 ;; 4 [4]
        local.get $p  i32.const 1  i32.add  i32.load                        ;; 4: traps at the 8th
        local.set $x
        global.get $n  i32.const 1  i32.add  global.set $n
        local.get $x)
      (func (export "div") (param $p i32) (result i32)
        global.get $n  i32.const 1  i32.add  global.set $n                 ;; 4 [4]
        i32.const 7  local.get $p  i32.div_u                                ;; 3: traps at the 7th
        global.get $n  i32.const 1  i32.add  global.set $n)))");
    ASSERT_TRUE(mod);
    struct Case {
        const char* name;
        std::int32_t arg;
        std::uint64_t cost;               // units to the end, or to the trap
        std::vector<std::uint64_t> marks;  // where each mark's last unit falls
        std::optional<TrapCode> trap;      // what ends the call once the fuel covers `cost`
        std::int32_t result;
    };
    // run(1) sets x to 1 + 3 = 4, doubles it in $twice and returns 8. oob adds 1 to 65535, and
    // address 65536 is the first past the page. div divides 7 by 0.
    const Case cases[] = {
        {"run", 1, 81, {4, 15, 25, 34, 43, 54, 60, 66, 74, 80}, std::nullopt, 8},
        {"oob", 65535, 8, {4}, TrapCode::memory_out_of_bounds, 0},
        {"div", 0, 7, {4}, TrapCode::integer_divide_by_zero, 0},
    };
    // Units spent by the time peek runs, its own call included.
    constexpr std::uint64_t peek_at = 70;
    for (const auto& c : cases) {
        // Beyond the cost too: a budget that covers the whole run a trap sits in pays for it up front.
        for (std::uint64_t fuel = 0; fuel <= c.cost + 16; ++fuel) {
            SCOPED_TRACE(std::string(c.name) + " with fuel " + std::to_string(fuel));
            std::vector<std::uint64_t> peeked;
            Linker linker(engine);
            // Defined anew for each budget, so that the handler fills the peeked of this round. It
            // records the fuel a host function sees in the middle of a run.
            ASSERT_TRUE(linker.define_func("env", "peek", FuncType{}, [&](Caller& caller, auto, auto) -> Result<void> {
                peeked.push_back(*caller.store().get_fuel());
                return {};
            }));
            Store store(engine);
            ASSERT_TRUE(store.set_fuel(fuel));
            auto inst = linker.instantiate(store, mod);
            ASSERT_TRUE(inst);
            auto r = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, c.name)->call(store, c.arg);
            if (fuel < c.cost) {
                EXPECT_TRAP(r, out_of_fuel);
                EXPECT_EQ(*store.get_fuel(), 0u);
            } else if (c.trap) {
                ASSERT_FALSE(r);
                // Instructions after the trap must cost nothing. oob with 20 units traps at the
                // 8th and must leave 12, even where the run holding the trap was paid for up
                // front.
                EXPECT_EQ(r.error().trap, *c.trap);
                EXPECT_EQ(*store.get_fuel(), fuel - c.cost);
            } else {
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(*r, c.result);
                EXPECT_EQ(*store.get_fuel(), fuel - c.cost);
            }
            // With 30 units, the marks of run at 4, 15 and 25 are done, so $n must be 3. $n is
            // read after traps as well, which shows exactly how far the guest got.
            const auto done = std::count_if(c.marks.begin(), c.marks.end(), [&](auto m) { return m <= fuel; });
            EXPECT_EQ(store.global_value(*inst->get_export("n")).as_i32(), done);
            if (std::string(c.name) == "run") {
                // With 75 units the host must see 5. Below 70 the call to peek is not paid for, so
                // the host function must not have run at all.
                if (fuel >= peek_at) EXPECT_EQ(peeked, std::vector<std::uint64_t>{fuel - peek_at});
                else EXPECT_TRUE(peeked.empty());
            }
        }
    }
}

// CoreMark stopped by its fuel at budgets spread over its whole run: taking fuel a run at a time must
// leave memory, globals and fuel exactly as taking it one record at a time does, wherever it stops.
TEST(engine, coremark_stops_in_the_same_state_whichever_way_fuel_is_taken) {
    std::ifstream in(COREMARK_WASM, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that cannot be opened gives no bytes, and the test is then skipped rather than
    // failed.
    if (bytes.empty()) GTEST_SKIP() << "no " << COREMARK_WASM;
    auto engine = make_engine(true);
    auto mod = Module::compile(engine, bytes);
    ASSERT_TRUE(mod) << mod.error().message;
    // The state left behind by one run. The defaulted comparison covers each member, so one
    // differing byte of memory makes two outcomes unequal.
    struct Outcome {
        bool ok = false;
        TrapCode trap{};
        std::uint64_t fuel = 0;
        std::vector<std::uint8_t> memory;
        // The last time handed to the guest. It grows by 11000 per call, so it also shows how many
        // clock calls were made.
        std::int64_t clock = 0;
        bool operator==(const Outcome&) const = default;
    };
    // A clock of 11 s steps keeps the run short (20 iterations).
    auto run = [&](std::uint64_t fuel, bool per_record) {
        // This switch outlives the lambda, so it is set before the guest runs and cleared once the
        // call is over. Left on, it would carry over into later runs and tests.
        fuel_per_record_everywhere = per_record;
        Outcome o;
        Linker linker(engine);
        // EXPECT is needed here because ASSERT returns without a value, and this lambda has to
        // return an Outcome.
        EXPECT_TRUE(linker.define_func("env", "clock_ms", FuncType{{}, {ValType::i64}},
                                       [&](Caller&, auto, std::span<Value> out) -> Result<void> {
                                           o.clock += 11000;
                                           out[0] = Value::i64(o.clock);
                                           return {};
                                       }));
        Store store(engine);
        EXPECT_TRUE(store.set_fuel(fuel));
        auto inst = linker.instantiate(store, *mod);
        EXPECT_TRUE(inst);
        auto r = TypedFunc<float()>::lookup(*inst, "run")->call(store);
        fuel_per_record_everywhere = false;
        o.ok = r.has_value();
        if (!r) o.trap = r.error().trap;
        o.fuel = *store.get_fuel();
        auto mem = inst->memory("memory");
        // The buffer gets the memory's present size before the read, so the comparison covers the
        // whole memory, including pages the guest grew.
        o.memory.resize(mem->size_bytes());
        EXPECT_TRUE(mem->read(0, o.memory));
        return o;
    };
    // The budget is 2^63 - 1, so large that the run ends by itself. What is missing from it
    // afterwards is the run's exact cost, which the budgets below are built from.
    const Outcome full = run(~0ull >> 1, false);
    ASSERT_TRUE(full.ok);
    const std::uint64_t total = (~0ull >> 1) - full.fuel;
    // Checks the two ways against each other on a complete run first, before the runs that stop
    // early.
    EXPECT_EQ(run(~0ull >> 1, true), full);
    // Budgets from the first instructions to the last, a prime stride apart so they fall at all sorts
    // of places inside runs; and the exact total and one short of it.
    std::vector<std::uint64_t> budgets{0, 1, 2, 3, total - 1, total, total + 1};
    // The stride is larger than total / 23, so this adds at most 23 budgets however long the run
    // is.
    for (std::uint64_t b = 7; b < total; b += total / 23 + 7919) budgets.push_back(b);
    for (const auto b : budgets) {
        SCOPED_TRACE("fuel " + std::to_string(b) + " of " + std::to_string(total));
        const Outcome per_run = run(b, false), per_record = run(b, true);
        // The exact total must be enough and one unit less must not be, in line with the budgets
        // total and total - 1 above.
        EXPECT_EQ(per_run.ok, b >= total);
        if (!per_run.ok) {
            EXPECT_EQ(per_run.trap, TrapCode::out_of_fuel);
        }
        // Comparing inside EXPECT_TRUE keeps the memory contents out of the failure message, which
        // prints the small members instead. If those agree, the difference is in memory.
        EXPECT_TRUE(per_run == per_record) << "trap " << static_cast<int>(per_run.trap) << " / "
                                           << static_cast<int>(per_record.trap) << ", fuel " << per_run.fuel
                                           << " / " << per_record.fuel << ", clock " << per_run.clock << " / "
                                           << per_record.clock;
    }
}

// A branch moves nothing when its values already sit at the target's height; heights count slots, and
// a v128 below the block takes two, so these branches (one value over one extra i32) must move.
TEST(engine, branches_over_a_v128_move_their_values_by_slots) {
    auto engine = make_engine();
    auto mod = compile(engine, R"((module
      (func (export "br") (result i32) (local $r i32)
        v128.const i32x4 7 8 9 10
        (block (result i32) i32.const 1  i32.const 42  br 0)
        local.set $r
        i32x4.extract_lane 0
        local.get $r
        i32.add)
      (func (export "br_if") (param $c i32) (result i32) (local $r i32)
        v128.const i32x4 7 8 9 10
        (block (result i32) i32.const 1  i32.const 42  local.get $c  br_if 0  drop)
        local.set $r
        i32x4.extract_lane 0
        local.get $r
        i32.add)))");
    ASSERT_TRUE(mod);
    Store store(engine);
    auto inst = Linker(engine).instantiate(store, mod);
    ASSERT_TRUE(inst);
    auto br = TypedFunc<std::int32_t()>::lookup(*inst, "br")->call(store);
    ASSERT_TRUE(br) << br.error().message;
    // Lane 0 holds 7 and the branch carries 42, so 49. Had the 1 beneath it been taken as the
    // block's result, the sum would be 8.
    EXPECT_EQ(*br, 49);
    struct Case { std::int32_t c, result; };
    // The 8 in the second case is lane 0, 7, plus the kept 1, so both ways out of the same br_if
    // are checked.
    for (const auto& c : {Case{1, 49}, Case{0, 8}}) {  // not taken: drop 42, keep 1
        SCOPED_TRACE(c.c);
        auto r = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "br_if")->call(store, c.c);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.result);
    }
}

TEST(engine, fuel_set_inside_a_host_call_takes_effect_at_once) {
    auto engine = make_engine(true);
    auto mod = compile(engine, R"((module
      (import "env" "refuel" (func $refuel))
      (global $g (export "g") (mut i32) (i32.const 0))
      (func (export "run")
        call $refuel
        (global.set $g (i32.const 7)))))");
    // g is the global's value after the call and tells whether the set ran. It starts at 0, so 0
    // means the guest stopped before it.
    struct Case { const char* name; std::uint64_t refuel; bool ok; std::int32_t g; };
    const Case cases[] = {
        {"two units pay for the const and the set", 2, true, 7},
        {"one unit stops before the set", 1, false, 0},
        {"zero stops at the next instruction", 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linker linker(engine);
        // The handler sets a new amount in place of the 999,999 units left, so the guest must go
        // on with c.refuel alone. An interpreter that went on with the amount from before the call
        // would let the two short cases succeed.
        ASSERT_TRUE(linker.define_func("env", "refuel", FuncType{}, [&](Caller& caller, auto, auto) -> Result<void> {
            EXPECT_EQ(*caller.store().get_fuel(), 1'000'000u - 1);  // the call itself cost one
            return caller.store().set_fuel(c.refuel);
        }));
        Store store(engine);
        ASSERT_TRUE(store.set_fuel(1'000'000));
        auto inst = linker.instantiate(store, mod);
        ASSERT_TRUE(inst);
        auto r = TypedFunc<void()>::lookup(*inst, "run")->call(store);
        if (c.ok) EXPECT_TRUE(r);
        else EXPECT_TRAP(r, out_of_fuel);
        EXPECT_EQ(store.global_value(*inst->get_export("g")).as_i32(), c.g);
    }
}

// Runs `call` while another thread advances the engine's epoch every millisecond or so.
template <typename F> auto call_while_ticking(Engine& engine, F&& call) {
    // Atomic because the ticker reads it while the calling thread writes it. The ticker is joined
    // before the return, since it refers to this local and to the engine.
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            engine.increment_epoch();
        }
    });
    auto r = call();
    stop = true;
    ticker.join();
    return r;
}

TEST(engine, epoch_deadline_reached_from_another_thread_interrupts) {
    auto engine = make_engine(false, true);
    auto mod = compile(engine, R"((module (func (export "spin") (loop (br 0)))))");
    Store store(engine);
    // The argument is a distance from the current epoch, not an epoch itself.
    store.set_epoch_deadline(3);
    auto inst = Linker(engine).instantiate(store, mod);
    // The loop has no exit and the store is given no fuel, so the ticks from the other thread are
    // what ends the call.
    auto r = call_while_ticking(*engine, [&] { return TypedFunc<void()>::lookup(*inst, "spin")->call(store); });
    EXPECT_TRAP(r, interrupt);
    EXPECT_GE(engine->current_epoch(), 3u);
    // Several ticks in one add reach a deadline exactly as the same ticks one by one would.
    const std::uint64_t before = engine->current_epoch();
    // The deadline is now before + 4. Adding 3 stays one short of it, and the single tick after
    // that reaches it, so the next call is interrupted although no thread is ticking any more.
    store.set_epoch_deadline(4);
    engine->increment_epoch(3);
    EXPECT_EQ(engine->current_epoch(), before + 3);
    engine->increment_epoch(1);
    EXPECT_TRAP(TypedFunc<void()>::lookup(*inst, "spin")->call(store), interrupt);
    // Saturating: a huge delta never wraps into the past.
    store.set_epoch_deadline(~0ull);
    // The epoch is above 0 by now, so a plain sum would wrap: with an epoch of 7, adding the
    // largest delta would give 6. The deadline has to stay at the maximum instead.
    EXPECT_EQ(store.epoch_deadline(), ~0ull);
}

// The callback is asked at every deadline the epoch reaches, in a loop and on calls alike, and the guest
// goes on for as long as it answers with a new delta.
TEST(engine, epoch_deadline_callback_extends_the_run_until_it_answers_none) {
    auto engine = make_engine(false, true);
    auto mod = compile(engine, R"((module
        (global $n (export "n") (mut i32) (i32.const 0))
        (func $bump (global.set $n (i32.add (global.get $n) (i32.const 1))))
        (func (export "spin") (loop (call $bump) (br 0)))))");
    Store store(engine);
    auto inst = Linker(engine).instantiate(store, mod);
    int asked = 0;
    // Holds the deadline in force at each question, which is an absolute epoch and not a delta.
    std::vector<std::uint64_t> deltas_seen;
    store.set_epoch_deadline_callback([&](Store& s) -> std::optional<std::uint64_t> {
        EXPECT_EQ(&s, &store);
        deltas_seen.push_back(s.epoch_deadline());
        // The answers are 0, 2, 2 and then none, and the fourth question is the one that ends the
        // guest.
        if (++asked == 4) return std::nullopt;
        return asked == 1 ? 0 : 2;  // 0 counts as 1
    });
    store.set_epoch_deadline(1);
    // The guest loops for ever, so this returns only once the callback has answered none. The
    // other thread supplies the ticks that reach each new deadline.
    auto r = call_while_ticking(*engine, [&] { return TypedFunc<void()>::lookup(*inst, "spin")->call(store); });
    EXPECT_TRAP(r, interrupt);
    EXPECT_EQ(asked, 4);
    ASSERT_EQ(deltas_seen.size(), 4u);
    // Each answer has to move the deadline forward, including the first, 0. Without counting as 1,
    // it could leave the second deadline equal to the first.
    EXPECT_LT(deltas_seen[0], deltas_seen[1]);
    EXPECT_LT(deltas_seen[1], deltas_seen[2]);
    // The guest must have done some work between the deadlines, not just been asked.
    EXPECT_GT(store.global_value(*inst->get_export("n")).as_i32(), 0);

    // Removed, the deadline interrupts at once again.
    store.set_epoch_deadline_callback({});
    // A distance of 0 puts the deadline at the current epoch, which counts as reached, so this
    // call ends without a ticker. The count staying at 4 shows that the callback is no longer
    // asked.
    store.set_epoch_deadline(0);
    EXPECT_TRAP(TypedFunc<void()>::lookup(*inst, "spin")->call(store), interrupt);
    EXPECT_EQ(asked, 4);
}

TEST(engine, host_error_passes_unchanged_through_nested_frames) {
    auto engine = make_engine(true);
    auto mod = compile(engine, R"((module
      (import "env" "outer" (func $outer))
      (import "env" "inner" (func $inner (param i32)))
      (func (export "start") (call $outer))
      (func (export "callback") (param i32) (call $inner (local.get 0)))
      (func (export "ok") (result i32) (i32.const 5))))");
    // A type known to this test alone, so getting it back shows that the engine carries the host's
    // data without having to know it.
    struct Payload { int code; };
    Linker linker(engine);
    int inner_calls = 0;
    // start calls outer, outer calls back into the guest's callback, and callback calls inner. The
    // error made in inner therefore crosses two guest frames and one host frame on its way out.
    ASSERT_TRUE(linker.define_func("env", "outer", FuncType{}, [](Caller& caller, auto, auto) -> Result<void> {
        auto cb = caller.func("callback");
        if (!cb) return std::unexpected(cb.error());
        const Value arg[] = {Value::i32(41)};
        return cb->call(caller.store(), arg, {});  // its error goes back as it came
    }));
    ASSERT_TRUE(linker.define_func("env", "inner", FuncType{{ValType::i32}, {}},
                                   [&](Caller&, std::span<const Value> args, auto) -> Result<void> {
                                       ++inner_calls;
                                       // The guest passes on the 41 given by outer, so the payload
                                       // must come out as 42. That ties the error to this very
                                       // call.
                                       return std::unexpected(Error::from_host("boom", Payload{args[0].as_i32() + 1}));
                                   }));
    Store store(engine);
    ASSERT_TRUE(store.set_fuel(100));
    auto inst = linker.instantiate(store, mod);
    ASSERT_TRUE(inst);
    auto r = TypedFunc<void()>::lookup(*inst, "start")->call(store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::host);
    EXPECT_EQ(r.error().message, "boom");
    // The pointer form of any_cast gives null for another type, so a wrong payload stops the test
    // here instead of throwing on the next line.
    ASSERT_NE(std::any_cast<Payload>(&r.error().payload), nullptr);
    EXPECT_EQ(std::any_cast<Payload>(r.error().payload).code, 42);
    EXPECT_EQ(inner_calls, 1);
    // Every guest frame was unwound: the store keeps working and its fuel is still readable.
    EXPECT_EQ(*store.get_fuel(), 100u - 3);  // call, local.get, call
    // A second call on the same store works only if the failed one left no frames or pending error
    // behind.
    EXPECT_EQ(*TypedFunc<std::int32_t()>::lookup(*inst, "ok")->call(store), 5);
}

TEST(engine, unbounded_reentry_traps_instead_of_overflowing) {
    auto engine = make_engine();
    auto mod = compile(engine, R"((module
      (import "env" "again" (func $again))
      (func (export "go") (call $again))))");
    Linker linker(engine);
    ASSERT_TRUE(linker.define_func("env", "again", FuncType{}, [](Caller& caller, auto, auto) -> Result<void> {
        // Guest and host call each other without end, so each round goes deeper on the same
        // thread. The engine has to stop this by its own count or limit, and the trap then travels
        // back out through each host call as an ordinary error.
        return caller.func("go")->call(caller.store(), {}, {});
    }));
    Store store(engine);
    auto inst = linker.instantiate(store, mod);
    EXPECT_TRAP(TypedFunc<void()>::lookup(*inst, "go")->call(store), call_stack_exhausted);
}

// Allows memory up to two pages and tables up to four elements. desired is the total size asked
// for, not the increase, so it can be compared with the cap directly, and a request that lands
// exactly on the cap is allowed. hit records memory refusals and is not set by table ones.
class CapLimiter : public ResourceLimiter {
public:
    std::uint64_t max_bytes = 2 * 65536;
    std::uint64_t max_elems = 4;
    bool hit = false;
    bool memory_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        if (desired > max_bytes) { hit = true; return false; }
        return true;
    }
    bool table_growing(std::uint64_t, std::uint64_t desired, std::optional<std::uint64_t>) override {
        return desired <= max_elems;
    }
};

TEST(engine, limiter_refusal_returns_minus_one_and_fails_oversized_instances) {
    auto engine = make_engine();
    auto mod = compile(engine, R"((module
      (memory (export "memory") 1)
      (table $t 1 funcref)
      (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
      (func (export "tgrow") (param i32) (result i32) (table.grow $t (ref.null func) (local.get 0)))
      (func (export "size") (result i32) (memory.size))))");
    // Declared before the stores, so it is destroyed after them. They are given its address and go
    // on asking it for as long as they grow.
    CapLimiter limiter;
    Store store(engine);
    store.set_limiter(&limiter);
    auto inst = Linker(engine).instantiate(store, mod);
    ASSERT_TRUE(inst);
    auto grow = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "grow");
    auto tgrow = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "tgrow");
    auto size = TypedFunc<std::int32_t()>::lookup(*inst, "size");
    // memory.grow returns the old size in pages, here 1, and leaves the memory at 2 pages, which
    // equals the cap.
    EXPECT_EQ(*grow->call(store, 1), 1);    // to the limit: allowed
    EXPECT_FALSE(limiter.hit);
    EXPECT_EQ(*grow->call(store, 1), -1);   // past it: refused, no trap
    EXPECT_TRUE(limiter.hit);
    // The refused growth must leave the size where the allowed one put it.
    EXPECT_EQ(*size->call(store), 2);
    // Growing the table from 1 to 4 elements meets the cap and returns the old size, 1. One more
    // would make 5, so the next call gets -1.
    EXPECT_EQ(*tgrow->call(store, 3), 1);
    EXPECT_EQ(*tgrow->call(store, 1), -1);
    EXPECT_EQ(store.memory_count(), 1u);
    EXPECT_EQ(store.table_count(), 1u);
    EXPECT_EQ(store.instance_count(), 1u);

    auto big = compile(engine, R"((module (memory 3)))");
    Store other(engine);
    other.set_limiter(&limiter);
    // The limiter is asked about initial sizes too. Three pages are 196608 bytes against a cap of
    // 131072, and since no guest is running that could receive a -1, the instantiation itself
    // fails.
    auto refused = Linker(engine).instantiate(other, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::uninstantiable);
    EXPECT_EQ(refused.error().message, "the store's limiter refused the memory's initial size");
}

TEST(engine, pool_exhaustion_is_its_own_kind_and_slots_come_back) {
    PoolConfig pc;
    pc.slots = 2;
    pc.max_memory_bytes = 4 * 65536;
    pc.warm_slots = 1;
    auto engine = make_engine(false, false, pc);
    auto mod = compile(engine, R"((module (memory (export "memory") 1)
      (func (export "poke") (i32.store (i32.const 0) (i32.const 77)))
      (func (export "peek") (result i32) (i32.load (i32.const 0)))))");
    auto pre = *Linker(engine).instantiate_pre(mod);
    // Held by pointer so that each store can be destroyed in the middle of the test, which is what
    // gives its slot back.
    auto a = std::make_unique<Store>(engine);
    auto b = std::make_unique<Store>(engine);
    Store c(engine);
    auto ia = pre->instantiate(*a);
    ASSERT_TRUE(ia);
    ASSERT_TRUE(pre->instantiate(*b));
    // a and b hold the two slots, so c gets none. The failed attempt must leave c usable, because
    // the same store is tried again below.
    auto full = pre->instantiate(c);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::pool_exhausted);
    EXPECT_EQ(full.error().message, "all 2 instance slots are in use");
    ASSERT_TRUE(TypedFunc<void()>::lookup(*ia, "poke")->call(*a));
    a.reset();  // its slot returns, warm, with nothing left in it
    auto again = pre->instantiate(c);
    ASSERT_TRUE(again);
    // The earlier instance wrote 77 to this address. Reading 0 shows that the reused slot passes
    // nothing on to the next instance.
    EXPECT_EQ(*TypedFunc<std::int32_t()>::lookup(*again, "peek")->call(c), 0);
    // Frees the second slot for d. c goes on holding the other one until the test ends.
    b.reset();
    // Memory beyond the pool's limit is refused at growth.
    auto grow = compile(engine, R"((module (memory 1) (func (export "g") (param i32) (result i32) (memory.grow (local.get 0)))))");
    Store d(engine);
    auto id = Linker(engine).instantiate(d, grow);
    ASSERT_TRUE(id);
    // Growing by 3 from 1 page reaches the pool's limit of 4 pages and returns the old size, 1.
    // The next page is refused with -1, with no limiter involved.
    EXPECT_EQ(*TypedFunc<std::int32_t(std::int32_t)>::lookup(*id, "g")->call(d, 3), 1);
    EXPECT_EQ(*TypedFunc<std::int32_t(std::int32_t)>::lookup(*id, "g")->call(d, 1), -1);
}

TEST(engine, a_warm_slot_hands_its_next_instance_zeroed_memory_of_exactly_its_size) {
    // One slot, so every instance below reuses the same reservation. The writer fills the first byte of
    // each page it reaches (after growing by `grow`); the reader, with its own initial size, then sees
    // only zeros, traps past its size, and finds zeros again in the pages it grows into.
    struct Case { const char* name; std::uint64_t keep_resident; int writer_pages, grow, reader_pages; };
    // keep_resident is in bytes, the other numbers in pages. In the second case the writer ends
    // with 4 pages while just one may be kept, so clearing the kept part alone would not be
    // enough.
    const Case cases[] = {
        {"same size, all kept in place", 1 << 20, 2, 0, 2},
        {"grown past what is kept: the rest is dropped", 65536, 1, 3, 1},
        {"reader larger than the writer", 1 << 20, 1, 0, 3},
        {"reader smaller than what stayed accessible", 1 << 20, 3, 1, 1},
        {"nothing kept", 0, 2, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolConfig pc;
        pc.slots = 1;
        pc.warm_slots = 1;
        // Eight pages leave room for the largest case: a reader of 3 pages that grows by 4.
        pc.max_memory_bytes = 8 * 65536;
        pc.keep_resident_bytes = c.keep_resident;
        auto engine = make_engine(false, false, pc);
        auto module_text = [](int pages) {
            // fill writes one byte per 65536 and sum reads one per 4096. The second divides the
            // first, so sum meets each byte that fill wrote and also looks at 15 other places in
            // each page.
            return "(module (memory (export \"memory\") " + std::to_string(pages) + R"()
              (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0)))
              (func (export "fill") (local $a i32)
                (block (loop
                  (br_if 1 (i32.ge_u (local.get $a) (i32.mul (memory.size) (i32.const 65536))))
                  (i32.store8 (local.get $a) (i32.const 0xAB))
                  (local.set $a (i32.add (local.get $a) (i32.const 65536)))
                  (br 0))))
              (func (export "sum") (result i32) (local $a i32) (local $s i32)
                (block (loop
                  (br_if 1 (i32.ge_u (local.get $a) (i32.mul (memory.size) (i32.const 65536))))
                  (local.set $s (i32.add (local.get $s) (i32.load8_u (local.get $a))))
                  (local.set $a (i32.add (local.get $a) (i32.const 4096)))
                  (br 0)))
                (local.get $s))
              (func (export "peek") (param i32) (result i32) (i32.load8_u (local.get 0)))))";
        };
        {
            // The inner block ends this store before the reader is made. With a single slot, the
            // reader could not be instantiated otherwise.
            Store store(engine);
            auto inst = Linker(engine).instantiate(store, compile(engine, module_text(c.writer_pages)));
            ASSERT_TRUE(inst);
            if (c.grow) {
                EXPECT_EQ(*TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "grow")->call(store, c.grow), c.writer_pages);
            }
            ASSERT_TRUE(TypedFunc<void()>::lookup(*inst, "fill")->call(store));
            // Confirms that the writer really left something to clear. With 1 page grown by 3,
            // four bytes of 0xAB add up to 684.
            EXPECT_EQ(*TypedFunc<std::int32_t()>::lookup(*inst, "sum")->call(store), 0xAB * (c.writer_pages + c.grow));
        }
        Store store(engine);
        auto inst = Linker(engine).instantiate(store, compile(engine, module_text(c.reader_pages)));
        ASSERT_TRUE(inst);
        // The size must come from the reader's own module, not from what the writer had grown the
        // slot to.
        EXPECT_EQ(inst->memory("memory")->size_bytes(), static_cast<std::uint64_t>(c.reader_pages) * 65536);
        auto sum = TypedFunc<std::int32_t()>::lookup(*inst, "sum");
        EXPECT_EQ(*sum->call(store), 0);
        auto peek = TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "peek");
        // The first byte past the reader's size. Where the writer had 4 pages and the reader has
        // 1, address 65536 was in use a moment ago and must trap all the same.
        EXPECT_TRAP(peek->call(store, c.reader_pages * 65536), memory_out_of_bounds);
        // Goes past the writer's final size in each case, so the new pages include ones the writer
        // filled as well as ones it did not reach.
        EXPECT_EQ(*TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "grow")->call(store, 4), c.reader_pages);
        EXPECT_EQ(*sum->call(store), 0);
        // The last byte of the grown memory, which shows that the whole of the new size can be
        // reached.
        EXPECT_EQ(*peek->call(store, (c.reader_pages + 4) * 65536 - 1), 0);
    }
}

TEST(engine, a_four_gib_pool_of_1024_slots_builds_and_serves) {
    PoolConfig pc;
    pc.slots = 1024;
    // 1024 slots of 4 GiB come to 4 TiB, so the pool can be built only if this is reserved address
    // space and not memory in use.
    pc.max_memory_bytes = 4ull << 30;
    auto engine = make_engine(true, true, pc);
    auto mod = compile(engine, R"((module (memory (export "memory") 1)))");
    auto pre = *Linker(engine).instantiate_pre(mod);
    std::vector<std::unique_ptr<Store>> stores;
    // These eight stores stay alive during the threaded part, so slots are taken and released
    // while others remain occupied.
    for (int i = 0; i < 8; ++i) {
        stores.push_back(std::make_unique<Store>(engine));
        ASSERT_TRUE(pre->instantiate(*stores.back()));
    }
    // Slots taken and released from several threads at once.
    std::vector<std::thread> threads;
    // Atomic because the four threads add to it at the same time.
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // The store ends with each round and returns its slot, so the threads hold at most
                // four at once, next to the eight held above.
                Store s(engine);
                auto inst = pre->instantiate(s);
                // Writing through the host's view of memory shows that the slot really is usable,
                // not merely handed out. Failures are counted by their absence, as 4 threads times
                // 50 rounds must give 200.
                if (inst && inst->memory("memory")->write(100, std::vector<std::uint8_t>{1, 2, 3})) ++ok;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 200);
}

TEST(engine, float_results_carry_canonical_nan_bits) {
    auto engine = make_engine();
    // Each function returns its float result reinterpreted as an integer, so that the host
    // compares exact bits. Comparing floats would not do, since a NaN is unequal to itself.
    auto mod = compile(engine, R"((module
      (func (export "add32") (param f32 f32) (result i32) (i32.reinterpret_f32 (f32.add (local.get 0) (local.get 1))))
      (func (export "sqrt64") (param f64) (result i64) (i64.reinterpret_f64 (f64.sqrt (local.get 0))))
      (func (export "min32") (param f32 f32) (result i32) (i32.reinterpret_f32 (f32.min (local.get 0) (local.get 1))))
      (func (export "demote") (param f64) (result i32) (i32.reinterpret_f32 (f32.demote_f64 (local.get 0))))
      (func (export "promote") (param f32) (result i64) (i64.reinterpret_f64 (f64.promote_f32 (local.get 0))))
      (func (export "neg32") (param f32) (result i32) (i32.reinterpret_f32 (f32.neg (local.get 0))))))");
    Store store(engine);
    auto inst = Linker(engine).instantiate(store, mod);
    ASSERT_TRUE(inst);
    const float payload_nan = std::bit_cast<float>(0xFFA00001u);  // negative, signalling, with payload
    const double payload_nan64 = std::bit_cast<double>(0xFFF4000000000001ull);
    auto call32 = [&](const char* name, std::span<const Value> args) {
        Value out[1];
        EXPECT_TRUE(inst->func(name)->call(store, args, out));
        // An i32 result takes the low 32 bits of the value, and the cast drops the rest.
        return static_cast<std::uint32_t>(out[0].bits);
    };
    auto call64 = [&](const char* name, std::span<const Value> args) {
        Value out[1];
        EXPECT_TRUE(inst->func(name)->call(store, args, out));
        return out[0].bits;
    };
    // A NaN with a sign and a payload goes in, and the positive quiet NaN with an empty payload
    // has to come out.
    const Value nan_one[] = {Value::f32(payload_nan), Value::f32(1.0f)};
    EXPECT_EQ(call32("add32", nan_one), 0x7FC00000u);
    EXPECT_EQ(call32("min32", nan_one), 0x7FC00000u);
    const Value minus_one[] = {Value::f64(-1.0)};
    // Here the NaN is made by the operation itself. x86 processors give it a set sign bit, so the
    // engine has to replace it to get these bits.
    EXPECT_EQ(call64("sqrt64", minus_one), 0x7FF8000000000000ull);
    const Value nan64[] = {Value::f64(payload_nan64)};
    EXPECT_EQ(call32("demote", nan64), 0x7FC00000u);
    const Value nan32[] = {Value::f32(payload_nan)};
    EXPECT_EQ(call64("promote", nan32), 0x7FF8000000000000ull);
    // Sign operations are bit operations and keep the payload.
    EXPECT_EQ(call32("neg32", nan32), 0x7FA00001u);
}

TEST(engine, disabled_features_are_rejected_at_compile_time) {
    auto engine = make_engine();
    // header, type ()->(), one function, and a body holding the given instruction bytes
    auto module_with_body = [](std::vector<std::uint8_t> body) {
        // Section sizes here are single bytes: the type section has 4 bytes, the function section
        // 2. The result is complete apart from the code section added below.
        std::vector<std::uint8_t> m = {0, 'a', 's', 'm', 1, 0, 0, 0, 1, 4, 1, 0x60, 0, 0, 3, 2, 1, 0};
        std::vector<std::uint8_t> code = {0};  // no locals
        code.insert(code.end(), body.begin(), body.end());
        code.push_back(0x0B);
        // The two extra bytes are the body count and the body size. For return_call, code is 00 12
        // 00 0B, so 10, 6, 1, 4 is added. The sizes stay below 128, so each fits in one LEB128
        // byte.
        m.insert(m.end(), {10, static_cast<std::uint8_t>(code.size() + 2), 1, static_cast<std::uint8_t>(code.size())});
        m.insert(m.end(), code.begin(), code.end());
        return m;
    };
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* message; };
    // The first four cases are refused because of an instruction in a body. The last has no code
    // at all: its memory section holds flag 3, which the decoder's limits refuses.
    const Case cases[] = {
        {"relaxed SIMD (i8x16.relaxed_swizzle)", module_with_body({0xFD, 0x80, 0x02}), "relaxed SIMD is not enabled in this engine"},
        {"relaxed SIMD (f32x4.relaxed_madd)", module_with_body({0xFD, 0x85, 0x02}), "relaxed SIMD is not enabled in this engine"},
        {"threads (atomic.fence)", module_with_body({0xFE, 0x03, 0x00}), "threads (atomic instructions) are not enabled in this engine"},
        {"tail calls (return_call)", module_with_body({0x12, 0x00}), "tail calls are not enabled in this engine"},
        {"shared memory", {0, 'a', 's', 'm', 1, 0, 0, 0, 5, 4, 1, 3, 1, 1}, "shared memories (threads) are not enabled in this engine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Module::compile(engine, c.bytes);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, c.message);
    }
    // Asking for such a feature in the configuration must fail when the engine is created, rather
    // than give an engine that lacks it.
    EngineConfig relaxed;
    relaxed.relaxed_simd = true;
    EXPECT_FALSE(Engine::create(relaxed));
    EngineConfig threads;
    threads.threads = true;
    EXPECT_FALSE(Engine::create(threads));
}

TEST(engine, linking_checks_engine_names_and_exact_types) {
    auto engine = make_engine();
    auto other = make_engine();
    auto mod = compile(engine, R"((module (import "env" "f" (func (param i32) (result i32)))))");
    auto noop = [](Caller&, auto, auto) -> Result<void> { return {}; };
    // kind is the expected error, and usage stands for no error at all, as the loop below shows.
    struct Case { const char* name; const char* module; const char* field; FuncType type; ErrorKind kind; };
    const Case cases[] = {
        {"exact match links", "env", "f", {{ValType::i32}, {ValType::i32}}, ErrorKind::usage},
        {"another result type", "env", "f", {{ValType::i32}, {ValType::i64}}, ErrorKind::unlinkable},
        {"another name", "env", "g", {{ValType::i32}, {ValType::i32}}, ErrorKind::unlinkable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Linker linker(engine);
        // Defining a function succeeds whatever its type, as nothing is compared with a module
        // yet. A difference shows up when the imports are resolved in instantiate_pre.
        ASSERT_TRUE(linker.define_func(c.module, c.field, c.type, noop));
        auto pre = linker.instantiate_pre(mod);
        if (c.kind == ErrorKind::usage) {
            ASSERT_TRUE(pre);
            // The prepared instance must belong to the very engine it was linked with.
            EXPECT_EQ((*pre)->engine(), engine);
        } else {
            ASSERT_FALSE(pre);
            EXPECT_EQ(pre.error().kind, c.kind);
        }
    }
    Linker foreign(other);
    EXPECT_FALSE(foreign.instantiate_pre(mod));
}

TEST(engine, host_reads_and_writes_caller_memory_with_bounds) {
    auto engine = make_engine();
    auto mod = compile(engine, R"((module
      (import "env" "upper" (func $upper (param i32 i32) (result i32)))
      (memory (export "memory") 1)
      (data (i32.const 16) "abc")
      (func (export "run") (param i32 i32) (result i32) (call $upper (local.get 0) (local.get 1)))))");
    Linker linker(engine);
    ASSERT_TRUE(linker.define_func("env", "upper", FuncType{{ValType::i32, ValType::i32}, {ValType::i32}},
                                   [](Caller& caller, std::span<const Value> args, std::span<Value> results) -> Result<void> {
                                       auto mem = caller.memory();
                                       if (!mem) return std::unexpected(mem.error());
                                       std::vector<std::uint8_t> buf(static_cast<std::uint32_t>(args[1].as_i32()));
                                       // Guest addresses are unsigned, so one at or above 2 GiB
                                       // arrives as a negative i32. The cast turns it back into
                                       // the address the guest meant.
                                       auto ptr = static_cast<std::uint32_t>(args[0].as_i32());
                                       // Returning the failed result hands the memory error to the
                                       // guest call as its trap, which the call at 65535 below
                                       // relies on. As the read comes first, nothing has been
                                       // written by then.
                                       if (auto r = mem->read(ptr, buf); !r) return r;
                                       for (auto& ch : buf) ch = static_cast<std::uint8_t>(std::toupper(ch));
                                       if (auto r = mem->write(ptr, buf); !r) return r;
                                       results[0] = Value::i32(static_cast<std::int32_t>(buf.size()));
                                       return {};
                                   }));
    Store store(engine);
    auto inst = linker.instantiate(store, mod);
    ASSERT_TRUE(inst);
    auto run = TypedFunc<std::int32_t(std::int32_t, std::int32_t)>::lookup(*inst, "run");
    // The data segment puts abc at 16. The returned 3 is the length the host function put in
    // results.
    EXPECT_EQ(*run->call(store, 16, 3), 3);
    std::vector<std::uint8_t> got(3);
    ASSERT_TRUE(inst->memory("memory")->read(16, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), "ABC");
    // Two bytes from 65535 reach one past the single page, so the whole access is refused and not
    // cut to the byte that would fit.
    EXPECT_TRAP(run->call(store, 65535, 2), memory_out_of_bounds);
    // A typed lookup with the wrong signature is refused.
    EXPECT_FALSE((TypedFunc<std::int32_t(std::int32_t)>::lookup(*inst, "run")));
}

TEST(engine, malformed_bytes_are_errors_not_crashes) {
    auto engine = make_engine();
    // The empty input and the bare magic fail in the header checks. In the last two, the five
    // bytes ending in 0x0F encode 4294967295, once as a section's size and once as its entry
    // count. The count's section holds nothing else, so reading stops at the first entry.
    const std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {0, 'a', 's', 'm'},
        {0, 'a', 's', 'm', 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},        // section longer than the module
        {0, 'a', 's', 'm', 1, 0, 0, 0, 1, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},     // a count no memory could hold
    };
    for (const auto& in : inputs) {
        auto m = Module::compile(engine, in);
        ASSERT_FALSE(m);
        // The kind matters as well as the refusal: these inputs fail while being decoded, before
        // the module rules that give invalid are looked at.
        EXPECT_EQ(m.error().kind, ErrorKind::malformed);
    }
}

}  // namespace
}  // namespace wasm
