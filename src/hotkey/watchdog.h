#pragma once
// One round of the hook watchdog as a pure state machine, and the thread that runs the rounds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hotkey/log_fn.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace korvana::hotkey {

enum class FaultReason { hotkey_dead, hotkey_recovered };

class WatchdogRound {
public:
    struct Outcome {
        std::optional<bool> set_hotkey_ok;
        std::vector<std::string> log_lines;  // in order
        std::optional<FaultReason> report;   // sent after the log lines
    };
    // A stale check must post the repair first and pass whether it was delivered.
    Outcome on_check(bool stale, bool post_delivered);

    // Whether a stale check now clears hotkey_ok: the caller stores that before posting the
    // repair, so a re-install that succeeds at once is not overwritten afterwards.
    bool stale_check_clears_ok() const { return !m_first_strike || m_alarmed; }

    bool first_strike() const { return m_first_strike; }
    bool alarmed() const { return m_alarmed; }

private:
    void note_post(bool delivered, Outcome& out);
    bool m_first_strike = true;
    bool m_alarmed = false;
    bool m_unreachable_logged = false;
};

// The hooks are stale when the user's last input is more than 5000 ms newer than the last hook
// callback (wrapping 32-bit millisecond ticks) and some process owns the foreground window.
bool hooks_stale(std::uint32_t last_input_tick, std::uint32_t last_hook_tick, bool foreground_owned);

struct WatchdogDeps {
    platform::Clock& clock;
    platform::Desktop& desktop;
    std::shared_ptr<std::atomic<bool>> hotkey_ok;
    LogFn log;
    std::function<bool()> post_reinstall;  // false: the hook thread could not be reached
    std::function<void(FaultReason)> report;
    std::function<std::uint32_t()> last_hook_tick;
};

// One check: reads idle time and the foreground, posts, applies the outcome. False when skipped.
bool watchdog_check(WatchdogRound& round, WatchdogDeps& deps);

// The watchdog thread's body: every 30 s one check, forever.
[[noreturn]] void hotkey_watchdog(WatchdogDeps deps);

// The milliseconds tick that LAST_HOOK_TICK and the idle time share.
std::uint32_t tick_ms(platform::Clock::Steady t);

}  // namespace korvana::hotkey
