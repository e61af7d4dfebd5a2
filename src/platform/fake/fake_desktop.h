/*
 * Keeps a table of windows plus a few settings in memory, and answers the desktop's questions from
 * them. Setters script the state; the overrides read it, and only force_foreground and
 * return_focus_to_pointer change it, recording each call as they do. The foreground window and the
 * focus-follows-pointer flag are linked: a successful force_foreground sets the first and ends the
 * second. One mutex guards the state, but not the callback, which must be set before other threads
 * use the object.
 */
#pragma once
// A scripted desktop: windows with owners and classes, a pointer, monitors, idle time.
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "platform/desktop.h"

namespace korvana::platform {

class FakeDesktop final : public Desktop {
public:
    struct Window {
        std::uint32_t pid = 0;
        std::string window_class;
        std::optional<ScreenRect> monitor;
        bool takes_focus = true;  // false: force_foreground is refused (a closed window, say)
    };

    // Adding an id again replaces the whole earlier entry.
    void add_window(WindowId id, Window w) {
        std::lock_guard lock{m_mutex};
        m_windows[id] = std::move(w);
    }
    // The id need not be in the table; window_pid then answers 0 for it and window_class an empty
    // string.
    void set_foreground(WindowId id) {
        std::lock_guard lock{m_mutex};
        m_foreground = id;
    }
    void set_cursor(std::optional<ScreenPoint> p) {
        std::lock_guard lock{m_mutex};
        m_cursor = p;
    }
    void set_idle_ms(std::optional<std::uint64_t> ms) {
        std::lock_guard lock{m_mutex};
        m_idle = ms;
    }
    void set_window_manager(bool running) {
        std::lock_guard lock{m_mutex};
        m_has_wm = running;
    }
    // The focus follows the pointer: `foreground` then answers the window set as under it.
    void set_focus_follows_pointer(bool follows) {
        std::lock_guard lock{m_mutex};
        m_follows_pointer = follows;
    }
    std::vector<WindowId> focus_requests() const {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }
    std::size_t pointer_returns() const {
        std::lock_guard lock{m_mutex};
        return m_pointer_returns;
    }

    WindowId foreground() override {
        std::lock_guard lock{m_mutex};
        return m_foreground;
    }
    std::uint32_t window_pid(WindowId window) override {
        std::lock_guard lock{m_mutex};
        auto it = m_windows.find(window);
        return it == m_windows.end() ? 0 : it->second.pid;
    }
    std::string window_class(WindowId window) override {
        std::lock_guard lock{m_mutex};
        auto it = m_windows.find(window);
        return it == m_windows.end() ? std::string{} : it->second.window_class;
    }
    // Called at each force_foreground, before it acts.
    std::function<void(WindowId)> on_force_foreground;
    void force_foreground(WindowId window) override {
        // Runs before the lock is taken, because the mutex is not recursive: a callback that calls
        // a method such as set_foreground or add_window would otherwise deadlock. What it changes
        // there already counts for this request.
        if (on_force_foreground) on_force_foreground(window);
        std::lock_guard lock{m_mutex};
        // Recorded even when the window is unknown or refuses focus, so focus_requests shows
        // attempts, not successes.
        m_requests.push_back(window);
        auto it = m_windows.find(window);
        if (it != m_windows.end() && it->second.takes_focus) {
            m_foreground = window;
            m_follows_pointer = false;
        }
    }
    bool focus_follows_pointer() override {
        std::lock_guard lock{m_mutex};
        return m_follows_pointer;
    }
    void return_focus_to_pointer() override {
        std::lock_guard lock{m_mutex};
        ++m_pointer_returns;
        // Only without a window manager does the focus go back to the pointer; with one, just the
        // count rises. The foreground window stays as set in both cases.
        if (!m_has_wm) m_follows_pointer = true;
    }
    bool has_window_manager() override {
        std::lock_guard lock{m_mutex};
        return m_has_wm;
    }
    std::optional<ScreenPoint> cursor() override {
        std::lock_guard lock{m_mutex};
        return m_cursor;
    }
    // Empty both for an unknown window and for a known one with no monitor set.
    std::optional<ScreenRect> monitor_of(WindowId window) override {
        std::lock_guard lock{m_mutex};
        auto it = m_windows.find(window);
        if (it == m_windows.end()) return std::nullopt;
        return it->second.monitor;
    }
    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock{m_mutex};
        return m_idle;
    }

private:
    mutable std::mutex m_mutex;
    std::map<WindowId, Window> m_windows;
    WindowId m_foreground = 0;
    std::optional<ScreenPoint> m_cursor;
    std::optional<std::uint64_t> m_idle;
    std::vector<WindowId> m_requests;
    bool m_has_wm = true;
    bool m_follows_pointer = false;
    std::size_t m_pointer_returns = 0;
};

}  // namespace korvana::platform
