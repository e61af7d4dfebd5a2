#pragma once
// Questions about the element that has the keyboard focus in one application, answered by the
// accessibility bus. Every answer is best effort: no bus, no focused element or a slow
// application give nullopt.
#include <cstdint>
#include <optional>
#include <vector>

namespace korvana::platform {

// What the bus says about the focused element; the editable decision is made from these.
struct FocusedFacts {
    bool has_editable_text = false;  // implements the editable-text interface
    bool editable = false;           // carries the editable state
    bool read_only = false;          // carries the read-only state
    bool edit_role = false;          // its role is an entry or text field
    bool operator==(const FocusedFacts&) const = default;
};

struct FocusAnswer {
    // The application is on the bus and shows a tree: asking again can give another answer.
    bool on_bus = false;
    std::optional<FocusedFacts> facts;  // its focused element, none when it has none (yet)
    bool operator==(const FocusAnswer&) const = default;
};

// Each question is about the application of process `pid` alone (the process the foreground
// window names): an element that another application, or an inactive window of this one, still
// reports focused never answers for it.
class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual FocusAnswer focused_facts(std::uint32_t pid) = 0;
    // The selected text's boxes in screen pixels, flattened as (left, top, width, height) groups;
    // nullopt when there is no selection or it cannot be measured.
    virtual std::optional<std::vector<double>> selection_boxes(std::uint32_t pid) = 0;
};

}  // namespace korvana::platform
