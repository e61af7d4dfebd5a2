#pragma once
// A Shell for this subsystem's tests: one window "popover" whose focus and rectangle the test sets,
// and a record of what was shown, hidden and emitted. Runs main-thread work inline.
#include <mutex>
#include <string>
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
    void run_on_main(std::function<void()> fn) override { fn(); }
    bool is_main_thread() const override { return true; }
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
    mutable std::mutex m_mutex;
    std::vector<Emitted> m_emitted;
};

}  // namespace korvana::hotkey::testing
