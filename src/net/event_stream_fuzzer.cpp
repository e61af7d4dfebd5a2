// Feeds arbitrary bytes, split at an input-chosen point, through the line splitter and the segment
// event reader; checks the invariants the pipeline relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/event_stream.h"
#include "net/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t split = data[0] % size;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    korvana::net::LineSplitter splitter;
    korvana::net::SegmentEventReader reader;
    std::optional<std::string> piece;
    std::string pieces;
    bool stopped = false;
    auto on_line = [&](std::string_view line) {
        if (line.find('\n') != std::string_view::npos) std::abort();
        const auto read = reader.on_line(line, &piece);
        if (piece) pieces += *piece;
        if (read != korvana::net::SegmentEventReader::Read::more) {
            stopped = true;
            return false;
        }
        return true;
    };
    const std::size_t cut = split < bytes.size() ? split : bytes.size();
    if (splitter.feed(bytes.substr(0, cut), on_line) && splitter.feed(bytes.substr(cut), on_line)) {
        splitter.finish(on_line);
    }
    const auto& state = reader.state();
    // The segment's text is exactly the pieces forwarded as tokens, and it is valid text.
    if (state.text != pieces) std::abort();
    if (!korvana::net::is_valid_utf8(state.text)) std::abort();
    if (state.done && state.error_data) std::abort();
    (void)stopped;
    return 0;
}
