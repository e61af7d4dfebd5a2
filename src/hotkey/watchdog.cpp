/*
 * Detects hooks that have gone quiet while the user is still giving input, and asks for their
 * re-install. The loop keeps one WatchdogRound for its whole life, so strikes and the alarm carry
 * over from check to check. A check gathers ticks and foreground, posts the repair if stale, and
 * only then lets the round decide what to store, log and report.
 */
#include "hotkey/watchdog.h"

#include <thread>

namespace korvana::hotkey {

// Reached from the stale branches alone, so a healthy check does not end an unreachable streak; a
// delivered post does.
void WatchdogRound::note_post(bool delivered, Outcome& out) {
    if (delivered) {
        m_unreachable_logged = false;
    } else if (!m_unreachable_logged) {
        m_unreachable_logged = true;
        out.log_lines.emplace_back("hotkey: watchdog could not reach the listener thread to repair it");
    }
}

WatchdogRound::Outcome WatchdogRound::on_check(bool stale, bool post_delivered) {
    Outcome out;
    if (!stale) {
        m_first_strike = true;
        if (m_alarmed) {
            m_alarmed = false;
            out.set_hotkey_ok = true;
            out.log_lines.emplace_back("hotkey: hook is alive again");
            out.report = FaultReason::hotkey_recovered;
        }
        return out;
    }
    // Once alarmed, the strike is re-armed each time, so later stale checks stay in this branch
    // and the alarm is not repeated.
    if (m_first_strike) {
        note_post(post_delivered, out);
        m_first_strike = false;
        if (m_alarmed) {
            out.set_hotkey_ok = false;
            m_first_strike = true;
        }
        return out;
    }
    out.set_hotkey_ok = false;
    note_post(post_delivered, out);
    out.log_lines.emplace_back("hotkey: hook appears dead, repairing");
    out.report = FaultReason::hotkey_dead;
    m_first_strike = true;
    m_alarmed = true;
    return out;
}

bool hooks_stale(std::uint32_t last_input_tick, std::uint32_t last_hook_tick, bool foreground_owned) {
    // Unsigned subtraction survives the wrap: input 3000 and hook 4294964795 give 5501, stale.
    // Input older than the callback turns negative, so healthy.
    auto diff = static_cast<std::int32_t>(last_input_tick - last_hook_tick);
    return diff >= 5001 && foreground_owned;
}

std::uint32_t tick_ms(platform::Clock::Steady t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms));
}

bool watchdog_check(WatchdogRound& round, WatchdogDeps& deps) {
    auto idle = deps.desktop.idle_ms();
    if (!idle) return false;
    std::uint32_t now = tick_ms(deps.clock.now());
    std::uint32_t last_input = now - static_cast<std::uint32_t>(*idle);
    auto fg = deps.desktop.foreground();
    bool owned = fg != 0 && deps.desktop.window_pid(fg) != 0;
    bool stale = hooks_stale(last_input, deps.last_hook_tick(), owned);
    // Must be asked before on_check, which changes the state it reads.
    const bool clears = stale && round.stale_check_clears_ok();
    if (clears) deps.hotkey_ok->store(false);
    bool delivered = stale ? deps.post_reinstall() : true;
    auto out = round.on_check(stale, delivered);
    // A false stored before the post is not stored again, as the hook thread may have set true
    // since.
    if (out.set_hotkey_ok && (*out.set_hotkey_ok || !clears)) deps.hotkey_ok->store(*out.set_hotkey_ok);
    for (const auto& line : out.log_lines) deps.log(line);
    if (out.report && deps.report) deps.report(*out.report);
    return true;
}

void hotkey_watchdog(WatchdogDeps deps) {
    WatchdogRound round;
    for (;;) {
        deps.clock.sleep_for(std::chrono::seconds{30});
        watchdog_check(round, deps);
    }
}

}  // namespace korvana::hotkey
