/*
 * Turns a FeedbackBody into the JSON text that is posted, with an unset name or email written as
 * null.
 */
#include "account/feedback_body.h"

#include <nlohmann/json.hpp>

namespace korvana {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string feedback_body_text(const FeedbackBody& b) {
    nlohmann::json out = nlohmann::json::object();  // a map: its keys come out in byte order
    out["app_version"] = b.app_version;
    out["body"] = b.body;
    if (b.diagnostics) out["diagnostics"] = text_or_null(*b.diagnostics);
    out["email"] = text_or_null(b.email);
    out["kind"] = b.kind;
    out["name"] = text_or_null(b.name);
    out["platform"] = b.platform;
    // Indent -1 keeps the text on one line. The library's default error handler would throw on
    // invalid UTF-8.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvana
