/*
 * Sends one feedback message as a blocking POST and turns the outcome into a command result. The
 * JSON body is filled first, then the request with its headers; the response handler stops the
 * transfer at the status, and that number alone decides between null, the rate-limit text and a
 * plain HTTP text.
 */
#include "account/feedback.h"

#include <fmt/format.h>

#include "account/feedback_body.h"
#include "build_info.h"
#include "core/base/diagnostics.h"
#include "core/token/session_token.h"
#include "net/http.h"

namespace korvana {

CommandResult send_feedback_with(AppCtx& ctx, const FeedbackArgs& args, const FeedbackOptions& options) {
    FeedbackBody body{build::version, args.body, std::nullopt, args.email, args.kind, args.name, build::os_name};
    // Taken now, so it holds the log up to this send.
    body.diagnostics = args.include_diagnostics ? std::optional<std::string>(diagnostics_text(ctx)) : std::nullopt;

    net::Request r;
    r.method = "POST";
    r.url = ctx.backend_url + "/v1/feedback";
    r.headers = {{"x-api-key", ctx.api_key}, {"Content-Type", "application/json"}};
    // A reader in the options replaces the process-wide token. Without a token, or with an empty
    // one, the request still goes out, just without the Authorization header.
    const auto token = options.read_token ? options.read_token() : read_session_token();
    if (token && !token->empty()) r.headers.push_back({"Authorization", "Bearer " + *token});
    r.body = feedback_body_text(body);
    r.timeout = options.timeout;

    long status = 0;
    net::ResponseHandler status_only;
    status_only.on_status = [&](long s) {
        status = s;
        return net::Flow::stop;  // only the status counts
    };
    auto done = net::perform(r, status_only);
    // No status arrived here, so the client's own message is returned instead of a meaningless
    // "HTTP 0".
    if (!done) return std::unexpected(done.error().message);
    if (status >= 200 && status <= 299) {
        write_log(ctx.log_ring, fmt::format("feedback sent ({})", args.kind));
        return nullptr;
    }
    write_log(ctx.log_ring, fmt::format("feedback failed: HTTP {}", status));
    if (status == 429) return std::unexpected(std::string{too_many_reports});
    return std::unexpected(fmt::format("HTTP {}", status));
}

}  // namespace korvana
