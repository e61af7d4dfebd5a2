#pragma once
// The popover end to end on an X server of the test's own: the dev service (its test controls on), a
// GTK entry holding a line of text and the page host on the service's URL. The test drives it as a
// user would (double Shift, keys, clicks on what the page reports) and reads back the page's commands,
// the service's request log, the X clipboard and pictures of the popover. What differs between the
// tests (the entry's text, the scale, the host's options, the page's reports, the accessibility
// bridge, a host started at once or after the test's own set-up) is in StageOptions. Include after
// gtest (Xlib's macros).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/shell/test_support.h"
#include "tests/shell/x_scene.h"
#include "tests/support/child_process.h"

namespace korvana::shell::testing {

struct StageOptions {
    SceneSpec scene{};
    std::string entry_text = "the quick brown fox";
    std::vector<std::string> entry_args{};  // the entry program's options before its text ("--copy-after", "800")
    std::optional<int> gdk_scale{};        // GDK_SCALE for the page host; left as it is without one
    std::vector<std::string> host_args{};  // more of the host's options: "--keyring", window names (page_host.h)
    bool reports = false;                  // --report: the page logs what report(), text_of() and click() read
    bool accessibility_bridge = false;     // the host's accessibility bridge (NO_AT_BRIDGE unset)
    bool start_host = true;                // false: the test sets the service up first, then calls start_host()
    bool page_keys = false;                // --keys: page_key() presses keys inside the page
    std::vector<std::string> extensions_off{};  // X extensions the server leaves out (XScene)
    std::vector<std::pair<std::string, std::string>> host_env{};  // more environment, for the host alone
    // The host's line that says its hotkey is up; the host counts as ready once it is logged.
    std::string hotkey_line = "hotkey: low-level hooks installed";
    // false: start_host() returns as soon as the hotkey is up and the window exists, the page maybe
    // still loading, as a user's first double Shift may come.
    bool wait_for_page = true;
    // Another build's page host (the stream benchmark sets one beside the other); empty: this build's.
    std::string host_exe{};
};

class PageHostStage {
public:
    PageHostStage(const std::string& name, StageOptions options = {})
        : m_dir(use_private_environment("stage-" + name)), m_scene(options.scene, options.extensions_off),
          m_options(std::move(options)) {
        using namespace std::chrono_literals;
        m_calls = m_dir + "/calls.jsonl";
        m_log = m_dir + "/host.log";
        if (!m_scene.ready()) { m_why = "the X server did not start: " + m_scene.why(); return; }
        m_service = korvana::testing::Child::spawn({KORVANA_DEVSERVICE, "--free-port", "--test-control"});
        auto url = m_service.line_with("korvana-devservice listening on ", 10s);
        if (!url) { m_why = "the dev service did not start"; return; }
        m_url = *url;
        std::vector<std::string> entry{"/usr/bin/python3", KORVANA_ENTRY_APP};
        entry.insert(entry.end(), m_options.entry_args.begin(), m_options.entry_args.end());
        entry.push_back(m_options.entry_text);
        m_entry = korvana::testing::Child::spawn(entry);
        auto xid = m_entry.line_with("window ", 15s);
        if (!xid) { m_why = "the entry application did not show"; return; }
        m_entry_window = std::stoul(*xid);
        m_ready = true;
        if (m_options.start_host) start_host();
    }
    ~PageHostStage() {
        stop_host();
        m_clip.stop();
        m_entry.say("quit\n");
        m_entry.stop();
        m_service.stop();
    }
    PageHostStage(const PageHostStage&) = delete;
    PageHostStage& operator=(const PageHostStage&) = delete;

    // Starts the page host (at once, or once the test has set up the service) and waits for its
    // hooks, the popover's page and window.
    bool start_host() {
        using namespace std::chrono_literals;
        if (!m_ready) return false;
        if (m_options.accessibility_bridge) ::unsetenv("NO_AT_BRIDGE");
        else ::setenv("NO_AT_BRIDGE", "1", 1);
        if (m_options.gdk_scale) ::setenv("GDK_SCALE", std::to_string(*m_options.gdk_scale).c_str(), 1);
        ::setenv("KORVANA_PAGE_CONSOLE", "1", 1);  // the page's load line (and its reports)
        std::vector<std::string> args = {"--calls", m_calls, "--backend", m_url};
        if (m_options.reports) args.push_back("--report");
        if (m_options.page_keys) args.insert(args.end(), {"--keys", m_dir + "/keys"});
        args.insert(args.end(), m_options.host_args.begin(), m_options.host_args.end());
        // A restarted host appends to the same log: only what this start wrote counts.
        const std::size_t from = read_all(m_log).size();
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [k, v] : m_options.host_env) {
            const char* was = std::getenv(k.c_str());
            saved.emplace_back(k, was ? std::optional<std::string>(was) : std::nullopt);
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        m_host = spawn_logged(m_options.host_exe.empty() ? std::string(KORVANA_PAGE_HOST) : m_options.host_exe, args, m_log);
        for (const auto& [k, v] : saved) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
        if (m_options.gdk_scale) ::unsetenv("GDK_SCALE");
        ::unsetenv("KORVANA_PAGE_CONSOLE");
        auto since = [&](const std::string& text) { return read_all(m_log).find(text, from) != std::string::npos; };
        // An open before the page subscribes to it would be lost: wait for the page too.
        m_ready = XScene::wait([&] { return since(m_options.hotkey_line); }, 90s) &&
                  (!m_options.wait_for_page ||
                   XScene::wait([&] { return since("korvana-probe: loaded /index.html"); }, 90s)) &&
                  XScene::wait([&] { return (m_popover = m_scene.find("Korvana", false)) != 0; }, 30s);
        if (!m_ready) m_why = "the page host did not get ready";
        if (m_options.wait_for_page) std::this_thread::sleep_for(500ms);
        return m_ready;
    }
    // Ends the page host as the session's end does (SIGTERM); start_host() starts it again on the
    // same data directory, as the next login would.
    void stop_host() {
        if (m_host <= 0) return;
        ::kill(m_host, SIGTERM);
        if (!wait_exit(m_host, std::chrono::seconds(10))) {
            ::kill(m_host, SIGKILL);
            ::waitpid(m_host, nullptr, 0);
        }
        m_host = -1;
        m_popover = 0;
    }
    // The page host the next start_host() starts (empty: this build's).
    void use_host(std::string exe) { m_options.host_exe = std::move(exe); }
    const std::string& log_path() const { return m_log; }
    // Marks the stage not ready, for a part of the test's own set-up that went wrong.
    void fail(const std::string& why) {
        m_ready = false;
        m_why = why;
    }

    bool ready() const { return m_ready; }
    pid_t host_pid() const { return m_host; }
    // A key pressed inside the popover's page (page_keys), by its KeyboardEvent name ("1", "v").
    void page_key(const std::string& key) const { std::ofstream(m_dir + "/keys", std::ios::app) << key << "\n"; }
    XScene& scene() { return m_scene; }
    Window popover() const { return m_popover; }
    const std::string& url() const { return m_url; }
    const std::string& dir() const { return m_dir; }
    std::string context() const { return m_why + "\n" + read_all(m_log) + "\n--- calls\n" + read_all(m_calls); }
    bool logged(const std::string& text) const { return read_all(m_log).find(text) != std::string::npos; }

    // POSTs `body` (JSON) to one of the service's control routes; true on a 200.
    bool control(const std::string& path, const std::string& body) const {
        const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
                                "--data-binary @- '" + m_url + path + "' <<'KORVANA_EOF'\n" + body + "\nKORVANA_EOF\n";
        return korvana::testing::run_capture(cmd) == "200";
    }
    // Every request the service logged: {method, path, headers, body, ...}.
    nlohmann::json requests() const {
        auto j = nlohmann::json::parse(korvana::testing::run_capture("curl -s " + m_url + "/_test/requests"), nullptr, false);
        return j.is_array() ? j : nlohmann::json::array();
    }
    std::size_t count_requests(const std::string& method, const std::string& path_prefix) const {
        std::size_t n = 0;
        for (const auto& r : requests())
            n += r.value("method", "") == method && r.value("path", "").starts_with(path_prefix);
        return n;
    }

    // The last value the page reported for `key` (page_host.h's --report), if any.
    std::optional<std::string> report(const std::string& key) const {
        auto all = reports(key);
        if (all.empty()) return std::nullopt;
        return all.back();
    }
    // Every value the page reported for `key`, in order.
    std::vector<std::string> reports(const std::string& key) const {
        const std::string prefix = "korvana-probe: " + key + " ";
        std::istringstream in(read_all(m_log));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(prefix);
            if (at != std::string::npos) out.push_back(line.substr(at + prefix.size()));
        }
        return out;
    }
    // The native side's own log lines (after "[korvana] HH:MM:SS ") that begin with `prefix`.
    std::vector<std::string> native_logs(const std::string& prefix) const {
        const std::string mark = "[korvana] ";
        std::istringstream in(read_all(m_log));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) {
            for (auto at = line.find(mark); at != std::string::npos; at = line.find(mark, at + 1)) {
                const std::size_t time = at + mark.size(), text = time + 9;  // past "HH:MM:SS "
                const bool timed = line.size() > text && line[time + 2] == ':' && line[time + 5] == ':';
                if (timed && line.compare(text, prefix.size(), prefix) == 0) {
                    const auto next = line.find(mark, text);
                    out.push_back(line.substr(text, next == std::string::npos ? std::string::npos : next - text));
                }
            }
        }
        return out;
    }
    // A reported element text, unquoted.
    std::optional<std::string> text_of(const std::string& id) const {
        auto quoted = report("text #" + id);
        if (!quoted) return std::nullopt;
        auto j = nlohmann::json::parse(*quoted, nullptr, false);
        return j.is_string() ? std::optional(j.get<std::string>()) : std::nullopt;
    }
    bool wait_report(const std::string& key, const std::string& value, std::chrono::milliseconds limit) const {
        return XScene::wait([&] { return report(key) == value; }, limit);
    }
    bool wait_text(const std::string& id, const std::string& value, std::chrono::milliseconds limit) const {
        return XScene::wait([&] { return text_of(id) == value; }, limit);
    }

    // A left click in the middle of a reported element (a scale-1 view: CSS pixels are the window's),
    // once it is reported on screen with the panel still: the page reports a new view before the boxes
    // of that moment, so a test that has just read the view may still find the last view's box, and a
    // box read while an animation scales the panel is not where the element comes to rest.
    bool click(const std::string& id) {
        int x = 0, y = 0, w = 0, h = 0;
        auto on_screen = [&] {
            if (report("motion").value_or("still") != "still") return false;
            auto box = report("rect #" + id);
            if (!box) return false;
            std::istringstream in(*box);
            return static_cast<bool>(in >> x >> y >> w >> h) && w > 0 && h > 0;
        };
        auto win = m_scene.rect(m_popover);
        if (!win || !XScene::wait(on_screen, std::chrono::seconds(15))) return false;
        m_scene.move(win->x + x + w / 2, win->y + y + h / 2);
        m_scene.press(true);
        m_scene.press(false);
        return true;
    }

    // Selects [from, to) of the entry's text ("quick" of the default), gives it the focus and taps
    // Shift twice; true once the page has finished its nth open (its "open:" line) and the window shows,
    // and with the reports on, once they show the filter the open emptied (not an earlier open's text).
    bool open(std::size_t nth, int from = 4, int to = 9) {
        using namespace std::chrono_literals;
        if (!select_and_tap(from, to, true)) return false;
        return XScene::wait([&] { return count_logs("open: ") >= nth && m_scene.viewable(m_popover); }, 30s) &&
               (!m_options.reports || wait_report("filter", "\"\"", 15s));
    }
    // Types `lower_case` into the list's filter (--report) until the page reads it there: on a loaded
    // machine a key typed before the field has the focus is lost, and an earlier open's text stays.
    bool filter_to(const std::string& lower_case) {
        using namespace std::chrono_literals;
        const std::string want = nlohmann::json(lower_case).dump();
        for (int attempt = 0; attempt < 3 && report("filter") != want; ++attempt) {
            const std::string shown = report("filter").value_or("\"\"");
            for (std::size_t i = 2; i < shown.size(); ++i) m_scene.key(XK_BackSpace);
            m_scene.type(lower_case);
            (void)wait_report("filter", want, 5s);
        }
        return report("filter") == want;
    }
    void focus_entry() { m_scene.focus(m_entry_window); }
    // From the list (the page's reports on): the settings page by the keyboard alone, Tab to the gear
    // and Enter; true once it shows. Signed in, the balance line is a stop before the gear, so each
    // Tab waits for the ring to move and the next one goes on until the gear has it.
    bool open_settings_by_keys() {
        using namespace std::chrono_literals;
        if (!wait_report("view", "menu", 15s)) return false;
        // Keys go where the focus is: to the popover once it holds it, not before.
        if (!XScene::wait([&] { return report("focus").value_or("").starts_with("in"); }, 15s)) return false;
        for (int press = 0; press < 3 && report("kfocus") != "settings-btn"; ++press) {
            const std::size_t seen = reports("kfocus").size();
            m_scene.key(XK_Tab);
            if (!XScene::wait([&] { return reports("kfocus").size() > seen; }, 15s)) return false;
        }
        if (report("kfocus") != "settings-btn") return false;
        m_scene.key(XK_Return);
        return wait_report("view", "settings", 15s);
    }
    // From the list (the page's reports on): types `filter` (see filter_to) and presses Enter on the row
    // it leaves first; true once the key is sent. What the run shows is the caller's to wait for.
    bool start_from_list(const std::string& filter) {
        using namespace std::chrono_literals;
        // The page filters the list as it reads the field: once filter_to saw the text there, the
        // row Enter runs is the one the filter leaves first.
        if (!wait_report("view", "menu", 15s) || !filter_to(filter)) return false;
        m_scene.key(XK_Return);
        return true;
    }
    // As start_from_list; true once that run's result is complete.
    bool run_from_list(const std::string& filter) {
        using namespace std::chrono_literals;
        return start_from_list(filter) && wait_report("view", "result", 20s) &&
               wait_report("result-ready", "true", 30s);
    }
    // Selects [from, to) in the entry and taps Shift twice, the focus given to the entry first or
    // left where it is; waits for nothing after the taps.
    bool select_and_tap(int from, int to, bool give_focus) {
        using namespace std::chrono_literals;
        if (!select(from, to)) return false;
        if (give_focus) focus_entry();
        std::this_thread::sleep_for(450ms);  // no gesture left half-armed
        m_scene.double_shift();
        return true;
    }
    // Selects [from, to) in the entry, which takes the focus within its window.
    bool select(int from, int to) {
        m_entry.say("select " + std::to_string(from) + " " + std::to_string(to) + "\n");
        return m_entry.line_with("selected").has_value();
    }
    unsigned long entry_window() const { return m_entry_window; }
    // The entry's text once it has changed to `text`.
    bool entry_reads(const std::string& text) {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end)
            if (auto t = m_entry.line_with("text ", 1s); t && *t == text) return true;
        return false;
    }
    // The popover's rectangle once it has stood still for a moment.
    std::optional<XRect> settled() {
        std::optional<XRect> last;
        int still = 0;
        XScene::wait([&] {
            auto now = m_scene.rect(m_popover);
            still = now && last && *now == *last ? still + 1 : 0;
            last = now;
            return still >= 10;
        }, std::chrono::seconds(20));
        return last;
    }
    bool shown() { return m_scene.viewable(m_popover); }
    // Once the popover has gone.
    bool hidden() { return XScene::wait([&] { return !shown(); }, std::chrono::seconds(15)); }
    // A picture of `area` as screenshots/<name>.png in the test output; its path.
    std::optional<std::string> picture(const XRect& area, const std::string& name) {
        const std::string out = std::string(KORVANA_TEST_OUTPUT_DIR) + "/screenshots";
        std::filesystem::create_directories(out);
        const std::string path = out + "/" + name + ".png";
        if (!m_scene.screenshot(area, path)) return std::nullopt;
        return path;
    }
    // A picture of the popover once it has settled.
    std::optional<std::string> photograph(const std::string& name) {
        auto r = settled();
        if (!r) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the view paints what it laid out
        return picture(*r, name);
    }

    // The user's own clipboard holding `text`, kept by a client that leaves once another takes it;
    // false (and the stage not ready) when it did not take it.
    bool hold_clipboard(const std::string& text) {
        using namespace std::chrono_literals;
        m_clip = korvana::testing::Child::spawn({"/bin/sh", "-c", "exec xclip -selection clipboard -quiet -i 2>/dev/null"});
        m_clip.say(text);
        ::close(m_clip.in);
        m_clip.in = -1;
        if (XScene::wait([&] { return clipboard() == text; }, 10s)) return true;
        fail("xclip took no clipboard");
        return false;
    }
    // The X clipboard's text, as another application pastes it.
    static std::string clipboard() {
        return korvana::testing::outside_clipboard();
    }

    // The commands the page sent, by name, in order.
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& j : lines()) out.push_back(j.value("command", ""));
        return out;
    }
    std::size_t count_command(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : commands()) n += c == name;
        return n;
    }
    // The page's log messages, in order.
    std::vector<std::string> page_logs() const {
        std::vector<std::string> out;
        for (const auto& j : lines())
            if (j.value("command", "") == "log" && j["args"].is_object()) out.push_back(j["args"].value("message", ""));
        return out;
    }
    std::size_t count_logs(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& m : page_logs()) n += m.starts_with(prefix);
        return n;
    }

private:
    std::vector<nlohmann::json> lines() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_calls);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }

    std::string m_dir;  // first: the X server and its window manager run in the private environment
    XScene m_scene;
    StageOptions m_options;
    std::string m_calls, m_log, m_url, m_why;
    korvana::testing::Child m_service, m_entry, m_clip;
    unsigned long m_entry_window = 0;
    pid_t m_host = -1;
    Window m_popover = 0;
    bool m_ready = false;
};

}  // namespace korvana::shell::testing
