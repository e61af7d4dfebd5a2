// The popover end to end in WebKitGTK: the real application with the product pages (page host) on a
// dev service, a GTK entry with a selection and a double Shift, each case on an X server of its own.
// It opens centred on the work area of the selection's screen at scales 1 and 2, lists before it
// reveals and prices after, keeps its listing for a reopen, shortens as the user types, hands its size
// to an edge drag and its place to a header drag, and closes when the focus goes back to the entry.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "platform/fake/private_session_bus.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support.h"
#include "tests/shell/x_scene.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::read_all;
using korvana::shell::testing::SceneSpec;
using korvana::shell::testing::XRect;
using korvana::shell::testing::XScene;
using korvana::testing::Child;

struct Case {
    const char* name;
    SceneSpec scene;
    int scale;
    int x, y, w;  // where the popover opens, physical
};

// A scene, the dev service, the entry application and the page host.
class Stage {
public:
    Stage(const std::string& name, const SceneSpec& spec, int scale, const std::vector<std::string>& windows = {})
        : m_dir(korvana::shell::testing::use_private_environment("open-" + name)), m_scene(spec) {
        m_calls = m_dir + "/calls.jsonl";
        m_log = m_dir + "/host.log";
        if (!m_scene.ready()) { m_why = "the X server did not start: " + m_scene.why(); return; }
        m_service = Child::spawn({KORVANA_DEVSERVICE, "--free-port", "--test-control"});
        auto url = m_service.line_with("korvana-devservice listening on ", 10s);
        if (!url) { m_why = "the dev service did not start"; return; }
        m_url = *url;
        m_entry = Child::spawn({"/usr/bin/python3", KORVANA_ENTRY_APP, "the quick brown fox"});
        auto xid = m_entry.line_with("window ", 15s);
        if (!xid) { m_why = "the entry application did not show"; return; }
        m_entry_window = std::stoul(*xid);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
        ::setenv("KORVANA_PAGE_CONSOLE", "1", 1);  // the page's load line
        std::vector<std::string> args = {"--calls", m_calls, "--backend", m_url};
        args.insert(args.end(), windows.begin(), windows.end());
        m_host = korvana::shell::testing::spawn_logged(KORVANA_PAGE_HOST, args, m_log);
        ::unsetenv("GDK_SCALE");
        ::unsetenv("KORVANA_PAGE_CONSOLE");
        // An open before the page subscribes to it would be lost: wait for the page too.
        m_ready = XScene::wait([&] { return logged("hotkey: low-level hooks installed"); }, 90s) &&
                  XScene::wait([&] { return logged("korvana-probe: loaded /index.html"); }, 90s) &&
                  XScene::wait([&] { return (m_popover = m_scene.find("Korvana", false)) != 0; }, 30s);
        std::this_thread::sleep_for(500ms);
    }
    ~Stage() {
        if (m_host > 0) {
            ::kill(m_host, SIGTERM);
            if (!korvana::shell::testing::wait_exit(m_host, 10s)) {
                ::kill(m_host, SIGKILL);
                ::waitpid(m_host, nullptr, 0);
            }
        }
        m_entry.say("quit\n");
        m_entry.stop();
        m_service.stop();
    }
    bool ready() const { return m_ready; }
    XScene& scene() { return m_scene; }
    Window popover() const { return m_popover; }
    std::string context() const { return m_why + "\n" + read_all(m_log) + "\n--- calls\n" + read_all(m_calls); }

    bool logged(const std::string& text) const { return read_all(m_log).find(text) != std::string::npos; }
    // The page's log messages, in order.
    std::vector<std::string> page_logs() const { return messages("log"); }
    std::size_t count_command(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : commands()) n += c == name;
        return n;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const auto& j : lines()) out.push_back(j.value("command", ""));
        return out;
    }
    std::size_t count_logs(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& m : page_logs()) n += m.starts_with(prefix);
        return n;
    }
    // What the dev service was asked, "METHOD path" in order.
    std::vector<std::string> requests() const {
        const auto text = korvana::testing::run_capture("curl -s " + m_url + "/_test/requests");
        auto j = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::string> out;
        if (!j.is_array()) return out;
        for (const auto& r : j) {
            const std::string path = r.value("path", "");
            const std::string method = r.value("method", "");
            // The page's cross-origin preflights are the web view's, not the page's requests; the
            // footer's wallet and identity refreshes are not the list's.
            if (path == "/v1/wallet" || path == "/v1/me") continue;
            if (path.starts_with("/v1/") && method != "OPTIONS") out.push_back(method + " " + path);
        }
        return out;
    }

    // Selects "quick" in the entry, gives it the focus and taps Shift twice; true once the page has
    // finished this open (its "open:" line) and the window shows.
    bool open(std::size_t nth) {
        m_entry.say("select 4 9\n");
        if (!m_entry.line_with("selected")) return false;
        m_scene.focus(m_entry_window);
        std::this_thread::sleep_for(450ms);  // no gesture left half-armed
        m_scene.double_shift();
        return XScene::wait([&] { return count_logs("open: ") >= nth && m_scene.viewable(m_popover); }, 30s);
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
        }, 20s);
        return last;
    }
    void focus_entry() { m_scene.focus(m_entry_window); }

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
    std::vector<std::string> messages(const std::string& command) const {
        std::vector<std::string> out;
        for (const auto& j : lines())
            if (j.value("command", "") == command && j["args"].is_object()) out.push_back(j["args"].value("message", ""));
        return out;
    }

    std::string m_dir;  // first: the X server and its window manager run in the private environment
    XScene m_scene;
    std::string m_calls, m_log, m_url, m_why;
    Child m_service, m_entry;
    unsigned long m_entry_window = 0;
    pid_t m_host = -1;
    Window m_popover = 0;
    bool m_ready = false;
};

// Centred horizontally by its width and vertically by the height a result is expected to reach (380
// logical), on the work area of the screen the selection is on.
TEST(popover_open, opens_centred_on_the_work_area_of_the_selections_screen) {
    const Case cases[] = {
        {"no window manager, 1280 x 800", {"1280x800", false, 0, "", false}, 1, 440, 210, 400},
        {"scale 2, 2560 x 1600", {"2560x1600", false, 0, "", false}, 2, 880, 420, 800},
        {"one monitor on the right half of a 2560 x 800 screen", {"2560x800", false, 0, "1280/339x800/212+1280+0", false}, 1,
         1720, 210, 400},
        {"openbox and a 40-pixel bottom panel", {"1280x800", true, 40, "", false}, 1, 440, 190, 400},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stage s("centre-" + std::to_string(i++), c.scene, c.scale);
        ASSERT_TRUE(s.ready()) << s.context();
        ASSERT_TRUE(s.open(1)) << s.context();
        auto r = s.settled();
        ASSERT_TRUE(r) << s.context();
        EXPECT_EQ(r->x, c.x) << *r;
        EXPECT_EQ(r->y, c.y) << *r;
        EXPECT_EQ(r->w, c.w) << *r;
        // Pictures of the real popover at scales 1 and 2 (the list painted, not a black box).
        if (c.scene.monitor.empty() && !c.scene.window_manager) {
            const std::string dir = std::string(KORVANA_TEST_OUTPUT_DIR) + "/screenshots";
            std::filesystem::create_directories(dir);
            std::this_thread::sleep_for(1s);
            EXPECT_TRUE(s.scene().screenshot(*r, dir + "/popover-scale-" + std::to_string(c.scale) + ".png"));
            // The page's pixels, read from the X server itself: mostly the dark theme's background
            // (26, 26, 32, its alpha dropped without a compositor), with text and the highlighted row.
            auto seen = s.scene().colours(*r);
            ASSERT_TRUE(seen);
            auto near = [](unsigned long a, unsigned long b) {
                for (int shift : {16, 8, 0})
                    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > 2)
                        return false;
                return true;
            };
            EXPECT_TRUE(near(seen->dominant, 0x1a1a20)) << std::hex << seen->dominant << "\n" << s.context();
            EXPECT_GT(seen->dominant_share, 0.4);
            EXPECT_GT(seen->distinct, 20u);
        }
    }
}

// Under a compositor the burst overlay runs its page, which asks once to be closed.
TEST(popover_open, burst_page_closes_itself_once_under_a_compositor) {
    SceneSpec scene;
    scene.compositor = true;
    Stage s("burst", scene, 1, {"burst"});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.logged("korvana-probe: loaded /burst.html"); }, 30s)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.count_command("close_burst") >= 1; }, 15s)) << s.context();
    std::this_thread::sleep_for(3s);  // past the page's end and the native backstop
    EXPECT_EQ(s.count_command("close_burst"), 1u) << s.context();
}

TEST(popover_open, lists_prices_reopens_fits_yields_and_closes_on_focus_loss) {
    Stage s("journey", {"1280x800", false, 0, "", false}, 1);
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.requests().size() >= 2; }, 20s)) << s.context();
    // The cold cache is listed before the reveal; the prices are asked after it.
    auto asked = s.requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "GET /v1/actions");
    EXPECT_EQ(asked[1], "POST /v1/credits/quote");
    XScene& x = s.scene();
    auto opened = s.settled();
    ASSERT_TRUE(opened);

    // Typing filters the list, and the window fits the shorter list.
    x.type("upper");
    std::optional<XRect> typed;
    EXPECT_TRUE(XScene::wait([&] { return (typed = x.rect(s.popover())) && typed->h < opened->h; }, 15s))
        << (typed ? *typed : XRect{}) << " after " << *opened << "\n" << s.context();
    typed = s.settled();
    ASSERT_TRUE(typed);

    // A drag on the window's edge hands the size to the user.
    const int ex = typed->x + typed->w - 3, ey = typed->y + typed->h - 3;
    x.move(ex, ey);
    x.press(true);
    x.glide(ex, ey, ex + 60, ey + 40);
    x.press(false);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("resize: the user owns the size now (") == 1; }, 15s))
        << s.context();
    auto resized = s.settled();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->w, typed->w + 60) << *resized;

    // The hand moves on from the corner (GDK's resize loop took the release, so only this move tells
    // the page the resize is over); then the focus goes back to the entry: the page dismisses the
    // popover and the window unmaps.
    x.glide(ex + 60, ey + 40, resized->x + resized->w / 2, resized->y + resized->h / 2);
    // Pointer moves may reach a busy page after a focus change made later: give them the time a hand
    // takes before it clicks elsewhere.
    std::this_thread::sleep_for(1500ms);
    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] {
        for (const auto& c : s.commands())
            if (c == "dismiss") return true;
        return false;
    }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));

    // A reopen within 15 minutes draws from the cache: no listing, the prices asked again.
    const std::size_t before = s.requests().size();
    ASSERT_TRUE(s.open(2)) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.requests().size() > before; }, 20s)) << s.context();
    std::this_thread::sleep_for(1s);
    asked = s.requests();
    const std::vector<std::string> again(asked.begin() + static_cast<long>(before), asked.end());
    EXPECT_EQ(again, std::vector<std::string>{"POST /v1/credits/quote"}) << s.context();

    // A drag on the header's plain part (its top padding, just inside the resize band) moves the
    // window by the pointer's travel.
    auto reopened = s.settled();
    ASSERT_TRUE(reopened);
    const int hx = reopened->x + 150, hy = reopened->y + 8;
    x.move(hx, hy);
    x.press(true);
    std::this_thread::sleep_for(400ms);  // the page asks for the move on the press
    x.glide(hx, hy, hx - 100, hy + 70);
    x.press(false);
    std::optional<XRect> moved;
    EXPECT_TRUE(XScene::wait([&] {
        return (moved = x.rect(s.popover())) && moved->x == reopened->x - 100 && moved->y == reopened->y + 70;
    }, 15s)) << (moved ? *moved : XRect{}) << " from " << *reopened << "\n" << s.context();

    // Without a window manager GDK's move loop takes the release, so the page never sees it: the
    // pointer moving free ends the move, and the focus going back to the entry closes the popover.
    ASSERT_TRUE(moved);
    x.glide(hx - 100, hy + 70, moved->x + 200, moved->y + 60);
    std::this_thread::sleep_for(1500ms);
    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("dismiss") == 2; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));
}

// Under a window manager that grabs the keyboard while it resizes (openbox), a resize from the border
// takes the focus from the page for its length; the popover stays open through it and closes once
// the focus, back after the resize, goes to the entry.
TEST(popover_open, a_border_resize_under_a_window_manager_keeps_it_open) {
    Stage s("resize-managed", {"1280x800", true, 0, "", false}, 1);
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    auto opened = s.settled();
    ASSERT_TRUE(opened);
    XScene& x = s.scene();
    const int ex = opened->x + opened->w - 3, ey = opened->y + opened->h - 3;
    x.move(ex, ey);
    x.press(true);
    x.glide(ex, ey, ex + 60, ey + 40);
    std::this_thread::sleep_for(500ms);  // the page has had the blur of the grab by now
    x.press(false);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("resize: the user owns the size now (") == 1; }, 15s))
        << s.context();
    auto resized = s.settled();
    ASSERT_TRUE(resized);
    EXPECT_EQ(resized->w, opened->w + 60) << *resized;
    EXPECT_EQ(s.count_command("dismiss"), 0u) << s.context();
    EXPECT_TRUE(x.viewable(s.popover()));

    s.focus_entry();
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("dismiss") == 1; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !x.viewable(s.popover()); }, 15s));
}

}  // namespace

// ---- running an action end to end -------------------------------------------------------------
// The whole road of a run in the real application: a private session bus with its own unlocked
// keyring and the accessibility bus, the page host on the dev service with the session's keyring,
// the entry application with a selection and a clipboard of the user's own.
namespace {
namespace run_e2e {

const std::string host_identifier = "app.korvana.pagehost";

std::string shots_dir() {
    const std::string dir = std::string(KORVANA_TEST_OUTPUT_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

std::string capture(const std::string& command) { return korvana::testing::run_capture(command); }

class RunStage {
public:
    RunStage() {
        const auto begun = std::chrono::steady_clock::now();
        // The keyring first: the bus and the keyring daemon take the environment as it is now.
        if (m_bus.address().empty() || !m_bus.start_keyring("run-e2e")) { m_why = "no session bus or keyring"; return; }
        m_dir = korvana::shell::testing::use_private_environment("open-run");
        m_scene.emplace(SceneSpec{});
        if (!m_scene->ready()) { m_why = "the X server did not start: " + m_scene->why(); return; }
        m_calls = m_dir + "/calls.jsonl";
        m_log = m_dir + "/host.log";
        m_service = Child::spawn({KORVANA_DEVSERVICE, "--free-port", "--test-control"});
        auto url = m_service.line_with("korvana-devservice listening on ", 10s);
        if (!url) { m_why = "the dev service did not start"; return; }
        m_url = *url;
        m_entry = Child::spawn({"/usr/bin/python3", KORVANA_ENTRY_APP, "hello brave new world"});
        auto xid = m_entry.line_with("window ", 15s);
        if (!xid) { m_why = "the entry application did not show"; return; }
        m_entry_window = std::stoul(*xid);
        // The user's own clipboard, held by a client that leaves once another takes it.
        m_clip = Child::spawn({"/bin/sh", "-c", "exec xclip -selection clipboard -quiet -i 2>/dev/null"});
        m_clip.say("user clip");
        ::close(m_clip.in);
        m_clip.in = -1;
        if (!XScene::wait([&] { return clipboard() == "user clip"; }, 10s)) { m_why = "xclip took no clipboard"; return; }
        ::unsetenv("NO_AT_BRIDGE");
        ::setenv("KORVANA_PAGE_CONSOLE", "1", 1);
        m_host = korvana::shell::testing::spawn_logged(KORVANA_PAGE_HOST,
                                                       {"--calls", m_calls, "--backend", m_url, "--keyring"}, m_log);
        ::unsetenv("KORVANA_PAGE_CONSOLE");
        m_ready = XScene::wait([&] { return logged("hotkey: low-level hooks installed"); }, 90s) &&
                  XScene::wait([&] { return logged("korvana-probe: loaded /index.html"); }, 90s) &&
                  XScene::wait([&] { return (m_popover = m_scene->find("Korvana", false)) != 0; }, 30s);
        if (!m_ready) m_why = "the page host did not come up";
        std::this_thread::sleep_for(500ms);
        std::printf("run e2e: start-up %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    }
    ~RunStage() {
        if (m_host > 0) {
            ::kill(m_host, SIGTERM);
            if (!korvana::shell::testing::wait_exit(m_host, 10s)) {
                ::kill(m_host, SIGKILL);
                ::waitpid(m_host, nullptr, 0);
            }
        }
        m_clip.stop();
        m_entry.say("quit\n");
        m_entry.stop();
        m_service.stop();
    }
    RunStage(const RunStage&) = delete;
    RunStage& operator=(const RunStage&) = delete;

    bool ready() const { return m_ready; }
    XScene& x() { return *m_scene; }
    std::string context() const { return m_why + "\n" + read_all(m_log) + "\n--- calls\n" + read_all(m_calls); }
    bool logged(const std::string& text) const { return read_all(m_log).find(text) != std::string::npos; }

    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_calls);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(j);
        }
        return out;
    }
    std::size_t count_page_logs(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& j : calls())
            if (j.value("command", "") == "log" && j["args"].is_object()) n += j["args"].value("message", "").starts_with(prefix);
        return n;
    }
    std::size_t count_command(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& j : calls()) n += j.value("command", "") == name;
        return n;
    }
    // The dev service's record of the run segments it was asked for.
    std::size_t segment_requests() const {
        auto j = nlohmann::json::parse(capture("curl -s " + m_url + "/_test/requests"), nullptr, false);
        std::size_t n = 0;
        if (j.is_array())
            for (const auto& r : j) n += r.value("method", "") == "POST" && r.value("path", "") == "/v1/runs/segment";
        return n;
    }
    bool script(const std::string& action, const nlohmann::json& s) const {
        const std::string file = m_dir + "/script.json";
        std::ofstream(file) << s.dump();
        return capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'content-type: application/json' --data-binary @" +
                       file + " " + m_url + "/_test/script/" + action) == "200";
    }
    std::string clipboard() const { return capture("timeout 5 xclip -selection clipboard -o 2>/dev/null"); }

    // Selects [from, to) in the entry, gives it the focus, taps Shift twice and types the filter;
    // true once the page has finished its nth open and shows.
    bool open_and_filter(int from, int to, std::size_t nth, const std::string& filter) {
        m_entry.say("select " + std::to_string(from) + " " + std::to_string(to) + "\n");
        if (!m_entry.line_with("selected")) return false;
        x().focus(m_entry_window);
        std::this_thread::sleep_for(450ms);  // no gesture left half-armed
        x().double_shift();
        if (!XScene::wait([&] { return count_page_logs("open: ") >= nth && x().viewable(m_popover); }, 30s)) return false;
        std::this_thread::sleep_for(300ms);
        x().type(filter);
        return true;
    }
    bool hidden() { return XScene::wait([&] { return !x().viewable(m_popover); }, 15s); }
    // The entry's text once it has changed to `text`.
    bool entry_reads(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end)
            if (auto t = m_entry.line_with("text ", 1s); t && *t == text) return true;
        return false;
    }
    // A picture of the popover as it stands.
    void shot(const std::string& name) {
        std::this_thread::sleep_for(400ms);  // the last paint and layout
        auto r = x().rect(m_popover);
        ASSERT_TRUE(r);
        EXPECT_TRUE(x().screenshot(*r, shots_dir() + "/run-" + name + ".png")) << name;
    }

private:
    korvana::platform::PrivateSessionBus m_bus;  // first: the bus and keyring outlive everything below
    std::string m_dir;
    std::optional<XScene> m_scene;
    std::string m_calls, m_log, m_url, m_why;
    Child m_service, m_entry, m_clip;
    unsigned long m_entry_window = 0;
    pid_t m_host = -1;
    Window m_popover = 0;
    bool m_ready = false;
};

// Streams a scripted answer, shows its changes, pastes it over the selection and leaves the
// user's clipboard as it was.
void run_paste(RunStage& s) {
    ASSERT_TRUE(s.script("uppercase", {{"lines", nlohmann::json::array({
                                                      nlohmann::json{{"line", R"(data: {"t":"BR"})"}, {"delay_ms", 100}},
                                                      nlohmann::json{{"line", R"(data: {"t":"A"})"}, {"delay_ms", 200}},
                                                      nlohmann::json{{"line", R"(data: {"t":"VE"})"}, {"delay_ms", 6000}},
                                                  })}}));
    ASSERT_TRUE(s.open_and_filter(6, 11, 1, "upper")) << s.context();
    s.x().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.segment_requests() == 1; }, 15s)) << s.context();
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(s.count_page_logs("done "), 0u) << "the answer ended before the mid-stream picture";
    s.shot("streaming");
    EXPECT_EQ(s.count_page_logs("done "), 0u) << "the streaming picture was taken after the end";
    ASSERT_TRUE(XScene::wait([&] { return s.count_page_logs("done 5 chars") == 1; }, 20s)) << s.context();
    s.shot("result");
    s.x().key(XK_d);
    s.shot("changes");
    s.x().key(XK_Return);
    EXPECT_TRUE(s.entry_reads("hello BRAVE new world")) << s.context();
    EXPECT_TRUE(s.hidden());
    EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == "user clip"; }, 10s)) << "clipboard: " << s.clipboard();
}

// A markdown answer draws as a table; C copies the markdown itself.
void table_copy(RunStage& s) {
    ASSERT_TRUE(s.open_and_filter(6, 15, 2, "table")) << s.context();
    s.x().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.count_page_logs("done ") == 2; }, 20s)) << s.context();
    s.shot("table");
    s.x().key(XK_c);
    EXPECT_TRUE(s.hidden());
    const std::string markdown = "| # | word | letters |\n|---|---|---|\n| 1 | BRAVE | 5 |\n| 2 | new | 3 |\n";
    EXPECT_TRUE(XScene::wait([&] { return s.clipboard() == markdown; }, 10s)) << "clipboard: " << s.clipboard();
}

void diagram(RunStage& s) {
    ASSERT_TRUE(s.open_and_filter(0, 11, 3, "diagram")) << s.context();
    s.x().key(XK_Return);
    EXPECT_TRUE(XScene::wait([&] { return s.logged("ui: mermaid: drew 1"); }, 30s)) << s.context();
    s.shot("diagram");
    s.x().key(XK_Escape);  // back to the list
    std::this_thread::sleep_for(300ms);
    s.x().key(XK_Escape);  // and closed
    EXPECT_TRUE(s.hidden());
}

// A refused segment shows the service's own words.
void refusal(RunStage& s) {
    ASSERT_TRUE(s.script("word_count", {{"status", 503}, {"body", R"({"message":"the service is resting"})"}}));
    const std::size_t before = s.segment_requests();
    ASSERT_TRUE(s.open_and_filter(0, 5, 4, "count")) << s.context();
    s.x().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.segment_requests() == before + 1; }, 15s)) << s.context();
    s.shot("error");
    s.x().key(XK_Escape);
    std::this_thread::sleep_for(300ms);
    s.x().key(XK_Escape);
    EXPECT_TRUE(s.hidden());
}

// A segment that misses a key opens the key page; the typed key lands in the keyring's
// client-secrets entry under that host and name, and the run goes out again.
void missing_key(RunStage& s) {
    ASSERT_TRUE(s.script("uppercase", {{"status", 424},
                                       {"body", R"({"code":"secret_missing","host":"api.example.test","name":"DEMO_KEY"})"}}));
    const std::size_t before = s.segment_requests();
    ASSERT_TRUE(s.open_and_filter(0, 5, 5, "upper")) << s.context();
    s.x().key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.segment_requests() == before + 1; }, 15s)) << s.context();
    std::this_thread::sleep_for(500ms);
    s.x().type("sk42brave");
    s.shot("key-page");
    ASSERT_TRUE(s.script("uppercase", {{"tokens", {"KEY ", "OK"}}}));
    s.x().key(XK_Return);
    EXPECT_TRUE(XScene::wait([&] { return s.count_command("secret_set") == 1; }, 15s)) << s.context();
    std::string stored;
    EXPECT_TRUE(XScene::wait([&] {
        stored = capture("secret-tool lookup service " + host_identifier + " account client-secrets");
        return !stored.empty();
    }, 15s));
    const auto list = nlohmann::json::parse(stored, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 1) << stored;
    EXPECT_EQ(list[0].value("host", ""), "api.example.test");
    EXPECT_EQ(list[0].value("name", ""), "DEMO_KEY");
    EXPECT_EQ(list[0].value("value", ""), "sk42brave");
    EXPECT_TRUE(XScene::wait([&] { return s.segment_requests() == before + 2; }, 15s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return s.count_page_logs("done 6 chars") == 1; }, 15s)) << s.context();
}

TEST(popover_run, streams_pastes_copies_draws_refuses_and_stores_a_missing_key) {
    RunStage s;
    ASSERT_TRUE(s.ready()) << s.context();
    const auto started = std::chrono::steady_clock::now();
    {
        SCOPED_TRACE("paste");
        run_paste(s);
    }
    {
        SCOPED_TRACE("table");
        table_copy(s);
    }
    {
        SCOPED_TRACE("diagram");
        diagram(s);
    }
    {
        SCOPED_TRACE("refusal");
        refusal(s);
    }
    {
        SCOPED_TRACE("missing key");
        missing_key(s);
    }
    std::printf("run e2e: the runs %.1f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace run_e2e
}  // namespace
