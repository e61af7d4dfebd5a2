/*
 * Turns raw input from a hook backend into trigger, escape and click events and lets a second loop
 * run their handlers. hotkey_listener installs the hooks, reads items one after the other and
 * passes events through its Sender to a HotkeyChannel, which hotkey_event_loop empties. Repair and
 * kill commands reach it through the same backend, by way of the pointer in HookLink. When the
 * listener ends and the last Sender goes, the consumer finishes the queue and stops too.
 */
#include "hotkey/hook_thread.h"

#include <fmt/format.h>

#include "hotkey/gesture.h"
#include "hotkey/watchdog.h"

namespace korvana::hotkey {
namespace {

// Unhook failures are logged once per streak, again only after a success of the same kind.
struct UnhookLog {
    bool keyboard_logged = false;
    bool mouse_logged = false;
    // Each kind keeps its own streak, and an empty result changes neither. Keyboard outcomes fail,
    // fail, ok, fail log on the first and the fourth.
    void note(const std::optional<platform::RemoveOutcome>& r, const LogFn& log) {
        if (!r) return;
        if (r->keyboard_ok) {
            keyboard_logged = false;
        } else if (!keyboard_logged) {
            keyboard_logged = true;
            log("hotkey: failed to unhook keyboard hook");
        }
        if (r->mouse_ok) {
            mouse_logged = false;
        } else if (!mouse_logged) {
            mouse_logged = true;
            log("hotkey: failed to unhook mouse hook");
        }
    }
};

// Takes out earlier hooks first. The outcome is dropped here, so a caller that wants it logged
// calls remove() itself beforehand.
Result<void> install_hooks(platform::HookBackend& b) {
    (void)b.remove();
    return b.install();
}

}  // namespace

HotkeyChannel::Sender::Sender(std::shared_ptr<HotkeyChannel> ch) : m_ch{std::move(ch)} {
    std::lock_guard lock{m_ch->m_mutex};
    ++m_ch->m_senders;
}
HotkeyChannel::Sender::Sender(const Sender& other) : Sender(other.m_ch) {}
HotkeyChannel::Sender::~Sender() {
    if (!m_ch) return;  // moved from
    {
        std::lock_guard lock{m_ch->m_mutex};
        --m_ch->m_senders;
    }
    m_ch->m_cv.notify_all();
}
void HotkeyChannel::Sender::send(HotkeyEvent e) const {
    if (!m_ch) return;
    {
        std::lock_guard lock{m_ch->m_mutex};
        m_ch->m_queue.push_back(e);
    }
    m_ch->m_cv.notify_one();
}

std::pair<HotkeyChannel::Sender, std::shared_ptr<HotkeyChannel>> HotkeyChannel::create() {
    auto ch = std::shared_ptr<HotkeyChannel>(new HotkeyChannel());
    // The first sender is counted before anyone can call receive(), which would take zero senders
    // for a closed channel.
    return {Sender{ch}, ch};
}

std::optional<HotkeyEvent> HotkeyChannel::receive() {
    std::unique_lock lock{m_mutex};
    m_cv.wait(lock, [&] { return !m_queue.empty() || m_senders == 0; });
    if (m_queue.empty()) return std::nullopt;
    auto e = m_queue.front();
    m_queue.pop_front();
    return e;
}

bool post_to_hook_thread(HookLink& link, platform::HookCommand command) {
    // One load, so the null test and the call use the same pointer. Clearing the link does not
    // wait for a post under way, so the backend must outlive its posters.
    auto* b = link.backend.load();
    return b != nullptr && b->post(command);
}

std::uint32_t last_hook_tick(const HookLink& link) { return link.last_tick.load(std::memory_order_relaxed); }

void hotkey_listener(ListenerDeps d) {
    using namespace platform;
    // Published before the install, so that a re-install can be posted even if that install fails.
    d.link.backend.exchange(&d.backend);
    Gesture gesture;
    UnhookLog unhook;
    // Empty until the first re-install, whose outcome is therefore logged either way; later ones
    // log only on a change.
    std::optional<bool> last_reinstall_ok;
    auto touch = [&] { d.link.last_tick.store(tick_ms(d.clock.now()), std::memory_order_relaxed); };
    touch();
    if (auto r = install_hooks(d.backend)) {
        d.hotkey_ok->store(true);
        d.log("hotkey: low-level hooks installed");
    } else {
        d.hotkey_ok->store(false);
        d.log(fmt::format("hotkey: install failed: {}", r.error().message));
    }
    for (;;) {
        HookItem item = d.backend.next();
        if (auto* k = std::get_if<KeyEvent>(&item)) {
            touch();
            // The read time; the key's own server stamp, when it has one, times the gap.
            auto out = gesture.on_key(*k, d.clock.now(), d.popover_open->load());
            if (out.escape) d.sender.send(HotkeyEvent::escape);
            if (out.trigger) d.sender.send(HotkeyEvent::trigger);
        } else if (std::holds_alternative<ButtonEvent>(item)) {
            touch();
            if (Gesture::forwards_click(d.popover_open->load())) d.sender.send(HotkeyEvent::click);
        } else if (std::holds_alternative<MotionEvent>(item)) {
            touch();
        } else if (auto* c = std::get_if<HookCommand>(&item)) {
            if (*c == HookCommand::kill) {
                unhook.note(d.backend.remove(), d.log);
                d.log("hotkey: hooks killed on request (debug)");
            } else if (*c == HookCommand::reinstall) {
                unhook.note(d.backend.remove(), d.log);
                auto r = install_hooks(d.backend);
                if (r) {
                    d.hotkey_ok->store(true);
                    if (last_reinstall_ok != true) d.log("hotkey: re-install succeeded");
                } else {
                    d.hotkey_ok->store(false);
                    if (last_reinstall_ok != false)
                        d.log(fmt::format("hotkey: re-install failed: {}", r.error().message));
                }
                last_reinstall_ok = r.has_value();
            } else {
                // Any command but the two above ends the thread, so a new one needs its own
                // branch.
                break;
            }
        } else {
            break;  // HookClosed
        }
    }
    // Cleared before the unhook, so later posts report false instead of queueing for a loop that
    // has ended.
    d.link.backend.exchange(nullptr);
    unhook.note(d.backend.remove(), d.log);
    d.hotkey_ok->store(false);
    d.log("hotkey: message loop ended, listener stopping");
}

void hotkey_event_loop(std::shared_ptr<HotkeyChannel> receiver, ConsumerHandlers h) {
    // receive() has released the lock by the time a handler runs, so a slow handler does not hold
    // up send(). An unset handler drops its event.
    while (auto e = receiver->receive()) {
        switch (*e) {
        case HotkeyEvent::trigger: if (h.on_trigger) h.on_trigger(); break;
        case HotkeyEvent::escape: if (h.on_escape) h.on_escape(); break;
        case HotkeyEvent::click: if (h.on_click) h.on_click(); break;
        }
    }
}

}  // namespace korvana::hotkey
