#pragma once
// The watchdog's automatic fault report: returns at once, the report goes out in the background.
#include <memory>
#include <string>

#include "hotkey/watchdog.h"

namespace korvana {
class LogRing;
namespace platform {
class TaskRuntime;
}

struct WatchdogContext {
    std::string backend_url;
    std::shared_ptr<LogRing> log_ring;
    platform::TaskRuntime* tasks = nullptr;  // where the report is sent from; outlives the watchdog
};

// The application hands this to the hotkey watchdog as its report function.
void queue_hotkey_fault_report(const WatchdogContext& context, hotkey::FaultReason reason);

}  // namespace korvana
