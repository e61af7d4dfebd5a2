/*
 * Reads a segment's event stream line by line and gathers the outcome in state_. The last event
 * name is remembered and decides what later data means: a receipt, an error or, under other names,
 * text or audio. Each text piece is both added to the state and handed to the caller, so the two
 * stay equal.
 */
#include "net/event_stream.h"

#include "net/utf8.h"

namespace korvana::net {

// Both directions are tested: "da" passes as the start of "data:", while "dat: 1" matches neither
// way.
bool SegmentEventReader::known_line(std::string_view raw) {
    const std::string_view line = trim_unicode_whitespace(raw);
    if (line.empty() || line.starts_with(':')) return true;
    for (std::string_view field : {"event:", "data:", "id:", "retry:"}) {
        // A line cut short may end inside its field's name.
        if (line.starts_with(field) || field.starts_with(line)) return true;
    }
    return false;
}

SegmentEventReader::Read SegmentEventReader::on_line(std::string_view raw,
                                                     std::optional<std::string>* piece) {
    // Cleared first, so a piece from the line before is not forwarded twice.
    piece->reset();
    if (!is_valid_utf8(raw)) return Read::invalid;
    const std::string_view line = trim_unicode_whitespace(raw);

    constexpr std::string_view event_field = "event:";
    constexpr std::string_view data_field = "data:";
    if (line.starts_with(event_field)) {
        state_.event_name = std::string(trim_unicode_whitespace(line.substr(event_field.size())));
        if (state_.event_name == "done") {
            state_.done = true;
            return Read::stopped;
        }
        if (state_.event_name == "error") state_.error_named = true;
        return Read::more;
    }
    if (!line.starts_with(data_field)) {  // blank lines, comments, id:, retry:
        if (!known_line(line)) state_.unreadable = true;
        return Read::more;
    }

    const std::string_view data = trim_unicode_whitespace(line.substr(data_field.size()));
    if (data.empty()) return Read::more;
    nlohmann::json value = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        // Skipped data leaves the event name in force for the next line.
        if (!tail_) state_.unreadable = true;
        return Read::more;
    }

    if (state_.event_name == "receipt") {
        state_.receipt = std::move(value);
        return Read::more;
    }
    // The name alone does not stop the reading; the first data that parses after it does.
    if (state_.event_name == "error") {
        state_.error_data = std::move(value);
        return Read::stopped;
    }
    if (!value.is_object()) return Read::more;
    // A string "t" wins over "audio" in the same object; a "t" of another type falls through to
    // it.
    if (const auto t = value.find("t"); t != value.end() && t->is_string()) {
        const auto& s = t->get_ref<const std::string&>();
        state_.text += s;
        *piece = s;
        return Read::more;
    }
    if (const auto audio = value.find("audio"); audio != value.end()) {
        if (!audio->is_object()) return Read::more;
        const auto b64 = audio->find("b64");
        if (b64 == audio->end() || !b64->is_string()) return Read::more;
        const auto mime = audio->find("mime");
        // Later audio replaces earlier audio, but an entry without a string "b64" has already
        // returned and leaves it alone.
        state_.audio = StreamAudio{
            mime != audio->end() && mime->is_string() ? mime->get<std::string>() : "audio/mpeg",
            b64->get<std::string>()};
    }
    return Read::more;
}

}  // namespace korvana::net
