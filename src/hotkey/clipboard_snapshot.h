#pragma once
// Saving and giving back the user's clipboard around our own writes.
#include <string>
#include <string_view>
#include <variant>

#include "platform/clipboard.h"

namespace korvana::hotkey {

struct SnapshotEmpty {
    bool operator==(const SnapshotEmpty&) const = default;
};
// Text first, else an image, else nothing; other formats are not kept.
using ClipboardSnapshot = std::variant<SnapshotEmpty, std::string, platform::ClipboardImage>;

ClipboardSnapshot snapshot_clipboard(platform::Clipboard& clipboard);
// Empty leaves the clipboard as it is; write errors are ignored.
void restore_clipboard(platform::Clipboard& clipboard, const ClipboardSnapshot& snapshot);
Result<void> set_clipboard_text(platform::Clipboard& clipboard, std::string_view text);

// Characters as the user counts them: Unicode scalar values of UTF-8 text.
std::size_t count_chars(std::string_view utf8);

}  // namespace korvana::hotkey
