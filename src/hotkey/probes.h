#pragma once
// Questions about the focused element of the user's application, and the foreground hand-over.
// They never fail: every error is the empty answer.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/accessibility.h"
#include "platform/desktop.h"

namespace korvana::hotkey {

// Bounding box of (left, top, width, height) groups; trailing elements that do not fill a group
// are ignored; groups with a negative width or a non-positive height are skipped.
std::optional<platform::ScreenRect> union_rects(std::span<const double> groups);

// Whether an element with these facts takes typed text.
bool is_editable(const platform::FocusedFacts& facts);

struct ProbeDeps {
    platform::Desktop& desktop;
    platform::Accessibility& a11y;
    std::uint32_t own_pid;
};

struct Editable {
    bool editable = false;
    // The foreground window's application is on the bus: a later question may answer otherwise.
    bool askable = false;
};

// Both ask about the foreground window's own application only (the process the window names).
// With our own window in front, or a window that names no process, both answer empty without
// asking the bus.
std::optional<platform::ScreenRect> selection_bounds(ProbeDeps deps);
Editable focused_is_editable(ProbeDeps deps);

}  // namespace korvana::hotkey
