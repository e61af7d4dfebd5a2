/*
 * Implements the shell interface in memory, so application code can run without a display and
 * tests can inspect what it did. Window, tray and event calls change or record state under
 * m_mutex, and the accessors return copies of it. Commands enter through invoke, which passes them
 * to the handler stored by run_setup. Work queued by run_on_main waits until run_main_queue is
 * called. Application callbacks run with the mutex released, so they can call back into the shell.
 */
#include "shell/headless/headless_shell.h"

#include <fmt/format.h>

namespace korvana::shell {

namespace {

Error no_window(std::string_view label) {
    return Error{ErrorCode::not_found, fmt::format("no window labelled {}", label)};
}

// The right and bottom edges are excluded, so side-by-side monitors share no point: with x from 0
// and a width of 1920, x = 1919 is inside and x = 1920 belongs to the neighbour.
bool contains(const Rect& r, double x, double y) {
    return x >= r.position.x && y >= r.position.y && x < r.position.x + static_cast<double>(r.size.width) &&
           y < r.position.y + static_cast<double>(r.size.height);
}

}  // namespace

HeadlessShell::HeadlessShell(Options options)
    : m_options{std::move(options)}, m_main{std::this_thread::get_id()}, m_composited{m_options.composited} {}

// The calling thread becomes the main thread, whichever thread built the object. The handler is
// stored before setup runs, so setup can already invoke commands.
Result<void> HeadlessShell::run_setup(const AppSpec& spec) {
    m_main = std::this_thread::get_id();
    m_handler = spec.invoke_handler;
    if (!spec.setup) return {};
    return spec.setup(*this);
}

// Runs the handler on the calling thread and returns the call record at once. The record may still
// be unanswered, since a handler can keep the resolver and answer later.
std::shared_ptr<HeadlessShell::Call> HeadlessShell::invoke(std::string command, InvokeBody args,
                                                           std::string window_label) {
    auto call = std::make_shared<Call>();
    // Shared with the sink because a late answer can arrive after this function has returned.
    auto mutex = std::make_shared<std::mutex>();
    Invoke inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.window_label = std::move(window_label);
    // The sink counts every answer that reaches it, so a test sees a second answer if one got through.
    inv.resolver = Resolver{[call, mutex](bool ok, nlohmann::ordered_json v) {
        std::lock_guard lock{*mutex};
        // Only the first answer is kept; later ones just raise the count. The text is dumped from
        // the ordered value because nlohmann::json sorts object keys: {"b":1,"a":2} keeps that
        // order in the text, while the converted value lists a first.
        if (!call->answer) call->answer = Answer{ok, nlohmann::json(v), v.dump()};
        // The count rises after the answer is stored, with release order, so a reader that loads a
        // non-zero count with acquire also sees the answer.
        call->answers.fetch_add(1, std::memory_order_release);
    }};
    // The resolver and name are copied before the handler gets the request, so the rejection below
    // does not depend on what the handler leaves in it.
    Resolver resolver = inv.resolver;
    std::string name = inv.command;
    bool handled = m_handler && m_handler(inv);
    // A missing handler and one that returns false are treated alike: the command is unknown.
    if (!handled) resolver.reject(fmt::format("Command {} not found", name));
    return call;
}

// Runs queued functions in order until the queue is empty and returns how many ran. The lock
// covers only taking one out, so a function may queue more, and those run in the same call. One
// that always queues itself again would keep this from returning.
int HeadlessShell::run_main_queue() {
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock{m_mutex};
            if (m_main_queue.empty()) return ran;
            fn = std::move(m_main_queue.front());
            m_main_queue.pop_front();
        }
        fn();
        ++ran;
    }
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const {
    std::lock_guard lock{m_mutex};
    return m_emitted;
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::nullopt;
    return it->second;
}

std::vector<TraySpec> HeadlessShell::trays() const {
    std::lock_guard lock{m_mutex};
    return m_trays;
}

std::vector<std::string> HeadlessShell::tray_calls() const {
    std::lock_guard lock{m_mutex};
    return m_tray_calls;
}

std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock{m_mutex};
    return m_exit_code;
}

// Counts the builds that got past the duplicate and injected-failure checks. Closing a window does
// not lower the count, so a rebuild shows as 2.
int HeadlessShell::builds(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    auto it = m_builds.find(label);
    return it == m_builds.end() ? 0 : it->second;
}

// Applies to one build: build_window removes the error as it returns it. Setting another for the
// same label first replaces the earlier one.
void HeadlessShell::fail_next_build(std::string label, Error e) {
    std::lock_guard lock{m_mutex};
    m_build_failures.insert_or_assign(std::move(label), std::move(e));
}

// Unlike a build failure this one stays in force until it is set to nullopt.
void HeadlessShell::fail_click_through(std::optional<Error> e) {
    std::lock_guard lock{m_mutex};
    m_click_through_failure = std::move(e);
}

void HeadlessShell::fail_menu_items(std::optional<Error> e) {
    std::lock_guard lock{m_mutex};
    m_menu_item_failure = std::move(e);
}

void HeadlessShell::set_composited(bool composited) {
    std::lock_guard lock{m_mutex};
    m_composited = composited;
}

// Acts as a user's click would. The callbacks are copied under the lock and called after it is
// released, since they may change the tray, which takes the same lock.
void HeadlessShell::click_tray_item(std::string_view tray_id, std::string_view item_id) {
    std::function<void(const std::string&)> handler;
    std::function<void()> on_quit;
    bool quit = false;
    {
        std::lock_guard lock{m_mutex};
        for (const auto& t : m_trays) {
            if (t.id != tray_id) continue;
            for (const auto& item : t.menu.items) {
                // Disabled items and separators do not react to a click, so no callback is picked
                // up and the call ends without effect.
                if (item.id != item_id || !item.enabled || item.kind == MenuItem::Kind::separator) continue;
                quit = item.kind == MenuItem::Kind::quit;
                handler = t.on_menu_event;
                on_quit = t.on_quit;
            }
        }
    }
    if (quit) {
        // A quit item skips the menu handler. on_quit runs before the exit is recorded, and
        // because exit keeps the first code, an on_quit that calls exit(3) leaves 3 and not 0.
        // This exit is the member function, so the process goes on.
        if (on_quit) on_quit();
        return exit(0);
    }
    if (handler) handler(std::string{item_id});
}

// The caller must hold m_mutex and keep it while using the pointer, which refers to the entry
// inside m_windows.
Result<HeadlessShell::WindowState*> HeadlessShell::find_locked(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::unexpected(no_window(label));
    return &it->second;
}

Result<const HeadlessShell::WindowState*> HeadlessShell::find_locked(std::string_view label) const {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::unexpected(no_window(label));
    return &it->second;
}

bool HeadlessShell::window_exists(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    return m_windows.find(label) != m_windows.end();
}

// The duplicate check comes first, so a refused duplicate does not use up an injected failure
// waiting for that label.
Result<void> HeadlessShell::build_window(const WindowSpec& spec) {
    std::lock_guard lock{m_mutex};
    if (m_windows.find(spec.label) != m_windows.end())
        return make_error(ErrorCode::invalid_argument, fmt::format("a window labelled {} exists", spec.label));
    if (auto f = m_build_failures.find(spec.label); f != m_build_failures.end()) {
        Error e = std::move(f->second);
        m_build_failures.erase(f);
        return std::unexpected(std::move(e));
    }
    ++m_builds[spec.label];
    WindowState w;
    w.spec = spec;
    w.visible = spec.visible;
    w.focused = spec.visible && spec.focus;
    if (spec.position) w.rect.position = *spec.position;
    // A physical size takes precedence over width and height, which are otherwise used as they
    // are, with no scale factor applied.
    w.rect.size = spec.physical_size ? *spec.physical_size
                                     : Size{static_cast<std::uint32_t>(spec.width), static_cast<std::uint32_t>(spec.height)};
    m_windows.emplace(spec.label, std::move(w));
    // close leaves the entry in m_handles and emplace does not overwrite it, so a label that is
    // built again keeps its first handle, although the counter still advances.
    m_handles.emplace(spec.label, m_next_handle++);
    return {};
}

Result<void> HeadlessShell::show(std::string_view label) {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    w->visible = true;
    return {};
}

// A hidden window loses its focus, and no other window receives it. Showing it again does not
// bring the focus back.
Result<void> HeadlessShell::hide(std::string_view label) {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    w->visible = false;
    w->focused = false;
    return {};
}

Result<void> HeadlessShell::set_focus(std::string_view label) {
    std::lock_guard lock{m_mutex};
    // The lookup comes before the loop, so an unknown label leaves the present focus untouched.
    auto w = TRY(find_locked(label));
    for (auto& [_, other] : m_windows) other.focused = false;
    w->focused = true;
    return {};
}

Result<void> HeadlessShell::close(std::string_view label) {
    std::lock_guard lock{m_mutex};
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return std::unexpected(no_window(label));
    m_windows.erase(it);
    return {};
}

Result<bool> HeadlessShell::is_focused(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    return w->focused;
}

Result<Rect> HeadlessShell::outer_rect(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    return w->rect;
}

Result<void> HeadlessShell::set_position(std::string_view label, Position p) {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    w->rect.position = p;
    return {};
}

Result<void> HeadlessShell::set_size(std::string_view label, Size s) {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    w->rect.size = s;
    return {};
}

Result<void> HeadlessShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
    std::lock_guard lock{m_mutex};
    auto w = TRY(find_locked(label));
    // The injected error blocks only switching click-through on; switching it off still works. On
    // failure the old setting stays.
    if (ignore && m_click_through_failure) return std::unexpected(*m_click_through_failure);
    w->ignore_cursor = ignore;
    return {};
}

bool HeadlessShell::supports_transparency() const {
    std::lock_guard lock{m_mutex};
    return m_composited;
}

std::uint64_t HeadlessShell::native_handle(std::string_view label) const {
    std::lock_guard lock{m_mutex};
    // Handles outlive their windows in m_handles, so the window itself is checked first; a closed
    // or unknown label gives 0.
    if (m_windows.find(label) == m_windows.end()) return 0;
    auto it = m_handles.find(label);
    return it == m_handles.end() ? 0 : it->second;
}

// When monitors overlap, the first one in the options wins. No lock is needed, as the monitor list
// is not changed after construction.
std::optional<Monitor> HeadlessShell::monitor_from_point(double x, double y) const {
    for (const auto& m : m_options.monitors)
        if (contains(Rect{m.position, m.size}, x, y)) return m;
    return std::nullopt;
}

// By convention here the first monitor in the options is the primary one.
std::optional<Monitor> HeadlessShell::primary_monitor() const {
    if (m_options.monitors.empty()) return std::nullopt;
    return m_options.monitors.front();
}

// Goes by the window's top-left corner and not by the larger overlap: a window at x = 1900 that is
// 400 wide still belongs to a monitor spanning 0 to 1920. An unknown label, or a corner outside
// all monitors, gives none.
std::optional<Monitor> HeadlessShell::current_monitor(std::string_view label) const {
    Rect r;
    {
        std::lock_guard lock{m_mutex};
        auto w = find_locked(label);
        if (!w) return std::nullopt;
        r = (*w)->rect;
    }
    return monitor_from_point(r.position.x, r.position.y);
}

// The empty label marks a broadcast, which tells it apart from an emit_to record.
void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock{m_mutex};
    m_emitted.push_back({std::nullopt, std::string{event}, payload});
}

// The label is recorded without checking that such a window exists, so events sent to closed
// windows show up as well.
void HeadlessShell::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock{m_mutex};
    m_emitted.push_back({std::string{label}, std::string{event}, payload});
}

// The item comes back unchanged and is not stored; it becomes known to the shell only as part of a
// tray's menu.
Result<MenuItem> HeadlessShell::create_menu_item(MenuItem item) {
    std::lock_guard lock{m_mutex};
    if (m_menu_item_failure) return std::unexpected(*m_menu_item_failure);
    return item;
}

Result<void> HeadlessShell::create_tray(TraySpec spec) {
    std::lock_guard lock{m_mutex};
    for (const auto& t : m_trays)
        if (t.id == spec.id) return make_error(ErrorCode::invalid_argument, fmt::format("tray {} exists", spec.id));
    m_trays.push_back(std::move(spec));
    return {};
}

Result<void> HeadlessShell::set_tray_menu(std::string_view tray_id, TrayMenu menu) {
    std::lock_guard lock{m_mutex};
    // Recorded before the tray is looked up, so calls that fail with not_found are in the log too.
    // The tooltip and item text setters do the same.
    m_tray_calls.push_back(fmt::format("menu {}", tray_id));
    for (auto& t : m_trays)
        if (t.id == tray_id) {
            t.menu = std::move(menu);
            return {};
        }
    return make_error(ErrorCode::not_found, fmt::format("no tray {}", tray_id));
}

Result<void> HeadlessShell::set_tray_tooltip(std::string_view tray_id, std::string_view text) {
    std::lock_guard lock{m_mutex};
    m_tray_calls.push_back(fmt::format("tooltip {} {}", tray_id, text));
    for (auto& t : m_trays)
        if (t.id == tray_id) {
            t.tooltip = std::string{text};
            return {};
        }
    return make_error(ErrorCode::not_found, fmt::format("no tray {}", tray_id));
}

// Searches the menus of all trays and changes only the first item with this id.
Result<void> HeadlessShell::set_menu_item_text(std::string_view item_id, std::string_view text) {
    std::lock_guard lock{m_mutex};
    m_tray_calls.push_back(fmt::format("item {} {}", item_id, text));
    for (auto& t : m_trays)
        for (auto& item : t.menu.items)
            if (item.id == item_id) {
                item.text = std::string{text};
                return {};
            }
    return make_error(ErrorCode::not_found, fmt::format("no menu item {}", item_id));
}

std::optional<Icon> HeadlessShell::default_window_icon() const { return m_options.default_icon; }

// Nothing runs here, even when called on the main thread; the function waits for run_main_queue.
void HeadlessShell::run_on_main(std::function<void()> fn) {
    std::lock_guard lock{m_mutex};
    m_main_queue.push_back(std::move(fn));
}

bool HeadlessShell::is_main_thread() const { return std::this_thread::get_id() == m_main; }

// Records the request without ending anything. The first code wins, so exit(2) followed by exit(0)
// leaves 2.
void HeadlessShell::exit(int code) {
    std::lock_guard lock{m_mutex};
    if (!m_exit_code) m_exit_code = code;
}

// The options must supply this object, and the task runtime below, before either is asked for.
platform::Autostart& HeadlessShell::autostart() { return *m_options.autostart; }
platform::TaskRuntime& HeadlessShell::tasks() { return *m_options.tasks; }
Result<std::filesystem::path> HeadlessShell::app_data_dir() const { return m_options.data_dir; }
Result<std::filesystem::path> HeadlessShell::app_log_dir() const { return m_options.log_dir; }

}  // namespace korvana::shell
