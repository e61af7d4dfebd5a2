#include "account/fault_report/fault_report.h"

#include <fmt/format.h>

#include "account/feedback_body.h"
#include "build_info.h"
#include "core/base/log.h"
#include "net/http.h"
#include "platform/tasks.h"

namespace korvana {

namespace {

std::string_view sentence(hotkey::FaultReason reason) {
    switch (reason) {
    case hotkey::FaultReason::hotkey_dead:
        return "hotkey listener stopped receiving input (watchdog alarm, repair did not restore it)";
    case hotkey::FaultReason::hotkey_recovered: return "hotkey listener recovered after a watchdog alarm";
    }
    return "";
}

}  // namespace

std::string_view fault_reason_text(hotkey::FaultReason reason) {
    switch (reason) {
    case hotkey::FaultReason::hotkey_dead: return "hotkey_dead";
    case hotkey::FaultReason::hotkey_recovered: return "hotkey_recovered";
    }
    return "";
}

std::string fault_report_body(hotkey::FaultReason reason) {
    FeedbackBody b;
    b.app_version = build::version;
    b.body = fmt::format("[automatic] {}", sentence(reason));
    b.kind = "diagnostics";
    b.platform = build::os_name;
    return feedback_body_text(b);  // diagnostics left unset: the key is not written
}

void send_fault_report(const std::string& url, const std::string& body, const std::shared_ptr<LogRing>& ring,
                       std::string_view reason, std::chrono::milliseconds timeout) {
    net::Request r;
    r.method = "POST";
    r.url = url;
    // No client key, no bearer, no device id: the report must not tell who sent it.
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body;
    r.timeout = timeout;
    long status = 0;
    net::ResponseHandler status_only;
    status_only.on_status = [&](long s) {
        status = s;
        return net::Flow::stop;
    };
    auto done = net::perform(r, status_only);
    if (!done) {
        write_log(ring, fmt::format("fault report: {} failed: {}", reason, done.error().message));
    } else if (status >= 200 && status <= 299) {
        write_log(ring, fmt::format("fault report: {} sent", reason));
    } else {
        write_log(ring, fmt::format("fault report: {} HTTP {}", reason, status));
    }
}

void queue_fault_report(platform::TaskRuntime& tasks, const std::string& backend_url,
                        const std::shared_ptr<LogRing>& ring, hotkey::FaultReason reason,
                        std::chrono::milliseconds timeout) {
    std::string url = backend_url + "/v1/feedback";
    std::string body = fault_report_body(reason);
    write_log(ring, fmt::format("fault report: queued ({})", fault_reason_text(reason)));
    // The blocking pool: the send may wait its whole limit on the network, which a task worker must not.
    tasks.spawn_blocking([url = std::move(url), body = std::move(body), ring, reason, timeout] {
        send_fault_report(url, body, ring, fault_reason_text(reason), timeout);
    });
}

void queue_hotkey_fault_report(const WatchdogContext& context, hotkey::FaultReason reason) {
    if (!context.tasks) return;  // a context built without a runtime has nowhere to send from
    queue_fault_report(*context.tasks, context.backend_url, context.log_ring, reason);
}

}  // namespace korvana
