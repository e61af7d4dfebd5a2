#include "hotkey/fault_report_hook.h"

namespace korvana {

// No sender yet: the account side's fault reports take this over. Until then the watchdog's
// alarm and recovery are only in the log.
void queue_hotkey_fault_report(const WatchdogContext&, hotkey::FaultReason) {}

}  // namespace korvana
