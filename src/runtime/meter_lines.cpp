/*
 * Turns a cast receipt into JSON lines that break its glint down by charge. The itemised charges
 * are gathered first, section by section, since the compute line is what remains of the receipt's
 * total once they are summed. That line still leads the result, so the others are moved in behind
 * it.
 */
#include "runtime/meter_lines.h"

#include <limits>

#include <fmt/format.h>

namespace korvana {
namespace {

using nlohmann::json;

ReceiptLine line(std::string_view kind, std::string detail, std::uint64_t glint) {
    return json{{"kind", kind}, {"detail", std::move(detail)}, {"glint", glint}};
}

// Unsigned addition wraps, so a sum below an operand means overflow: the maximum plus 2 wraps to 1
// and is returned as the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

MeterLines build_meter_lines(const ornavel::CastReceipt& r) {
    std::vector<ReceiptLine> lines;
    if (r.glint_occupancy != 0) lines.push_back(line("occupancy", "", r.glint_occupancy));
    for (const auto& e : r.egress) {
        auto l = line("fetch", e.host, e.glint);
        l["bytes_in"] = e.bytes_in;
        l["bytes_out"] = e.bytes_out;
        l["pinned"] = e.pinned;
        l["elapsed_us"] = e.elapsed_us;
        l["host_priced"] = e.host_priced;
        lines.push_back(std::move(l));
    }
    for (const auto& d : r.delegations) {
        auto l = line("delegate", d.served_by.value_or(d.agent), d.glint);
        // The key is present even without an intent, holding null.
        l["intent"] = d.intent ? ornavel::intent_to_json(*d.intent) : json(nullptr);
        l["prompt_bytes"] = d.prompt_bytes;
        l["reply_bytes"] = d.reply_bytes;
        l["host_priced"] = d.host_priced;
        lines.push_back(std::move(l));
    }
    for (const auto& m : r.llm) {
        auto l = line("llm", fmt::format("{} chunks", m.chunks), m.glint);
        l["early_stopped"] = m.early_stopped;
        lines.push_back(std::move(l));
    }
    for (const auto& i : r.invocations) {
        auto l = line("invoke", i.action, i.glint);
        l["max"] = i.glint_max;
        l["elapsed_us"] = i.elapsed_us;
        lines.push_back(std::move(l));
    }
    for (const auto& p : r.developer_priced) {
        // Only the actual price counts towards the itemised sum; max is carried for display.
        auto l = line("developer_priced", p.host, p.actual);
        l["max"] = p.max;
        lines.push_back(std::move(l));
    }
    // Either value being nonzero is enough, so chunks that cost nothing still get a line.
    if (r.glint_emitted != 0 || r.emits != 0) {
        lines.push_back(line("output", fmt::format("{} chunks", r.emits), r.glint_emitted));
    }
    if (r.glint_logged != 0 || r.logs != 0) {
        auto l = line("log", fmt::format("{} lines", r.logs), r.glint_logged);
        l["bytes"] = r.log_bytes;
        lines.push_back(std::move(l));
    }

    // Itemised glint may add up past the u64 range in a hostile receipt; saturating keeps the
    // comparison below right (the compute line is then 0).
    std::uint64_t itemised = 0;
    // Any charge pushed after this loop would be left out of the sum and counted again as compute.
    for (const auto& l : lines) itemised = saturating_add(itemised, l["glint"].get<std::uint64_t>());
    // With 100 spent and 30 itemised, compute is 70; with 120 itemised, the subtraction would
    // wrap, so it is 0.
    const std::uint64_t compute = r.glint_spent >= itemised ? r.glint_spent - itemised : 0;

    MeterLines out;
    out.lines.reserve(lines.size() + 1);
    out.lines.push_back(line("compute", fmt::format("{} fuel", r.fuel_used), compute));
    for (auto& l : lines) out.lines.push_back(std::move(l));
    out.glint_spent = r.glint_spent;
    return out;
}

}  // namespace korvana
