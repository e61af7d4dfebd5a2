#pragma once
// A Shell for this subsystem's tests: one window "popover" whose focus and rectangle the test sets,
// and a record of what was shown, hidden and emitted. Runs main-thread work inline, or on a main
// thread of its own that answers late.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace korvana::hotkey::testing {

class RecordingShell final : public shell::Shell {
public:
    struct Emitted {
        std::string target;  // "*" for every window
        std::string event;
        std::string payload;  // the bytes as the page would receive them
    };

    bool has_popover = true;
    Result<bool> popover_focused = false;
    Result<shell::Rect> popover_rect = shell::Rect{{100, 100}, {300, 200}};
    std::uint64_t popover_handle = 0;
    std::vector<std::string> calls;  // "show popover", "hide popover", "focus popover"

    std::vector<Emitted> emitted() const {
        std::lock_guard lock{m_mutex};
        return m_emitted;
    }
    std::vector<std::string> call_log() const {
        std::lock_guard lock{m_mutex};
        return calls;
    }

    ~RecordingShell() override {
        {
            std::lock_guard lock{m_main_mutex};
            m_stop = true;
        }
        m_main_cv.notify_all();
        if (m_main.joinable()) m_main.join();
    }
    // From now on main-thread work runs on a thread of the shell's own, each closure `delay` after
    // it was queued: a main loop busy elsewhere. Closures still run in the order queued.
    void run_main_late(std::chrono::milliseconds delay) {
        m_delay = delay;
        m_main = std::thread([this] { main_loop(); });
    }
    // While held, nothing runs even when due: the test decides that the answer comes after the
    // caller stopped waiting, however slow the machine is.
    void hold_main(bool held) {
        {
            std::lock_guard lock{m_main_mutex};
            m_held = held;
        }
        m_main_cv.notify_all();
    }
    // Waits until every closure queued so far has run.
    void drain_main() {
        std::unique_lock lock{m_main_mutex};
        m_main_cv.wait(lock, [&] { return m_queue.empty() && !m_running; });
    }

    bool window_exists(std::string_view label) const override { return has_popover && label == "popover"; }
    Result<void> build_window(const shell::WindowSpec&) override { return {}; }
    Result<void> show(std::string_view l) override { return note("show", l); }
    Result<void> hide(std::string_view l) override { return note("hide", l); }
    Result<void> set_focus(std::string_view l) override { return note("focus", l); }
    Result<void> close(std::string_view l) override { return note("close", l); }
    Result<bool> is_focused(std::string_view) const override { return popover_focused; }
    Result<shell::Rect> outer_rect(std::string_view) const override { return popover_rect; }
    Result<void> set_position(std::string_view, shell::Position) override { return {}; }
    Result<void> set_size(std::string_view, shell::Size) override { return {}; }
    Result<void> set_ignore_cursor_events(std::string_view, bool) override { return {}; }
    std::uint64_t native_handle(std::string_view) const override { return popover_handle; }
    std::optional<shell::Monitor> monitor_from_point(double, double) const override { return std::nullopt; }
    std::optional<shell::Monitor> primary_monitor() const override { return std::nullopt; }
    std::optional<shell::Monitor> current_monitor(std::string_view) const override { return std::nullopt; }
    void emit(std::string_view event, const nlohmann::json& payload) override { record("*", event, payload.dump()); }
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override {
        record(std::string(label), event, payload.dump());
    }
    void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
        record("*", event, payload.dump());
    }
    Result<void> create_tray(shell::TraySpec) override { return {}; }
    Result<void> set_tray_menu(std::string_view, shell::TrayMenu) override { return {}; }
    Result<void> set_tray_tooltip(std::string_view, std::string_view) override { return {}; }
    Result<void> set_menu_item_text(std::string_view, std::string_view) override { return {}; }
    std::optional<shell::Icon> default_window_icon() const override { return std::nullopt; }
    void run_on_main(std::function<void()> fn) override {
        if (!m_main.joinable()) return fn();
        std::lock_guard lock{m_main_mutex};
        m_queue.emplace_back(std::chrono::steady_clock::now() + m_delay, std::move(fn));
        m_main_cv.notify_all();
    }
    bool is_main_thread() const override {
        return !m_main.joinable() || std::this_thread::get_id() == m_main.get_id();
    }
    void exit(int) override {}
    platform::Autostart& autostart() override { std::abort(); }
    platform::TaskRuntime& tasks() override { std::abort(); }
    Result<std::filesystem::path> app_data_dir() const override { return make_error(ErrorCode::not_found, "none"); }
    Result<std::filesystem::path> app_log_dir() const override { return make_error(ErrorCode::not_found, "none"); }

private:
    Result<void> note(const char* what, std::string_view l) {
        std::lock_guard lock{m_mutex};
        calls.push_back(std::string(what) + " " + std::string(l));
        return {};
    }
    void record(std::string target, std::string_view event, std::string payload) {
        std::lock_guard lock{m_mutex};
        m_emitted.push_back({std::move(target), std::string(event), std::move(payload)});
    }
    void main_loop() {
        std::unique_lock lock{m_main_mutex};
        for (;;) {
            m_main_cv.wait(lock, [&] { return m_stop || (!m_queue.empty() && !m_held); });
            if (m_stop) return;
            if (m_main_cv.wait_until(lock, m_queue.front().first, [&] { return m_stop || m_held; })) {
                if (m_stop) return;
                continue;
            }
            auto fn = std::move(m_queue.front().second);
            m_queue.pop_front();
            m_running = true;
            lock.unlock();
            fn();
            lock.lock();
            m_running = false;
            m_main_cv.notify_all();
        }
    }
    mutable std::mutex m_mutex;
    std::vector<Emitted> m_emitted;
    std::chrono::milliseconds m_delay{0};
    std::mutex m_main_mutex;
    std::condition_variable m_main_cv;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_queue;
    bool m_running = false;
    bool m_held = false;
    bool m_stop = false;
    std::thread m_main;
};

}  // namespace korvana::hotkey::testing
