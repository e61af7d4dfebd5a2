#pragma once
// The short list of metered lines a run receipt shows for one cast: one line per effect, one each for
// occupancy, output and logging when they cost anything, and a leading "compute" line carrying what
// the other lines leave unexplained.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "ornavel/src/evidence/receipt.h"

namespace korvana {

// {"kind", "detail", "glint"} plus the keys of its kind; a map, so written with its keys sorted.
using ReceiptLine = nlohmann::json;

struct MeterLines {
    std::vector<ReceiptLine> lines;  // "compute" first
    std::uint64_t glint_spent = 0;   // the cast's own total, not the sum of the lines
};

// Pure: reads the receipt only.
MeterLines build_meter_lines(const ornavel::CastReceipt& receipt);

}  // namespace korvana
