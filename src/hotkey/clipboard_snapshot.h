#pragma once
// Saving and giving back the user's clipboard around our own writes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"

namespace korvana::hotkey {

// Above this the owner's formats are not kept, only its text or image.
constexpr std::size_t max_snapshot_bytes = std::size_t{64} << 20;

// The user's clipboard: every format the owner offered, so that copied files stay files and rich
// text stays rich when it is given back, with its text among them; when the formats cannot be
// read, its text alone, else its image alone.
struct ClipboardSnapshot {
    std::optional<std::string> text;
    std::optional<platform::ClipboardImage> image;  // read alone: no formats and no text
    std::vector<platform::ClipboardTarget> targets;
    std::uint32_t image_width = 0;  // of its image, read alone or among the formats; 0 without one
    std::uint32_t image_height = 0;
    // The owner held something that could not be read: it did not answer, or stopped halfway.
    // Nothing of it is kept.
    bool unreadable = false;
    bool empty() const { return !text && !image && targets.empty(); }
    bool operator==(const ClipboardSnapshot&) const = default;
};

// A snapshot begun before something replaces the clipboard (the trigger's copy) and finished
// after it: every request is with the owner at the beginning, and the owner's slow answers (an
// image encoded on request) come in while the copy runs.
struct PendingSnapshot {
    ClipboardSnapshot alone;  // the text or image read alone when the formats could not be
    std::unique_ptr<platform::ClipboardRead> formats;
};

PendingSnapshot begin_snapshot(platform::Clipboard& clipboard);
// The text and the image's size as far as they have come, without waiting (no formats).
ClipboardSnapshot arrived_so_far(PendingSnapshot& pending);
ClipboardSnapshot finish_snapshot(PendingSnapshot pending);
// Both at once, when nothing comes in between.
ClipboardSnapshot snapshot_clipboard(platform::Clipboard& clipboard);
// Every kept format when there are any, else the text or the image; an empty snapshot (nothing
// was there, or nothing that could be read) leaves the clipboard empty. Write errors are ignored.
void restore_clipboard(platform::Clipboard& clipboard, const ClipboardSnapshot& snapshot);
// Characters as the user counts them: Unicode scalar values of UTF-8 text.
std::size_t count_chars(std::string_view utf8);

}  // namespace korvana::hotkey
