#pragma once
// The body of POST "/v1/feedback", shared by the user's feedback and the automatic fault reports.
#include <optional>
#include <string>

namespace korvana {

struct FeedbackBody {
    std::string app_version;
    std::string body;
    // Outer none: the key is left out (fault reports). Inner none: written as null.
    std::optional<std::optional<std::string>> diagnostics;
    std::optional<std::string> email;
    std::string kind;
    std::optional<std::string> name;
    std::string platform;
};

// Compact JSON, keys in byte order, every present key written (null as null), text outside ASCII as
// UTF-8; bytes that are not UTF-8 are replaced, never thrown over.
std::string feedback_body_text(const FeedbackBody& body);

}  // namespace korvana
