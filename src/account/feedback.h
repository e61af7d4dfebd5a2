#pragma once
// send_feedback: the user's message, and on request the diagnostics text, to the account service.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/base/app_ctx.h"
#include "core/base/command_result.h"

namespace korvana {

struct FeedbackArgs {
    std::string kind;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string body;
    bool include_diagnostics = false;
};

inline constexpr const char* too_many_reports =
    "Too many reports sent from this network just now. Please try again later.";

struct FeedbackOptions {
    std::chrono::milliseconds timeout{20'000};  // the whole request, up to the answer's status
    // Blocking; the process's token cache by default.
    std::function<std::optional<std::string>()> read_token;
};

// One POST, blocking: null once the service accepted it (2xx), else the text the page shows. Runs on
// the calling thread; no lock is held across the request.
CommandResult send_feedback_with(AppCtx& ctx, const FeedbackArgs& args, const FeedbackOptions& options = {});

}  // namespace korvana
