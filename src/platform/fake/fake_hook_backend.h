/*
 * Holds one queue that both push and post append to, and next takes items from its front in order
 * without ever blocking. The installed flag, set by install and cleared by remove, decides whether
 * input items in that queue are delivered or dropped. Outcomes of install and remove come from
 * their own scripts.
 */
#pragma once
// Plays a scripted stream of input and commands to the hook thread's logic; ends with HookClosed.
#include <deque>
#include <functional>
#include <mutex>

#include "platform/hook_backend.h"

namespace korvana::platform {

class FakeHookBackend final : public HookBackend {
public:
    // Called with each item just before the hook thread gets it (outside the lock).
    std::function<void(const HookItem&)> on_deliver;

    void push(HookItem item) {
        std::lock_guard lock{m_mutex};
        m_items.push_back(item);
    }
    // Install outcomes in order; the last repeats. Empty: success.
    void script_install(std::deque<Result<void>> outcomes) {
        std::lock_guard lock{m_mutex};
        m_install = std::move(outcomes);
    }
    void script_remove(std::deque<RemoveOutcome> outcomes) {
        std::lock_guard lock{m_mutex};
        m_remove = std::move(outcomes);
    }
    void set_reachable(bool r) {
        std::lock_guard lock{m_mutex};
        m_reachable = r;
    }
    bool installed() const {
        std::lock_guard lock{m_mutex};
        return m_installed;
    }
    int posts() const {
        std::lock_guard lock{m_mutex};
        return m_posts;
    }

    Result<void> install() override {
        std::lock_guard lock{m_mutex};
        Result<void> r{};
        if (!m_install.empty()) {
            r = m_install.front();
            // The last outcome stays in place to repeat: with a failure then a success scripted,
            // the first install fails and all later ones succeed.
            if (m_install.size() > 1) m_install.pop_front();
        }
        // A failed install also clears the flag left by an earlier success.
        m_installed = r.has_value();
        return r;
    }
    std::optional<RemoveOutcome> remove() override {
        std::lock_guard lock{m_mutex};
        // Returns before the script is touched, so a remove with nothing installed uses up no
        // outcome.
        if (!m_installed) return std::nullopt;
        m_installed = false;
        RemoveOutcome o{};
        if (!m_remove.empty()) {
            o = m_remove.front();
            if (m_remove.size() > 1) m_remove.pop_front();
        }
        return o;
    }
    HookItem next() override {
        HookItem it = HookClosed{};
        {
            std::lock_guard lock{m_mutex};
            // Input only reaches an installed observer, as with the real one.
            for (;;) {
                if (m_items.empty()) {
                    it = HookClosed{};
                    break;
                }
                it = m_items.front();
                m_items.pop_front();
                bool is_input = std::holds_alternative<KeyEvent>(it) || std::holds_alternative<ButtonEvent>(it) ||
                                std::holds_alternative<MotionEvent>(it);
                // Input met while not installed is lost, not kept for later: with a key and then a
                // command queued, next drops the key and returns the command.
                if (!(is_input && !m_installed)) break;
            }
        }
        // Runs unlocked so that the callback may push or post; such items join the back of the
        // queue. It also sees the HookClosed given for an empty queue.
        if (on_deliver) on_deliver(it);
        return it;
    }
    bool post(HookCommand command) override {
        std::lock_guard lock{m_mutex};
        // Counts refused posts too.
        ++m_posts;
        if (!m_reachable) return false;
        m_items.push_back(command);
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<HookItem> m_items;
    std::deque<Result<void>> m_install;
    std::deque<RemoveOutcome> m_remove;
    bool m_installed = false;
    bool m_reachable = true;
    int m_posts = 0;
};

}  // namespace korvana::platform
