/*
 * Pins down the rows that build_meter_lines makes from a receipt: their order, the exact keys of
 * each kind, and what the compute row is left with. One helper makes a bare receipt and another
 * fills every part of it. The tests then compare whole JSON rows, so a missing, extra or reordered
 * row fails as surely as a wrong amount. The remaining cases cover totals that don't add up, and
 * which name a delegate row shows.
 */
#include "runtime/meter_lines.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvana {
namespace {

using nlohmann::json;
using ornavel::CastReceipt;

// Sets only the total, the fuel and fixed identity values. Everything else keeps its default and
// adds no row, so each case shows just the effect of what it changes.
CastReceipt base(std::uint64_t spent, std::uint64_t fuel) {
    CastReceipt r;
    r.artifact = std::string(64, 'a');
    r.glint_granted = 1'000'000;
    r.glint_spent = spent;
    r.fuel_used = fuel;
    return r;
}

// One entry of every kind, so the order of rows and the keys of each kind show in one place.
CastReceipt every_kind() {
    CastReceipt r = base(10'000, 4242);
    r.glint_occupancy = 7;
    // The values are positional: host, bytes out, bytes in, glint, host_priced, pinned, elapsed
    // time. Bytes out come before bytes in, so 11 must land in bytes_out and 22 in bytes_in.
    r.egress = {{"api.example.com", 11, 22, 100, true, true, 333},
                {"cdn.example.com", 1, 2, 50, false, false, 4}};
    // The first entry has both an agent and a served name, the second only an agent, so the two
    // detail values below differ in source. The closing 9 and 1 reach no row.
    r.delegations = {{"claude", 5, 6, 200, false, ornavel::Intent{ornavel::Tier::Best, ornavel::Effort::High},
                      std::string("claude-x"), 9},
                     {"codex", 1, 2, 30, true, std::nullopt, std::nullopt, 1}};
    // Only the 3 chunks, the early stop flag and the 60 glint show in the row; the other values
    // are there to prove they stay out of it.
    r.llm = {{12, 3, 40, true, 60, false, std::nullopt, std::nullopt, 5}};
    r.invocations = {{"summarise", 500, 80, std::string(64, 'b'), 77}};
    // The ceiling is 90 and the charge 45: the row's glint, and the sum behind compute, must use
    // 45, with 90 shown only as max.
    r.developer_priced = {{"api.example.com", 90, 45}};
    r.emits = 4;
    r.glint_emitted = 8;
    r.logs = 2;
    r.log_bytes = 19;
    r.glint_logged = 3;
    return r;
}

TEST(MeterLines, every_kind_in_row_order_with_its_keys) {
    const MeterLines m = build_meter_lines(every_kind());
    const json want = json::array({
        // 10000 - (7 + 100 + 50 + 200 + 30 + 60 + 80 + 45 + 8 + 3) = 9417
        {{"kind", "compute"}, {"detail", "4242 fuel"}, {"glint", 9417}},
        {{"kind", "occupancy"}, {"detail", ""}, {"glint", 7}},
        {{"kind", "fetch"}, {"detail", "api.example.com"}, {"glint", 100}, {"bytes_in", 22}, {"bytes_out", 11},
         {"pinned", true}, {"elapsed_us", 333}, {"host_priced", true}},
        {{"kind", "fetch"}, {"detail", "cdn.example.com"}, {"glint", 50}, {"bytes_in", 2}, {"bytes_out", 1},
         {"pinned", false}, {"elapsed_us", 4}, {"host_priced", false}},
        {{"kind", "delegate"}, {"detail", "claude-x"}, {"glint", 200},
         {"intent", {{"tier", "best"}, {"effort", "high"}}}, {"prompt_bytes", 5}, {"reply_bytes", 6},
         {"host_priced", false}},
        {{"kind", "delegate"}, {"detail", "codex"}, {"glint", 30}, {"intent", nullptr}, {"prompt_bytes", 1},
         {"reply_bytes", 2}, {"host_priced", true}},
        {{"kind", "llm"}, {"detail", "3 chunks"}, {"glint", 60}, {"early_stopped", true}},
        {{"kind", "invoke"}, {"detail", "summarise"}, {"glint", 80}, {"max", 500}, {"elapsed_us", 77}},
        {{"kind", "developer_priced"}, {"detail", "api.example.com"}, {"glint", 45}, {"max", 90}},
        {{"kind", "output"}, {"detail", "4 chunks"}, {"glint", 8}},
        {{"kind", "log"}, {"detail", "2 lines"}, {"glint", 3}, {"bytes", 19}},
    });
    // Object comparison ignores the order in which keys were written, so this checks keys and
    // values, while the order of the rows in the array does count.
    EXPECT_EQ(json(m.lines), want);
    EXPECT_EQ(m.glint_spent, 10'000u);
    // Lines are maps: written with sorted keys.
    EXPECT_EQ(m.lines[1].dump(), R"({"detail":"","glint":7,"kind":"occupancy"})");
}

TEST(MeterLines, compute_carries_the_rest_and_optional_rows_follow_their_counts) {
    struct Case {
        const char* name;
        CastReceipt receipt;
        json want;
        std::uint64_t total;
    };
    // Takes the receipt by value and returns the changed copy, which lets each table entry be
    // built in a single expression.
    auto with = [](CastReceipt r, auto change) {
        change(r);
        return r;
    };
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // An output or log row appears when either its count or its glint is non-zero. In the overrun
    // case 80 + 70 = 150 exceeds the 100 spent, so compute stops at 0. In the last case max + 2
    // would wrap to 1, and subtracting that would leave a compute charge of max - 1 instead of 0.
    const Case cases[] = {
        {"no effects, no output, no log: compute only", base(100, 250),
         json::array({{{"kind", "compute"}, {"detail", "250 fuel"}, {"glint", 100}}}), 100},
        {"unpaid output still shows its chunks",
         with(base(100, 1), [](CastReceipt& r) { r.emits = 3; }),
         json::array({{{"kind", "compute"}, {"detail", "1 fuel"}, {"glint", 100}},
                      {{"kind", "output"}, {"detail", "3 chunks"}, {"glint", 0}}}),
         100},
        {"output glint without emits", with(base(100, 1), [](CastReceipt& r) { r.glint_emitted = 5; }),
         json::array({{{"kind", "compute"}, {"detail", "1 fuel"}, {"glint", 95}},
                      {{"kind", "output"}, {"detail", "0 chunks"}, {"glint", 5}}}),
         100},
        {"unpaid logging still shows its lines and bytes",
         with(base(100, 1), [](CastReceipt& r) { r.logs = 1; r.log_bytes = 12; }),
         json::array({{{"kind", "compute"}, {"detail", "1 fuel"}, {"glint", 100}},
                      {{"kind", "log"}, {"detail", "1 lines"}, {"glint", 0}, {"bytes", 12}}}),
         100},
        {"itemised lines above the total: compute is 0, the total stays the cast's",
         with(base(100, 9), [](CastReceipt& r) { r.glint_occupancy = 80; r.egress = {{"h", 0, 0, 70, false, true, 0}}; }),
         json::array({{{"kind", "compute"}, {"detail", "9 fuel"}, {"glint", 0}},
                      {{"kind", "occupancy"}, {"detail", ""}, {"glint", 80}},
                      {{"kind", "fetch"}, {"detail", "h"}, {"glint", 70}, {"bytes_in", 0}, {"bytes_out", 0},
                       {"pinned", true}, {"elapsed_us", 0}, {"host_priced", false}}}),
         100},
        {"itemised sum past the u64 range does not wrap into a compute charge",
         with(base(max, 0), [max](CastReceipt& r) { r.glint_occupancy = max; r.glint_logged = 2; }),
         json::array({{{"kind", "compute"}, {"detail", "0 fuel"}, {"glint", 0}},
                      {{"kind", "occupancy"}, {"detail", ""}, {"glint", max}},
                      {{"kind", "log"}, {"detail", "0 lines"}, {"glint", 2}, {"bytes", 0}}}),
         max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MeterLines m = build_meter_lines(c.receipt);
        EXPECT_EQ(json(m.lines), c.want);
        EXPECT_EQ(m.glint_spent, c.total);
    }
}

TEST(MeterLines, delegate_detail_is_the_server_name_else_the_agent) {
    CastReceipt r = base(0, 0);
    // Both delegations cost nothing yet still get a row each: effects are listed whatever their
    // price, unlike occupancy.
    r.delegations = {{"claude", 0, 0, 0, false, std::nullopt, std::string("served-here"), 0},
                     {"codex", 0, 0, 0, false, ornavel::Intent{ornavel::Tier::Fast, ornavel::Effort::Medium},
                      std::nullopt, 0}};
    const MeterLines m = build_meter_lines(r);
    // Must stop the test on a mismatch, since the lines below index rows 1 and 2; row 0 is
    // compute.
    ASSERT_EQ(m.lines.size(), 3u);
    EXPECT_EQ(m.lines[1]["detail"], "served-here");
    EXPECT_TRUE(m.lines[1]["intent"].is_null());
    EXPECT_EQ(m.lines[2]["detail"], "codex");
    EXPECT_EQ(m.lines[2]["intent"].dump(), R"({"effort":"medium","tier":"fast"})");
}

}  // namespace
}  // namespace korvana
