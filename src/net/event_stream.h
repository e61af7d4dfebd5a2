#pragma once
// The account service answers a segment request with a line stream of server-sent events. These two
// pure classes turn the bytes of that stream into lines and the lines into the segment's outcome, so the
// rules can be tested and fuzzed without a socket.
//
// The stream is read more strictly than general server-sent events: a blank line neither ends an event
// nor forgets the event name, every "data:" line stands alone, the field name must be followed
// directly by the colon, and "event: done" ends the stream without data.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana::net {

// Lines longer than this end the stream; a peer that never sends a line feed must not grow memory
// without bound.
inline constexpr std::size_t max_stream_line_bytes = std::size_t{8} << 20;

// Splits a byte stream at line feeds. A carriage return right before the line feed goes with it; the
// last line may end at the end of the stream.
class LineSplitter {
public:
    // Calls on_line(std::string_view) for every complete line in chunk; on_line returns false to stop.
    // Returns false when on_line stopped or a line grew past max_stream_line_bytes (see overflowed()).
    template <typename OnLine>
    bool feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            const std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                if (pending_.size() + chunk.size() > max_stream_line_bytes) {
                    overflowed_ = true;
                    return false;
                }
                pending_.append(chunk);
                return true;
            }
            std::string_view line;
            if (pending_.empty()) {
                line = chunk.substr(0, lf);
            } else {
                if (pending_.size() + lf > max_stream_line_bytes) {
                    overflowed_ = true;
                    return false;
                }
                pending_.append(chunk.substr(0, lf));
                line = pending_;
            }
            if (line.size() > max_stream_line_bytes) {
                overflowed_ = true;
                return false;
            }
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            chunk.remove_prefix(lf + 1);
            const bool go_on = on_line(line);
            pending_.clear();
            if (!go_on) return false;
        }
        return true;
    }

    // The stream ended: hands over the unterminated last line, if any.
    template <typename OnLine>
    void finish(OnLine&& on_line) {
        if (pending_.empty()) return;
        std::string last = std::move(pending_);
        pending_.clear();
        on_line(std::string_view(last));
    }

    bool overflowed() const { return overflowed_; }
    // The start of a line whose line feed has not come yet.
    std::string_view pending() const { return pending_; }

private:
    std::string pending_;
    bool overflowed_ = false;
};

struct StreamAudio {
    std::string mime;
    std::string b64;
    bool operator==(const StreamAudio&) const = default;
};

// What one response stream said, as far as it was read.
struct SegmentStreamState {
    std::string event_name;
    bool error_named = false;  // an "event: error" line was seen; stays set
    bool done = false;
    std::optional<nlohmann::json> error_data;
    std::string text;  // every "t" piece, in arrival order
    std::optional<StreamAudio> audio;
    std::optional<nlohmann::json> receipt;  // the last "receipt" data
    // A line that is no event field, comment or blank, or data that is not JSON, was skipped: what
    // came was not (all) this stream. It only decides how a stream that never finished is told.
    bool unreadable = false;
};

class SegmentEventReader {
public:
    enum class Read {
        more,     // go on with the next line
        stopped,  // "done" or error data: read no further
        invalid,  // the line is not valid UTF-8: a read failure
    };

    // One line without its line ending. When the line carries a text piece, *piece is set to it
    // (also when empty) and the caller forwards it as a token.
    Read on_line(std::string_view line, std::optional<std::string>* piece);

    // Whether a line (or the start of one) is of the stream's own forms: blank, a comment, or one of
    // the fields event, data, id and retry. Other text is skipped, but noted (unreadable).
    static bool known_line(std::string_view line);

    // The next line is the body's last, cut off without its line feed: data in it that does not
    // parse is a cut, not unreadable.
    void at_tail() { tail_ = true; }

    const SegmentStreamState& state() const { return state_; }
    SegmentStreamState take_state() { return std::move(state_); }

private:
    SegmentStreamState state_;
    bool tail_ = false;
};

}  // namespace korvana::net
