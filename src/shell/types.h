/*
 * Plain value types for screen geometry: Rect joins a signed Position to an unsigned Size, and
 * Monitor carries its own bounds next to a separate work_area. Negative coordinates are valid;
 * negative extents cannot be expressed.
 */
#pragma once
// Geometry of windows and monitors, always in physical pixels.
#include <cstdint>
#include <string>

namespace korvana::shell {

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Position position;
    Size size;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    std::string name;
    Position position;
    Size size;
    Rect work_area;
    double scale_factor = 1.0;
};

}  // namespace korvana::shell
