#pragma once
// Automatic fault reports of the hotkey watchdog: one POST to "/v1/feedback" without any identity,
// sent once from the task runtime; the log line is all that remains of it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "account/fault_report/fault_report_hook.h"
#include "hotkey/watchdog.h"

namespace korvana {

class LogRing;
namespace platform {
class TaskRuntime;
}

inline constexpr std::chrono::milliseconds fault_report_timeout{15'000};

// "hotkey_dead", "hotkey_recovered": the reason as the log lines name it.
std::string_view fault_reason_text(hotkey::FaultReason reason);
// The report's six keys, compact and sorted; no diagnostics, no identity.
std::string fault_report_body(hotkey::FaultReason reason);

// Blocking: the POST and its one log line. Nothing is retried or kept.
void send_fault_report(const std::string& url, const std::string& body, const std::shared_ptr<LogRing>& ring,
                       std::string_view reason, std::chrono::milliseconds timeout = fault_report_timeout);

// Logs "queued", hands the send to `tasks` and returns without waiting for the network.
void queue_fault_report(platform::TaskRuntime& tasks, const std::string& backend_url,
                        const std::shared_ptr<LogRing>& ring, hotkey::FaultReason reason,
                        std::chrono::milliseconds timeout = fault_report_timeout);

}  // namespace korvana
