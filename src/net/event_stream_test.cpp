/*
 * Pins down how bytes become lines and how lines become pieces and stop signals. The splitter is
 * run on chunk lists and on its two reasons to stop, and the reader on hand-written lines passed
 * in directly.
 */
#include "net/event_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvana::net {
namespace {

std::vector<std::string> split_all(const std::vector<std::string>& chunks) {
    LineSplitter splitter;
    std::vector<std::string> lines;
    auto on_line = [&](std::string_view l) {
        // Copied, because the view points into the chunk or the splitter's buffer and is not valid
        // after the callback.
        lines.emplace_back(l);
        return true;
    };
    for (const auto& c : chunks) EXPECT_TRUE(splitter.feed(c, on_line));
    splitter.finish(on_line);
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsAcrossChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // In the third case "da" and "ta: 1\r" wait in the buffer until the line feed opens the last
    // chunk; the CR is then dropped from the joined line, and finish hands over "x".
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r\nb"}, {"a", "b"}},                  // last line ends at the end of the body
        {{"da", "ta: 1\r", "\nx"}, {"data: 1", "x"}},  // CR and LF in different chunks
        {{"a\r\r\n"}, {"a\r"}},                    // only the CR right before the LF goes
        {{"\n\n"}, {"", ""}},
        {{""}, {}},
        {{"a\rb\n"}, {"a\rb"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_all(c.chunks), c.lines);
}

TEST(LineSplitter, StopsOnOverlongLineAndOnRequest) {
    LineSplitter splitter;
    // Half the limit plus one byte: the first feed fits, the second would make the limit plus 2
    // without a line feed.
    const std::string big(max_stream_line_bytes / 2 + 1, 'x');
    auto ok = [](std::string_view) { return true; };
    EXPECT_TRUE(splitter.feed(big, ok));
    EXPECT_FALSE(splitter.feed(big, ok));
    EXPECT_TRUE(splitter.overflowed());

    LineSplitter stopping;
    int seen = 0;
    // The callback declines at the second line, so "c" is not delivered.
    EXPECT_FALSE(stopping.feed("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
    EXPECT_EQ(seen, 2);
    EXPECT_FALSE(stopping.overflowed());
}

TEST(SegmentEventReader, ReportsPiecesAndStopsAtDoneOrErrorData) {
    SegmentEventReader reader;
    std::optional<std::string> piece;
    EXPECT_EQ(reader.on_line("data: {\"t\":\"\"}", &piece), SegmentEventReader::Read::more);
    ASSERT_TRUE(piece.has_value());  // an empty piece is still a piece
    EXPECT_EQ(*piece, "");
    EXPECT_EQ(reader.on_line("data: {\"x\":1}", &piece), SegmentEventReader::Read::more);
    EXPECT_FALSE(piece.has_value());
    // The byte FF cannot occur in UTF-8. The line is refused before it touches the state, so the
    // same reader can go on to the error case.
    EXPECT_EQ(reader.on_line("data: \xFF", &piece), SegmentEventReader::Read::invalid);
    EXPECT_EQ(reader.on_line("event: error", &piece), SegmentEventReader::Read::more);
    // Error data need not be an object; an array is kept as it came.
    EXPECT_EQ(reader.on_line("data: [1]", &piece), SegmentEventReader::Read::stopped);
    EXPECT_EQ(reader.state().error_data, nlohmann::json::parse("[1]"));
}

}  // namespace
}  // namespace korvana::net
