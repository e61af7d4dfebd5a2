#pragma once
// Questions about the element that has the keyboard focus, answered by the accessibility bus.
// Every answer is best effort: no bus, no focused element or a slow application give nullopt.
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

class Accessibility {
public:
    virtual ~Accessibility() = default;
    virtual std::optional<FocusedFacts> focused_facts() = 0;
    // The selected text's boxes in screen pixels, flattened as (left, top, width, height) groups;
    // nullopt when there is no selection or it cannot be measured.
    virtual std::optional<std::vector<double>> selection_boxes() = 0;
};

}  // namespace korvana::platform
