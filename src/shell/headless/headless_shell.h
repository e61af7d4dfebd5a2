#pragma once
// A shell without a display, for tests: it records what it is asked (windows, emits, tray calls,
// exit), runs run_on_main closures when the test drives its loop, and can run an AppSpec's setup
// and deliver page calls the way the real shell does.
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace korvana::shell {

class HeadlessShell final : public Shell {
public:
    struct Options {
        platform::Autostart* autostart = nullptr;  // required
        platform::TaskRuntime* tasks = nullptr;    // required
        Result<std::filesystem::path> data_dir = make_error(ErrorCode::not_found, "no data directory");
        Result<std::filesystem::path> log_dir = make_error(ErrorCode::not_found, "no log directory");
        std::vector<Monitor> monitors;             // the first one is the primary
        std::optional<Icon> default_icon;
        bool composited = true;                    // a compositing manager runs
    };

    struct WindowState {
        WindowSpec spec;
        bool visible = false;
        bool focused = false;
        bool ignore_cursor = false;
        Rect rect;
    };
    struct Emitted {
        std::optional<std::string> target;  // none: to every window
        std::string event;
        nlohmann::json payload;
    };
    struct Answer {
        bool ok = false;
        nlohmann::json value;  // the value, or the rejection text
        std::string text;      // the value as the page would receive it, keys in the order sent
    };
    // The outcome of one page call; shared with the resolver, so async answers land here later,
    // possibly on another thread. The first answer is written before the count shows it, so a reader
    // that sees answers >= 1 may read answer; later answers are only counted.
    struct Call {
        std::atomic<int> answers = 0;
        std::optional<Answer> answer;
    };

    explicit HeadlessShell(Options options);

    // Runs the AppSpec's setup on this thread, which counts as the main thread, and keeps its
    // invoke handler for invoke().
    Result<void> run_setup(const AppSpec& spec);
    // A page call as the real shell delivers it: an unknown name is rejected with
    // "Command {} not found".
    std::shared_ptr<Call> invoke(std::string command, InvokeBody args = nlohmann::json::object(),
                                 std::string window_label = "popover");
    // Runs the closures queued by run_on_main, also those queued meanwhile; returns how many ran.
    int run_main_queue();

    // What was asked.
    std::vector<Emitted> emitted() const;
    std::optional<WindowState> window(std::string_view label) const;
    std::vector<TraySpec> trays() const;
    std::vector<std::string> tray_calls() const;  // "menu <id>", "tooltip <id> <text>", "item <id> <text>"
    std::optional<int> exit_code() const;
    // How many windows with this label were built so far (closed ones included).
    int builds(std::string_view label) const;

    // Scripted failures: the next build of `label`, every click-through request, every menu
    // entry created; none clears it. Compositing comes and goes with set_composited.
    void fail_next_build(std::string label, Error e);
    void fail_click_through(std::optional<Error> e);
    void fail_menu_items(std::optional<Error> e);
    void set_composited(bool composited);
    // A click on an entry of the tray's current menu, as the real shell delivers it: the quit
    // entry runs the tray's on_quit and exits with 0, a disabled or unknown entry does nothing.
    void click_tray_item(std::string_view tray_id, std::string_view item_id);

    // Shell.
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
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override;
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

private:
    Result<WindowState*> find_locked(std::string_view label);
    Result<const WindowState*> find_locked(std::string_view label) const;

    Options m_options;
    std::thread::id m_main;
    InvokeHandler m_handler;
    mutable std::mutex m_mutex;
    std::map<std::string, WindowState, std::less<>> m_windows;
    std::vector<Emitted> m_emitted;
    std::vector<TraySpec> m_trays;
    std::vector<std::string> m_tray_calls;
    std::deque<std::function<void()>> m_main_queue;
    std::optional<int> m_exit_code;
    std::uint64_t m_next_handle = 0x100;
    std::map<std::string, std::uint64_t, std::less<>> m_handles;
    std::map<std::string, int, std::less<>> m_builds;
    std::map<std::string, Error, std::less<>> m_build_failures;
    std::optional<Error> m_click_through_failure;
    std::optional<Error> m_menu_item_failure;
    bool m_composited = true;
};

}  // namespace korvana::shell
