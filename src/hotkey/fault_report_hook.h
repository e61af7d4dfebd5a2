#pragma once
// The watchdog's automatic fault report: returns at once, the report goes out in the background.
#include <memory>
#include <string>

#include "hotkey/watchdog.h"

namespace korvana {
class LogRing;

struct WatchdogContext {
    std::string backend_url;
    std::shared_ptr<LogRing> log_ring;
};

void queue_hotkey_fault_report(const WatchdogContext& context, hotkey::FaultReason reason);

}  // namespace korvana
