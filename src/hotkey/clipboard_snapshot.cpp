#include "hotkey/clipboard_snapshot.h"

namespace korvana::hotkey {

ClipboardSnapshot snapshot_clipboard(platform::Clipboard& c) {
    ClipboardSnapshot s;
    if (auto t = c.read_text())
        s.text = std::move(*t);
    else if (auto i = c.read_image())
        s.image = std::move(*i);
    // Too large or unreadable: the text or image alone, as before.
    if (auto all = c.read_targets(max_snapshot_bytes)) s.targets = std::move(*all);
    return s;
}

void restore_clipboard(platform::Clipboard& c, const ClipboardSnapshot& s) {
    if (!s.targets.empty() && c.write_targets(s.targets)) return;
    if (s.text) {
        (void)c.write_text(*s.text);
    } else if (s.image) {
        (void)c.write_image(*s.image);
    }
}

Result<void> set_clipboard_text(platform::Clipboard& c, std::string_view text) { return c.write_text(text); }

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

void PasteGate::enter() {
    std::lock_guard lock{m_mutex};
    ++m_active;
}

void PasteGate::leave() {
    std::lock_guard lock{m_mutex};
    if (--m_active == 0) m_cv.notify_all();
}

bool PasteGate::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock{m_mutex};
    return m_cv.wait_for(lock, limit, [&] { return m_active == 0; });
}

PasteGate& paste_gate() {
    static auto* gate = new PasteGate;  // never destroyed: detached paste threads may outlive main
    return *gate;
}

}  // namespace korvana::hotkey
