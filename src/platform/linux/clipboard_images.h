#pragma once
// Image file formats on the clipboard, through GdkPixbuf: which target names are image encodings,
// an encoding's size without decoding it, and the same image in another format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::platform {

struct ImageCodec {
    std::string name;       // GdkPixbuf's name of the format ("png", "bmp", ...)
    bool writable = false;  // GdkPixbuf can make it, not only read it
    std::uint32_t max_side = 0;  // the largest width or height it can hold; 0 without a limit
};

// The format a clipboard target (a MIME type) names, when GdkPixbuf knows it.
std::optional<ImageCodec> image_codec(std::string_view target);

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
// Width and height from the encoding's header, without decoding its pixels; none for what
// GdkPixbuf cannot read or an image too large to decode.
std::optional<ImageSize> image_size(const std::vector<std::uint8_t>& encoded);

// The image decoded and encoded again as `codec`; none when either fails.
std::optional<std::vector<std::uint8_t>> reencode_image(const std::vector<std::uint8_t>& encoded,
                                                        const ImageCodec& codec);

}  // namespace korvana::platform
