#pragma once
// The system clipboard (text and images) with a counter that rises on every change of content.
#include <cstdint>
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
};

}  // namespace korvana::platform
