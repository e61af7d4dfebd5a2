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
};

// A read of the owner's formats that began with every request sent, before our own copy takes the
// clipboard from the owner: the owner answers what it was asked while it still owned it.
class ClipboardRead {
public:
    virtual ~ClipboardRead() = default;
    // Everything that has arrived, after waiting for the answers still due while the read's time
    // lasts; a format that has not come by then is left out.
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
    // The highlighted text (X PRIMARY selection), read without touching the clipboard.
    virtual Result<std::string> read_primary_text() = 0;

    // Begins reading every data format the owner offers (not the protocol's own requests) and
    // answers once all but the slow ones (an image's encodings, made on request) have come; those
    // follow in finish(). An error instead: not_found without an owner or formats,
    // invalid_argument when those that came exceed max_bytes together.
    virtual Result<std::unique_ptr<ClipboardRead>> begin_read_targets(std::size_t max_bytes) = 0;
    // Offers exactly these formats; replaces all clipboard content like the other writes.
    virtual Result<void> write_targets(const std::vector<ClipboardTarget>& targets) = 0;
    // Rises each time another application has fetched data (not just the list of formats) of
    // what we wrote last: lets a paste tell when its target has read the pasted text.
    virtual std::uint64_t served_count() = 0;
};

}  // namespace korvana::platform
