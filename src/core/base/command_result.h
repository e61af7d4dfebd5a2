#pragma once
// What a page command's body answers: a JSON value, or a rejection of the page's call. Bodies live
// with their subsystems; the dispatcher's glue (core/commands) passes the answer on.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace korvana {

// A rejection: its text (English, for the log), and for a refusal the page words in its own
// language, the reason's code. A rejection without a code reaches the page as its bare text; one
// with a code as the record {"reason", "message"}.
struct CommandError {
    CommandError(std::string text) : message{std::move(text)} {}  // a bare text rejects as itself
    CommandError(const char* text) : message{text} {}
    CommandError(std::string reason_code, std::string text) : message{std::move(text)}, reason{std::move(reason_code)} {}

    bool operator==(std::string_view text) const { return reason.empty() && message == text; }
    friend std::ostream& operator<<(std::ostream& out, const CommandError& e) {
        return e.reason.empty() ? out << e.message : out << e.reason << ": " << e.message;
    }

    // What the page's call is rejected with.
    nlohmann::ordered_json page_value() const {
        if (reason.empty()) return message;
        return nlohmann::ordered_json{{"reason", reason}, {"message", message}};
    }

    std::string message;
    std::string reason;  // empty: no code
};

using CommandResult = std::expected<nlohmann::ordered_json, CommandError>;

}  // namespace korvana
