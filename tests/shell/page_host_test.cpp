// The product pages in WebKitGTK under X, in the real application with its dispatcher: they load
// under the real policy without a console error, the diagnostics page opens the popover through
// the real trigger, the feedback page sends what was typed, and the stored theme paints both
// windows light or dark.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "dev_service.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::read_all;
using korvana::shell::testing::wait_exit;
namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// One run of the page host in a fresh private environment.
struct Host {
    std::string dir, calls, log;
    pid_t pid = -1;

    explicit Host(const std::string& theme) {
        dir = korvana::shell::testing::use_private_environment("pages");
        calls = dir + "/calls.jsonl";
        log = dir + "/host.log";
        const fs::path data = fs::path(dir) / "data" / korvana::testing_support::page_host_identifier;
        fs::create_directories(data);
        std::ofstream(data / "settings.json") << nlohmann::json{{"theme", theme}, {"app_lang", "en"}}.dump(2);
    }
    // Nothing listens on the discard port: a send there is refused by the connection.
    void start(const std::vector<std::string>& windows, const std::string& backend = "http://127.0.0.1:9") {
        std::vector<std::string> args = {"--calls", calls, "--backend", backend, "--reveal-popover"};
        args.insert(args.end(), windows.begin(), windows.end());
        ::setenv("KORVANA_PAGE_CONSOLE", "1", 1);
        pid = korvana::shell::testing::spawn_logged(KORVANA_PAGE_HOST, args, log);
    }
    ~Host() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!wait_exit(pid, 10s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    std::vector<nlohmann::json> commands(const std::string& name) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(calls);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded() && j.value("command", "") == name) out.push_back(j);
        }
        return out;
    }
    bool logged(const std::string& text) const { return read_all(log).find(text) != std::string::npos; }
    bool loaded(const std::string& path) const { return logged("korvana-probe: loaded " + path); }

    // The console lines that report a script error or a policy refusal.
    std::vector<std::string> console_errors() const {
        std::vector<std::string> out;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("CONSOLE")) continue;
            if (line.find("korvana-probe") != std::string::npos) continue;
            if (line.find("ERROR") != std::string::npos || line.find("Refused") != std::string::npos ||
                line.find("violat") != std::string::npos)
                out.push_back(line);
        }
        return out;
    }
};

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// The top-level window with exactly this title, and whether it is mapped (xdotool reads the
// UTF-8 names that GTK sets).
struct Found { Window id = 0; bool viewable = false; };
std::optional<Window> search(const std::string& title, bool only_visible) {
    const std::string command = std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") + "--name '^" +
                                title + "$' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    char line[64];
    std::optional<Window> found;
    if (std::fgets(line, sizeof line, p)) found = static_cast<Window>(std::strtoul(line, nullptr, 10));
    ::pclose(p);
    return found;
}
std::optional<Found> find_window(const std::string& title) {
    if (auto w = search(title, true)) return Found{*w, true};
    if (auto w = search(title, false)) return Found{*w, false};
    return std::nullopt;
}

bool mapped(const std::string& title) { return search(title, true).has_value(); }

int run(const std::string& command) { return std::system(command.c_str()); }

void focus(Window w) {
    run("xdotool windowraise " + std::to_string(w) + " windowfocus --sync " + std::to_string(w) + " >/dev/null 2>&1");
    std::this_thread::sleep_for(300ms);
}

void keys(const std::string& xdotool_args) {
    ASSERT_EQ(run("xdotool " + xdotool_args + " >/dev/null 2>&1"), 0) << xdotool_args;
    std::this_thread::sleep_for(200ms);
}

// A picture of the window as it stands on the screen, saved beside the other test output.
struct Shot {
    GdkPixbuf* pixbuf = nullptr;
    ~Shot() { if (pixbuf) g_object_unref(pixbuf); }
    // The most frequent colour of a rectangle: the ground of a box, whatever text it holds.
    std::uint32_t ground(int x0, int y0, int x1, int y1) const {
        std::map<std::uint32_t, int> count;
        const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
        const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const guchar* p = px + y * stride + x * channels;
                ++count[p[0] << 16 | p[1] << 8 | p[2]];
            }
        std::uint32_t best = 0;
        int most = -1;
        for (auto [c, n] : count)
            if (n > most) best = c, most = n;
        return best;
    }
};

std::unique_ptr<Shot> screenshot(Window w, const std::string& name) {
    XSync(xdisplay(), False);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(xdisplay(), w, &a)) return nullptr;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(xdisplay(), w, DefaultRootWindow(xdisplay()), 0, 0, &rx, &ry, &child);
    auto shot = std::make_unique<Shot>();
    shot->pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rx, ry, a.width, a.height);
    if (!shot->pixbuf) return nullptr;
    const std::string path = std::string(KORVANA_TEST_OUTPUT_DIR) + "/screenshots/" + name + ".png";
    fs::create_directories(fs::path(path).parent_path());
    gdk_pixbuf_save(shot->pixbuf, path.c_str(), "png", nullptr, nullptr);
    return shot;
}

int luminance(std::uint32_t c) { return ((c >> 16 & 0xff) * 299 + (c >> 8 & 0xff) * 587 + (c & 0xff) * 114) / 1000; }

class PageHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A display of its own: on a shared one the windows of other tests carry the same titles.
        ::unsetenv("DISPLAY");
        korvana::shell::testing::ensure_display();
        gdk_set_allowed_backends("x11");
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
};

// Both themes: the pages load clean, the stored theme paints the diagnostics window, and Tab and
// Space on "Open popover" run the real trigger, which shows the popover.
TEST_F(PageHost, pages_load_clean_take_the_stored_theme_and_diagnostics_opens_the_popover) {
    for (const std::string theme : {"light", "dark"}) {
        SCOPED_TRACE(theme);
        Host host(theme);
        host.start({"diagnostics", "feedback"});
        ASSERT_TRUE(wait_for([&] {
            return host.loaded("/index.html") && host.loaded("/diag.html") && host.loaded("/feedback.html") &&
                   mapped("Korvana diagnostics") && mapped("Korvana — send feedback");
        })) << read_all(host.log);
        // Both side windows confirm the theme from the settings; the diagnostics page refreshes.
        ASSERT_TRUE(wait_for([&] { return host.commands("get_settings").size() >= 3 && host.commands("get_diagnostics").size() >= 2; }))
            << read_all(host.calls);
        std::this_thread::sleep_for(1500ms);  // let the pages paint and report whatever they would

        auto diag = find_window("Korvana diagnostics");
        ASSERT_TRUE(diag);
        focus(diag->id);
        std::unique_ptr<Shot> shot;
        bool painted = wait_for([&] {
            shot = screenshot(diag->id, "webkit-diagnostics-" + theme);
            if (!shot) return false;
            const int status = luminance(shot->ground(14, 14, 560, 40));  // the status block
            const int logs = luminance(shot->ground(14, 240, 560, 330));  // the log box
            return theme == "light" ? status > 200 && logs > 200 : status < 70 && logs < 70;
        }, 20s);
        EXPECT_TRUE(painted) << "status ground " << std::hex << (shot ? shot->ground(14, 14, 560, 40) : 0) << " log ground "
                             << (shot ? shot->ground(14, 240, 560, 330) : 0);

        if (auto fb = find_window("Korvana — send feedback")) {
            focus(fb->id);
            screenshot(fb->id, "webkit-feedback-" + theme);
        }

        // Tab reaches "Open popover", the first control; Space presses it.
        focus(diag->id);
        keys("key Tab");
        keys("key space");
        ASSERT_TRUE(wait_for([&] { return !host.commands("trigger_test").empty(); }, 20s)) << read_all(host.calls);
        EXPECT_EQ(host.commands("trigger_test").front().value("window", ""), "diagnostics");
        EXPECT_TRUE(wait_for([&] { return host.logged("manual trigger (tray/diag)"); }));
        EXPECT_TRUE(wait_for([&] { return mapped("Korvana"); })) << read_all(host.log);
        // The web process paints on its own schedule, and the portal plays in: look again until
        // the panel's ground fills the header row.
        if (auto pop = find_window("Korvana")) {
            const bool drawn = wait_for([&] {
                auto shot = screenshot(pop->id, "webkit-menu-" + theme);
                if (!shot) return false;
                const int ground = luminance(shot->ground(4, 4, 300, 60));
                return theme == "light" ? ground > 200 : ground > 10 && ground < 70;
            }, 20s);
            EXPECT_TRUE(drawn) << "the popover's menu panel in the " << theme << " theme";
        }

        EXPECT_EQ(host.console_errors(), std::vector<std::string>{}) << read_all(host.log);
    }
}

// Typed with xdotool: Ctrl+Enter sends the trimmed fields, the refusal keeps the window open,
// Escape closes it.
TEST_F(PageHost, feedback_sends_what_was_typed_and_escape_closes_it) {
    Host host("dark");
    host.start({"feedback"});
    ASSERT_TRUE(wait_for([&] { return host.loaded("/feedback.html") && mapped("Korvana — send feedback"); })) << read_all(host.log);
    auto fb = find_window("Korvana — send feedback");
    ASSERT_TRUE(fb);
    focus(fb->id);
    ASSERT_TRUE(wait_for([&] { return korvana::shell::testing::feedback_name_field_focused(fb->id); }))
        << "the name field never showed the focus";
    // Name has the focus when the page opens; lower case only, so no Shift is tapped.
    keys("type --delay 40 '  ada lovelace  '");
    keys("key Tab Tab");
    keys("type --delay 40 '  it froze  '");
    keys("key ctrl+Return");
    ASSERT_TRUE(wait_for([&] { return !host.commands("send_feedback").empty(); }, 20s)) << read_all(host.calls);
    const auto sent = host.commands("send_feedback");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["window"], "feedback");
    EXPECT_EQ(sent[0]["args"], (nlohmann::json{{"kind", "feedback"}, {"name", "ada lovelace"}, {"email", nullptr},
                                               {"body", "it froze"}, {"includeDiagnostics", false}}));
    // Nothing answers at the backend: the send is refused and the window stays past the close delay.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(mapped("Korvana — send feedback"));
    keys("key Escape");
    EXPECT_TRUE(wait_for([&] { return !mapped("Korvana — send feedback"); }, 20s));
    EXPECT_EQ(host.console_errors(), std::vector<std::string>{}) << read_all(host.log);
}

// The message typed into the real feedback window reaches the account service as the page's body,
// and the window closes itself once the service took it.
TEST_F(PageHost, feedback_typed_in_the_window_reaches_the_service) {
    korvana::devservice::DevService service{KORVANA_CLIENT_KEY_FOR_TESTS};
    ASSERT_GT(service.start(0), 0);
    Host host("light");
    host.start({"feedback"}, service.base_url());
    ASSERT_TRUE(wait_for([&] { return host.loaded("/feedback.html") && mapped("Korvana — send feedback"); })) << read_all(host.log);
    auto fb = find_window("Korvana — send feedback");
    ASSERT_TRUE(fb);
    focus(fb->id);
    ASSERT_TRUE(wait_for([&] { return korvana::shell::testing::feedback_name_field_focused(fb->id); }))
        << "the name field never showed the focus";
    keys("type --delay 40 'grace'");
    keys("key Tab");
    keys("type --delay 40 'g@example.org'");
    keys("key Tab");
    keys("type --delay 40 'the popover opened twice'");
    keys("key ctrl+Return");
    auto posts = [&] {
        std::vector<korvana::devservice::RecordedRequest> out;
        for (auto& r : service.requests())
            if (r.path == "/v1/feedback") out.push_back(r);
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return !posts().empty(); }, 30s)) << read_all(host.log);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"app_version":"0.6.4","body":"the popover opened twice","diagnostics":null,)"
                            R"("email":"g@example.org","kind":"feedback","name":"grace","platform":"linux"})");
    EXPECT_EQ(sent[0].header("x-api-key"), std::optional<std::string>{KORVANA_CLIENT_KEY_FOR_TESTS});
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt) << "the host's store holds no token";
    EXPECT_TRUE(wait_for([&] { return host.logged("feedback sent (feedback)"); }, 20s)) << read_all(host.log);
    EXPECT_TRUE(wait_for([&] { return !mapped("Korvana — send feedback"); }, 20s)) << "closes after the thanks";
    EXPECT_EQ(host.console_errors(), std::vector<std::string>{}) << read_all(host.log);
}

}  // namespace
