// The segment's outcome from the bytes of its answer stream, without a socket.
#include <gtest/gtest.h>

#include "runtime/pipeline.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace pipeline_errors;

// Runs stream text through the line splitter and the event reader, then has finish_segment_stream
// turn the reader's final state into a result or a PipelineError. A table pairs each body with the
// outcome and the pieces wanted. The last flag matters twice: pieces are collected only when it is
// set, and an error that follows text then becomes Incomplete instead of the specific error.
struct Read {
    std::expected<SegmentResult, PipelineError> outcome;
    std::vector<std::string> pieces;
    bool invalid = false;
};

Read read_stream(std::string_view body, bool last) {
    net::LineSplitter splitter;
    net::SegmentEventReader reader;
    Read out{std::unexpected(PipelineError{Other{"unset"}}), {}, false};
    // An optional and not a plain string, because an empty piece still counts as one and has to be
    // told from a line that carries no text.
    std::optional<std::string> piece;
    auto on_line = [&](std::string_view line) {
        const auto r = reader.on_line(line, &piece);
        if (piece && last) out.pieces.push_back(*piece);
        if (r == net::SegmentEventReader::Read::invalid) out.invalid = true;
        // Answers whether to go on. Both done and an invalid line stop the splitter, so data after
        // done is never looked at.
        return r == net::SegmentEventReader::Read::more;
    };
    // When a line has stopped the reading, the remainder must not be fed, so the tail is handled
    // only if feed ran to the end.
    if (splitter.feed(body, on_line)) {
        // Must come before finish, so that the reader knows the next line lacks its newline. That
        // decides how broken data counts: {"t":"b cut off at the end is Incomplete, while the same
        // text followed by a newline is Unreadable.
        reader.at_tail();
        splitter.finish(on_line);
    }
    // Called however the reading ended; the state alone tells done, error and a cut stream apart.
    out.outcome = finish_segment_stream(reader.take_state(), last);
    return out;
}

// The success side of a row. Audio and receipt are compared even when left out, so Ok{"x"} also
// claims that neither arrived.
struct Ok {
    std::string text;
    std::optional<net::StreamAudio> audio = std::nullopt;
    std::optional<json> receipt = std::nullopt;
};

TEST(SegmentStream, Outcomes) {
    struct Case {
        const char* name;
        std::string body;
        bool last;
        std::variant<Ok, PipelineError> want;
        // What was forwarded while reading, which can differ from the outcome: it is empty for an
        // earlier segment whose text is "a", and it keeps the pieces already passed on when the
        // stream then fails.
        std::vector<std::string> pieces;
    };
    // An event name holds until the next event line; unlike in standard server-sent events, a
    // blank line does not reset it. So {"t":"r"} after a receipt name is a second receipt, not
    // text. The same out_of_glint code gives Incomplete after text in the last segment, but
    // OutOfGlint with its needed amount in an earlier one. Before any text, the last segment
    // reports the specific error too, as with HostDenied. A missing mime becomes audio/mpeg, while
    // an explicit empty one stays empty.
    const std::vector<Case> cases = {
        {"two pieces then done", "data: {\"t\":\"Hel\"}\ndata: {\"t\":\"lo\"}\nevent: done\n", true,
         Ok{"Hello"}, {"Hel", "lo"}},
        {"pieces are not forwarded outside the last segment",
         "data: {\"t\":\"a\"}\nevent: done\n", false, Ok{"a"}, {}},
        {"done with blanks after the name, no blank after the colon",
         "data: {\"t\":\"x\"}\nevent:done   \ndata: {\"t\":\"never\"}\n", true, Ok{"x"}, {"x"}},
        {"done with CRLF and surrounding white space", "  data:{\"t\":\"x\"}\r\n\tevent: done\r\n", true,
         Ok{"x"}, {"x"}},
        {"capital E is not the field", "Event: done\ndata: {\"t\":\"y\"}\nevent: done\n", true, Ok{"y"},
         {"y"}},
        {"a blank between field and colon is not the field", "event : done\nevent: done\n", true, Ok{""}, {}},
        {"event name sticks across blank lines: second receipt wins and adds no text",
         "event: receipt\ndata: {\"n\":1}\ndata: {\"n\":2}\n\ndata: {\"t\":\"r\"}\nevent: done\n", true,
         Ok{"", std::nullopt, json{{"t", "r"}}}, {}},
        {"receipt then text under another name", "event: receipt\ndata: {\"n\":1}\nevent: token\n"
         "data: {\"t\":\"z\"}\nevent: done\n", true, Ok{"z", std::nullopt, json{{"n", 1}}}, {"z"}},
        {"piece and audio in one object: piece wins", "data: {\"t\":\"p\",\"audio\":{\"b64\":\"QQ==\"}}\n"
         "event: done\n", true, Ok{"p"}, {"p"}},
        {"audio without mime", "data: {\"audio\":{\"b64\":\"QQ==\"}}\nevent: done\n", true,
         Ok{"", net::StreamAudio{"audio/mpeg", "QQ=="}}, {}},
        {"audio with mime, a later one replaces", "data: {\"audio\":{\"b64\":\"QQ==\",\"mime\":\"audio/wav\"}}\n"
         "data: {\"audio\":{\"b64\":\"Qg==\",\"mime\":\"\"}}\nevent: done\n", true,
         Ok{"", net::StreamAudio{"", "Qg=="}}, {}},
        {"audio without b64 is ignored", "data: {\"audio\":{\"mime\":\"audio/wav\"}}\n"
         "data: {\"audio\":\"QQ==\"}\nevent: done\n", true, Ok{""}, {}},
        {"empty piece is still forwarded", "data: {\"t\":\"\"}\nevent: done\n", true, Ok{""}, {""}},
        {"bad data lines are skipped", "data: not json\ndata:\ndata:   \ndata: {\"t\":1}\n: comment\nid: 4\n"
         "retry: 10\ndata: [\"t\"]\ndata: {\"t\":\"ok\"}\nevent: done\n", true, Ok{"ok"}, {"ok"}},
        {"EOF without done after pieces", "data: {\"t\":\"a\"}\ndata: {\"t\":\"b\"}", true,
         Incomplete{std::nullopt}, {"a", "b"}},
        {"EOF without done in an earlier segment", "data: {\"t\":\"a\"}\n", false, Incomplete{std::nullopt},
         {}},
        {"empty body", "", true, Incomplete{std::nullopt}, {}},
        {"EOF without done after data that is not JSON", "data: {\"t\":\"a\"}\ndata: {\"t\":\"b\n", true,
         Unreadable{"the stream ended without done after text that is no event"}, {"a"}},
        {"EOF without done after a page that is no stream", "<html><body>Sign in to the network</body></html>",
         true, Unreadable{"the stream ended without done after text that is no event"}, {}},
        {"unknown lines before done are only skipped", "junk\ndata: {\"t\":\"a\"}\nevent: done\n", true,
         Ok{"a"}, {"a"}},
        {"a line cut inside its field's name is a cut stream", "data: {\"t\":\"a\"}\nda", true,
         Incomplete{std::nullopt}, {"a"}},
        {"a line cut inside its data is a cut stream", "data: {\"t\":\"a\"}\ndata: {\"t\":\"b", true,
         Incomplete{std::nullopt}, {"a"}},
        {"error after text in the last segment",
         "data: {\"t\":\"a\"}\nevent: error\ndata: {\"code\":\"out_of_glint\",\"message\":\"m\"}\n", true,
         Incomplete{"out_of_glint"}, {"a"}},
        {"error after text in the last segment without a code string",
         "data: {\"t\":\"a\"}\nevent: error\ndata: {\"code\":3}\n", true, Incomplete{std::nullopt}, {"a"}},
        {"error after text in an earlier segment", "data: {\"t\":\"a\"}\nevent: error\n"
         "data: {\"code\":\"out_of_glint\",\"needed\":3,\"message\":\"m\"}\n", false,
         OutOfGlint{3, std::nullopt, "m"}, {}},
        {"error before any text in the last segment", "event: error\n"
         "data: {\"code\":\"host_denied\",\"host\":\"h\"}\n", true, HostDenied{"h"}, {}},
        {"error with another code", "event: error\ndata: {\"code\":\"busy\",\"message\":\"later\"}\n", true,
         Other{"later"}, {}},
        {"error data that is not an object", "event: error\ndata: 5\n", true, Other{"request failed"}, {}},
        {"error named then done without data", "event: error\nevent: done\n", true,
         Incomplete{std::nullopt}, {}},
        {"error named then other name then done", "event: error\nevent: x\ndata: {\"t\":\"q\"}\nevent: done\n",
         true, Incomplete{std::nullopt}, {"q"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = read_stream(c.body, c.last);
        // Checked before the outcome, as the pieces are expected for failing rows as well.
        EXPECT_EQ(r.pieces, c.pieces);
        if (const Ok* ok = std::get_if<Ok>(&c.want)) {
            // Stops here on failure, since reading the result of a failed outcome is not allowed;
            // the message shows the error that came instead.
            ASSERT_TRUE(r.outcome.has_value()) << pipeline_error_json(r.outcome.error()).dump();
            EXPECT_EQ(r.outcome->text, ok->text);
            EXPECT_EQ(r.outcome->audio, ok->audio);
            EXPECT_EQ(r.outcome->server_receipt, ok->receipt);
        } else {
            ASSERT_FALSE(r.outcome.has_value()) << r.outcome->text;
            EXPECT_EQ(r.outcome.error(), std::get<PipelineError>(c.want))
                << pipeline_error_json(r.outcome.error()).dump();
        }
    }
}

TEST(SegmentStream, LineThatIsNotUtf8IsAReadFailure) {
    // The byte C3 opens a two-byte UTF-8 character, but a quote follows, so the second line is
    // malformed. Reading stops there: the piece from the first line stays delivered and the done
    // line is not reached.
    const Read r = read_stream("data: {\"t\":\"a\"}\ndata: {\"t\":\"\xC3\"}\nevent: done\n", true);
    EXPECT_TRUE(r.invalid);
    EXPECT_EQ(r.pieces, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace korvana
