#include "hotkey/clipboard_snapshot.h"

namespace korvana::hotkey {

ClipboardSnapshot snapshot_clipboard(platform::Clipboard& c) {
    if (auto t = c.read_text()) return std::move(*t);
    if (auto i = c.read_image()) return std::move(*i);
    return SnapshotEmpty{};
}

void restore_clipboard(platform::Clipboard& c, const ClipboardSnapshot& s) {
    if (auto* t = std::get_if<std::string>(&s)) {
        (void)c.write_text(*t);
    } else if (auto* i = std::get_if<platform::ClipboardImage>(&s)) {
        (void)c.write_image(*i);
    }
}

Result<void> set_clipboard_text(platform::Clipboard& c, std::string_view text) { return c.write_text(text); }

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace korvana::hotkey
