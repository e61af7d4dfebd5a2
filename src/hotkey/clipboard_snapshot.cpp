/*
 * Copies the clipboard in two steps and writes it back later. begin_snapshot leaves its result in
 * one of two places, a started read of the formats or a finished snapshot of the text or image
 * alone, and arrived_so_far and finish_snapshot branch on which one it is. finish_snapshot
 * consumes the pending state, so arrived_so_far has to be called before it.
 */
#include "hotkey/clipboard_snapshot.h"

namespace korvana::hotkey {

PendingSnapshot begin_snapshot(platform::Clipboard& c) {
    PendingSnapshot p;
    auto read = c.begin_read_targets(max_snapshot_bytes);
    if (read) {
        p.formats = std::move(*read);
        return p;
    }
    // An owner that does not answer is not asked again for each format alone.
    if (read.error().code == ErrorCode::unavailable) {
        p.alone.unreadable = true;
        return p;
    }
    // No formats or too large: the text or the image alone.
    if (auto t = c.read_text()) {
        p.alone.text = std::move(*t);
    } else if (t.error().code == ErrorCode::unavailable) {
        // An owner that does not answer for its text is not asked for its image either.
        p.alone.unreadable = true;
    } else if (auto i = c.read_image()) {
        p.alone.image_width = i->width;
        p.alone.image_height = i->height;
        p.alone.image = std::move(*i);
    } else if (i.error().code == ErrorCode::unavailable) {
        p.alone.unreadable = true;
    }
    return p;
}

ClipboardSnapshot arrived_so_far(PendingSnapshot& p) {
    ClipboardSnapshot s;
    if (!p.formats) {
        // Copied, not moved: finish_snapshot still hands out p.alone. The image itself is left
        // out, only its size goes along.
        s.text = p.alone.text;
        s.image_width = p.alone.image_width;
        s.image_height = p.alone.image_height;
        s.unreadable = p.alone.unreadable;
        return s;
    }
    platform::ClipboardFormats f = p.formats->arrived();
    s.text = std::move(f.text);
    s.image_width = f.image_width;
    s.image_height = f.image_height;
    return s;
}

ClipboardSnapshot finish_snapshot(PendingSnapshot p) {
    if (!p.formats) return std::move(p.alone);
    platform::ClipboardFormats f = p.formats->finish();
    ClipboardSnapshot s;
    // A read that stopped halfway is dropped whole, even a text that had arrived.
    if (!f.complete) {
        s.unreadable = true;
        return s;
    }
    s.targets = std::move(f.targets);
    s.text = std::move(f.text);
    s.image_width = f.image_width;
    s.image_height = f.image_height;
    return s;
}

ClipboardSnapshot snapshot_clipboard(platform::Clipboard& c) { return finish_snapshot(begin_snapshot(c)); }

void restore_clipboard(platform::Clipboard& c, const ClipboardSnapshot& s) {
    // When writing the formats fails, the text is tried next.
    if (!s.targets.empty() && c.write_targets(s.targets)) return;
    if (s.text) {
        (void)c.write_text(*s.text);
    } else if (s.image) {
        (void)c.write_image(*s.image);
    } else {
        (void)c.clear();  // it held nothing we can give back: not what we put there either
    }
}

std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    // Bytes of the form 10xxxxxx continue a character and are skipped: C3 A9 is one character,
    // since only C3 counts.
    for (unsigned char ch : s)
        if ((ch & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace korvana::hotkey
