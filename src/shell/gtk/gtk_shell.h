#pragma once
// The desktop shell on GTK3 and WebKitGTK (X11): windows by label showing our pages from the
// korvana:// scheme, the page bridge, the tray and the main loop. Every window operation speaks
// physical pixels; the conversion with the window's scale happens in this file's .cpp only.
#include <memory>
#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/shell.h"

namespace korvana::shell {

class GtkShell final : public Shell {
public:
    // gtk_init must have run. The context must outlive the shell.
    GtkShell(const ShellContext& ctx, AppSpec spec);
    ~GtkShell() override;

    // Creates the configured windows (hidden where configured) and runs the setup hook.
    Result<void> start();
    // Runs the main loop until exit(); answers the exit code.
    int run_loop();

    bool window_exists(std::string_view label) const override;
    Result<void> build_window(const WindowSpec& spec) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> set_focus(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<bool> is_focused(std::string_view label) const override;
    Result<Rect> outer_rect(std::string_view label) const override;
    Result<void> set_position(std::string_view label, Position p) override;
    Result<void> set_size(std::string_view label, Size s) override;
    Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
    std::uint64_t native_handle(std::string_view label) const override;
    bool supports_transparency() const override;

    std::optional<Monitor> monitor_from_point(double x, double y) const override;
    std::optional<Monitor> primary_monitor() const override;
    std::optional<Monitor> current_monitor(std::string_view label) const override;

    void emit(std::string_view event, const nlohmann::json& payload) override;
    void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
    void emit_paced_to(std::string_view label, std::string_view event, const nlohmann::json& payload,
                       std::function<void()> ready) override;

    Result<MenuItem> create_menu_item(MenuItem item) override;
    Result<void> create_tray(TraySpec spec) override;
    Result<void> set_tray_menu(std::string_view tray_id, TrayMenu menu) override;
    Result<void> set_tray_tooltip(std::string_view tray_id, std::string_view text) override;
    Result<void> set_menu_item_text(std::string_view item_id, std::string_view text) override;
    std::optional<Icon> default_window_icon() const override;

    void run_on_main(std::function<void()> fn) override;
    bool is_main_thread() const override;
    void exit(int code) override;

    platform::Autostart& autostart() override;
    platform::TaskRuntime& tasks() override;
    Result<std::filesystem::path> app_data_dir() const override;
    Result<std::filesystem::path> app_log_dir() const override;

    // For tests and diagnostics: the URI a window's view shows, the tray's title (its tooltip)
    // and the labels of its menu as the widgets carry them.
    std::string page_uri(std::string_view label) const;
    std::string tray_title(std::string_view tray_id) const;
    std::vector<std::string> tray_labels(std::string_view tray_id) const;

    struct Impl;

private:
    void emit_text(std::string_view event, std::string text);
    std::unique_ptr<Impl> m;
};

// The whole process: single instance (a second launch hands over and exits 0), the X11 backend,
// GTK, the shell and its loop. Answers the exit code, or why the shell could not run.
// Once the main loop has run, the process ends there with the loop's exit code (end_process);
// an answer comes back only for a second launch or a failed start.
Result<int> run_shell(const ShellContext& ctx, AppSpec spec, int argc, char** argv);

// Ends the process with `code` without running destructors; sanitizer builds check for leaks first.
[[noreturn]] void end_process(int code);

}  // namespace korvana::shell
