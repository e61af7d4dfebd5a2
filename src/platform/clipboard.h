#pragma once
// The system clipboard (text and images) with a counter that rises on every change of content.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvana::platform {

struct ClipboardImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, row by row
    bool operator==(const ClipboardImage&) const = default;
};

// One format of the clipboard as its owner served it: the name it is asked by, the type and item
// size (8, 16 or 32 bits) of the answer, and its items as bytes (32-bit items as 4 bytes each).
struct ClipboardTarget {
    std::string target;
    std::string type;
    int format = 8;
    std::vector<std::uint8_t> data;
    // Set for a format kept without bytes of its own (data empty): it is made when asked for, from
    // the data of the named target (the same image in another file format).
    std::string made_from;
    bool operator==(const ClipboardTarget&) const = default;
};

// The owner's formats as read to be given back, with the text and the image size among them.
struct ClipboardFormats {
    std::vector<ClipboardTarget> targets;
    std::optional<std::string> text;  // UTF-8
    std::uint32_t image_width = 0;    // both 0 without an image
    std::uint32_t image_height = 0;
    // False when the answer for one of the formats other than the image's never came whole (the
    // owner stopped answering or went away halfway): what was read is not the owner's content.
    bool complete = true;
};

// A read of the owner's formats that began with every request sent, before our own copy takes the
// clipboard from the owner: the owner answers what it was asked while it still owned it.
class ClipboardRead {
public:
    virtual ~ClipboardRead() = default;
    // The text and the image size among what has arrived so far, without waiting (no targets).
    virtual ClipboardFormats arrived() = 0;
    // Everything that has arrived, after waiting for the answers still due while the owner keeps
    // answering; a format that has not come by then is left out.
    virtual ClipboardFormats finish() = 0;
};

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual Result<std::string> read_text() = 0;
    virtual Result<ClipboardImage> read_image() = 0;
    // Each write replaces all clipboard content.
    virtual Result<void> write_text(std::string_view text) = 0;
    virtual Result<void> write_image(const ClipboardImage& image) = 0;
    // Rises when the clipboard changes owner or content, our own writes included: after a write
    // returns, the counter already counts it.
    virtual std::uint64_t change_count() = 0;
    // The text highlighted in `window` (X PRIMARY selection), read without touching the clipboard:
    // not_found when nothing is highlighted or another program's highlight holds it.
    virtual Result<std::string> read_primary_text(std::uint64_t window) = 0;

    // Begins reading every data format the owner offers (not the protocol's own requests) and
    // answers once each has been answered or begun to come, all but the slow ones (an image's
    // encodings, made on request); the rest follows in finish(). An error instead: not_found
    // without an owner or formats, unavailable when the owner does not answer at all,
    // invalid_argument when the formats exceed max_bytes together.
    virtual Result<std::unique_ptr<ClipboardRead>> begin_read_targets(std::size_t max_bytes) = 0;
    // Leaves the clipboard without an owner (empty): a later paste gets nothing.
    virtual Result<void> clear() = 0;
    // Offers exactly these formats; replaces all clipboard content like the other writes.
    virtual Result<void> write_targets(const std::vector<ClipboardTarget>& targets) = 0;
    // Rises each time another application has fetched data (not just the list of formats) of
    // what we wrote last: lets a paste tell when its target has read the pasted text.
    virtual std::uint64_t served_count() = 0;
    // Whether one of the owners the clipboard has had since change `since` (a change_count() of
    // then) is a window of the program of `window`: tells the copy that program made from one made
    // elsewhere meanwhile. Only the last few owners are remembered.
    virtual bool owned_since_by_program_of(std::uint64_t since, std::uint64_t window) = 0;
};

}  // namespace korvana::platform
