// The GTK shell under a real X server with the test pages: windows, the bridge, the policy,
// the navigation lock, the tray, the second launch and a screenshot.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "shell/gtk/gtk_shell.h"
#include "tests/shell/test_support.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvana::shell {
namespace {

using namespace std::chrono_literals;
using testing::read_all;
using testing::wait_exit;

// Drives one GtkShell inside the test process and judges it by what the X server reports and by
// what the pages log through the dispatcher. Except in the second-launch test, which spawns its
// own processes, the tests share one static Harness, so windows and the popover's state carry over
// from one test to the next. Its constructor keeps a fixed order: display and environment first,
// then the X11 backend, which GDK must be told before GTK starts, then the shell. Effects arrive
// while the main loop runs, so a test acts and then waits with pump_until. The shell, declared
// last, is destroyed before the dispatcher whose handler it was given.
struct Harness {
    testing::TestDispatcher dispatcher;
    ShellContext ctx;
    std::unique_ptr<GtkShell> shell;

    Harness() {
        testing::ensure_display();
        testing::use_private_environment("shell");
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");
        ctx = testing::test_context();
        AppSpec spec;
        spec.invoke_handler = dispatcher.handler();
        shell = std::make_unique<GtkShell>(ctx, std::move(spec));
        // A failed start becomes an exception here, because a constructor has no result to return.
        auto started = shell->start();
        if (!started) throw std::runtime_error(started.error().message);
    }
};

Harness& harness() {
    // Built on the first call and kept until the process ends. If the constructor throws, the
    // static stays uninitialised and the next test that calls this tries again.
    static Harness h;
    return h;
}

using testing::pump_until;

// The condition never holds, so only the time limit ends the pumping. This suits checks that
// something did not happen, where there is no event to wait for.
void pump_for(std::chrono::milliseconds d) { pump_until([] { return false; }, d); }

// The ASSERT leaves this helper only: the calling test records the failure and then goes on to its
// own checks.
void wait_ready(Harness& h) { ASSERT_TRUE(pump_until([&] { return h.dispatcher.has_log("ready"); })) << "page never got ready"; }

// This is GDK's own connection, so it must not be closed here. The server handles one connection's
// requests in order, so a query made through it sees the requests GDK sent before it.
Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

// Reads a window property that holds a list of atoms and returns their names. A window without the
// property gives an empty list, the same as a property with no atoms.
std::vector<std::string> atom_list(Window w, const char* property) {
    Display* d = xdisplay();
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::string> out;
    // The length counts 32-bit units, so at most 64 atoms are read. Asking for XA_ATOM leaves n at
    // 0 when the property has another type.
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                           &data) == Success && data) {
        // Xlib hands back 32-bit items as an array of C longs, whatever the size of a long, so the
        // cast to Atom, an unsigned long, steps through them correctly.
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            out.emplace_back(name);
            // Each name is a separate Xlib allocation and is freed once copied; the property's
            // data is freed after the loop.
            XFree(name);
        }
        XFree(data);
    }
    return out;
}

// Returns the decorations field of the window's Motif hints, or -1 when there is no usable hint.
// That keeps a window that asks for no decorations (0) apart from one that says nothing.
long motif_decorations(Window w) {
    Display* d = xdisplay();
    Atom a = XInternAtom(d, "_MOTIF_WM_HINTS", False), type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long decorations = -1;
    // The property's type is the same atom as its name, so `a` is passed twice. Five items cover
    // the whole hint structure.
    if (XGetWindowProperty(d, w, a, 0, 5, False, a, &type, &format, &n, &after, &data) == Success && data) {
        auto* v = reinterpret_cast<long*>(data);
        // Item 0 holds the flags, and its bit 2 says that item 2, the decorations, is filled in.
        // Flags of 2 with a third item of 0 give 0; flags of 1 leave the result at -1.
        if (n >= 3 && (v[0] & 2)) decorations = v[2];  // MWM_HINTS_DECORATIONS
        XFree(data);
    }
    return decorations;
}

// The check for an unmapped window holds only while no earlier test has shown the shared popover,
// so a test that shows it belongs after this one.
TEST(shell_gtk, popover_starts_hidden_frameless_on_top_and_shows_its_page) {
    Harness& h = harness();
    ASSERT_TRUE(h.shell->window_exists("popover"));
    const Window xid = static_cast<Window>(h.shell->native_handle("popover"));
    ASSERT_NE(xid, 0u);
    XWindowAttributes attrs{};
    ASSERT_TRUE(XGetWindowAttributes(xdisplay(), xid, &attrs));
    EXPECT_EQ(attrs.map_state, IsUnmapped);  // created hidden
    const auto rect = h.shell->outer_rect("popover");
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->size, (Size{320, 140}));  // logical 320 × 140 at scale 1

    // The page runs before the first show.
    wait_ready(h);
    EXPECT_EQ(h.shell->page_uri("popover"), "korvana://app/index.html");

    ASSERT_TRUE(h.shell->show("popover"));
    // Mapping is asynchronous, so the server is asked again until the window and its ancestors are
    // mapped. The state and geometry below are read only after that.
    ASSERT_TRUE(pump_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(xdisplay(), xid, &a) && a.map_state == IsViewable;
    }));
    const auto state = atom_list(xid, "_NET_WM_STATE");
    const std::set<std::string> states(state.begin(), state.end());
    EXPECT_TRUE(states.contains("_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(states.contains("_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_EQ(motif_decorations(xid), 0);  // no frame, no title bar
    Window root;
    int x, y;
    unsigned w, hgt, border, depth;
    ASSERT_TRUE(XGetGeometry(xdisplay(), xid, &root, &x, &y, &w, &hgt, &border, &depth));
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(hgt, 140u);

    // A screenshot of the shown popover: the page's colours, not an empty rectangle. The web process
    // paints on its own schedule, so look again until the page shows or the time is up.
    int rx = 0, ry = 0;
    Window child;
    // The x and y from XGetGeometry are relative to the parent window, which a window manager may
    // have put around this one. The screenshot is cut from the root window and needs root
    // coordinates.
    XTranslateCoordinates(xdisplay(), xid, root, 0, 0, &rx, &ry, &child);
    const std::string png = std::string(KORVANA_TEST_OUTPUT_DIR) + "/popover.png";
    std::set<std::uint32_t> colours;
    std::size_t page_blue = 0;
    pump_until([&] {
        // Taken from the root window, so it shows what is really on the screen at that place. A
        // null result means no picture yet and leads to another try.
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), rx, ry, 320, 140);
        if (!shot) return false;
        gdk_pixbuf_save(shot, png.c_str(), "png", nullptr, nullptr);
        // Each try starts its counts afresh and overwrites the PNG, so after the wait the figures
        // and the file both describe the last picture taken.
        colours.clear();
        page_blue = 0;
        // A row may be padded and a pixel may have three or four channels, so the pixel address is
        // worked out from both values and not from the width.
        const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        for (int row = 0; row < 140; ++row)
            for (int col = 0; col < 320; ++col) {
                const guchar* p = px + row * stride + col * channels;
                // Packs the three channels into one number: 0x2d, 0x6c and 0xdf become 0x2d6cdf.
                // An alpha channel, if there is one, is left out.
                colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
                if (p[0] == 0x2d && p[1] == 0x6c && p[2] == 0xdf) ++page_blue;
            }
        g_object_unref(shot);
        // A quarter of the 320 × 140 = 44,800 pixels is 11,200, so more than that many must have
        // the page's blue. More than two colours rules out a flat fill.
        return colours.size() > 2 && page_blue > 320u * 140u / 4;
    }, 20s);
    EXPECT_GT(colours.size(), 2u) << png;
    EXPECT_GT(page_blue, 320u * 140u / 4) << "the page background should fill most of " << png;

    ASSERT_TRUE(h.shell->hide("popover"));
    EXPECT_TRUE(pump_until([&] {
        XWindowAttributes a{};
        return XGetWindowAttributes(xdisplay(), xid, &a) && a.map_state != IsViewable;
    }));
    EXPECT_TRUE(h.shell->window_exists("popover"));  // hidden, never destroyed
}

// The views' stores, the pages' data and the cache where WebKit keeps the hosts they visited, hold
// nothing another user could read: every folder 0700, every file 0600.
TEST(shell_gtk, the_views_stores_are_their_users_alone) {
    Harness& h = harness();
    wait_ready(h);
    const std::filesystem::path cache = std::filesystem::path(std::getenv("XDG_CACHE_HOME")) / "app.korvana.shelltest";
    const std::filesystem::path data =
        std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "app.korvana.shelltest" / "webdata";
    // The network process writes this file in its own time. Waiting for it makes sure there is
    // something in the cache to check.
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(cache / "webcache" / "hsts-storage.sqlite"); }, 30s))
        << "the network process kept no store to look at";
    for (const auto& root : {cache, data}) {
        struct stat st{};
        // lstat looks at the entry itself, so a symbolic link is not judged by its target; it
        // counts as an entry but matches neither mode check below.
        ASSERT_EQ(::lstat(root.c_str(), &st), 0) << root;
        // The mask drops the file type bits: a folder's mode of 040700 becomes 0700.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << root;
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
            ++entries;
            if (S_ISDIR(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 0777, 0700u) << entry.path();
            } else if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
            }
        }
        // An empty folder would pass the loop without a single check, so at least one entry is
        // required.
        EXPECT_GT(entries, 0u) << root;
    }
}

// The page makes these calls by itself while it loads. The test sends nothing and only compares
// what the dispatcher recorded up to the page's "ready".
TEST(shell_gtk, bridge_answers_commands_in_order_and_checks_window_operations) {
    Harness& h = harness();
    wait_ready(h);
    EXPECT_TRUE(h.dispatcher.has_log("loaded korvana://app/index.html"));
    EXPECT_TRUE(h.dispatcher.has_log(std::string("settings ") + testing::settings_json));
    EXPECT_TRUE(h.dispatcher.has_log("rejected nope: bad input"));  // the dispatcher's own text
    EXPECT_TRUE(h.dispatcher.has_log("rejected Command no_such_command not found"));
    // A record reaches the page as a record; a text that reads like one stays a text.
    EXPECT_TRUE(h.dispatcher.has_log(R"(refused object {"reason":"no_keys","message":"cannot paste: x"})"));
    EXPECT_TRUE(h.dispatcher.has_log(R"(rejected string {"reason":"no_keys"})"));
    EXPECT_TRUE(h.dispatcher.has_log(
        "broken text invalid args `text` for command `broken_please`: not valid text (a lone UTF-16 surrogate)"));
    EXPECT_TRUE(h.dispatcher.has_log("deep invalid args `steps` for command `deep_please`: nested deeper than 64 levels"));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    // Comparing the whole list with 0 to 19 also catches a call that was lost or came twice.
    EXPECT_EQ(h.dispatcher.sequence(), expected);  // one view's calls reach the dispatcher in order
    EXPECT_TRUE(h.dispatcher.has_log(R"(inner {"height":140,"width":320})"));
    EXPECT_TRUE(h.dispatcher.has_log("direct handler absent"));
    for (const auto& l : h.dispatcher.logs()) EXPECT_EQ(l.find(" took "), std::string::npos) << l;
    EXPECT_TRUE(h.dispatcher.has_log(R"(setSize rejected size out of range)"));
    EXPECT_TRUE(h.dispatcher.has_log(R"(setPosition rejected position out of range)"));
    EXPECT_TRUE(h.dispatcher.has_log(R"(monitor {"height":800,"width":1280} scale 1)"));
    EXPECT_TRUE(h.dispatcher.has_log("nowhere null"));  // a point on no monitor answers null, not an error
    for (const auto& l : h.dispatcher.logs()) EXPECT_NE(l, "fail_please resolved");
}

TEST(shell_gtk, policy_blocks_inline_script_and_unlisted_fetch) {
    Harness& h = harness();
    wait_ready(h);
    EXPECT_TRUE(h.dispatcher.has_log("inline ran false"));
    EXPECT_TRUE(h.dispatcher.has_log("fetch refused"));
    EXPECT_TRUE(h.dispatcher.has_log_prefix("violation connect-src http://127.0.0.1:9"));
}

TEST(shell_gtk, events_reach_listeners_as_data) {
    Harness& h = harness();
    wait_ready(h);
    // Text that would break out of a script if it were spliced into one.
    const nlohmann::json payload = {{"n", 1}, {"text", "</script>\"'); window.__pwned = 1; //\\"}};
    h.shell->emit_to("popover", "korvana-test-ping", payload);
    // The page's line must match dump() character for character, so a changed quote, backslash or
    // key order fails the test.
    EXPECT_TRUE(pump_until([&] { return h.dispatcher.has_log("ping " + payload.dump()); })) << payload.dump();
    h.shell->emit("korvana-test-ping", {{"n", 2}});
    EXPECT_TRUE(pump_until([&] { return h.dispatcher.has_log(R"(ping {"n":2})"); }));
    h.shell->emit_to("nobody", "korvana-test-ping", {{"n", 3}});
    // An event that must not arrive cannot be waited for, so the loop runs a while before the log
    // is read. Each event carries its own n, so the earlier pings cannot match this one.
    pump_for(300ms);
    EXPECT_FALSE(h.dispatcher.has_log(R"(ping {"n":3})"));
}

// A paced producer's `ready`: after the page's handler, a frame after the send at the earliest, and
// at once where no page listens.
TEST(shell_gtk, paced_events_are_ready_once_the_page_took_them_and_a_frame_passed) {
    Harness& h = harness();
    wait_ready(h);
    using clock = std::chrono::steady_clock;
    // Sends one paced event and returns the whole milliseconds until its ready callback ran. If
    // the callback never comes, the pump check fails after 10 s and the time returned is 0.
    const auto ready_after = [&](std::string_view label, std::string_view event, int busy_ms) {
        bool ready = false;
        const auto sent = clock::now();
        auto at = sent;
        h.shell->emit_paced_to(label, event, {{"ms", busy_ms}}, [&] {
            EXPECT_FALSE(ready) << "ready ran twice";
            ready = true;
            at = clock::now();
        });
        EXPECT_TRUE(pump_until([&] { return ready; }, 10s)) << label << " " << event;
        return std::chrono::duration_cast<std::chrono::milliseconds>(at - sent);
    };
    EXPECT_GE(ready_after("popover", "korvana-test-busy", 150), 150ms) << "ready before the handler returned";
    EXPECT_GE(ready_after("popover", "korvana-test-busy", 0), page_frame) << "two events in one frame";
    // Where nobody takes it, the producer is not held (and the unheard event waits for its listener).
    EXPECT_LT(ready_after("nobody", "korvana-test-busy", 0), 2s);
    EXPECT_LT(ready_after("popover", "korvana-test-unheard", 0), 2s);
}

// The windows built from this stay hidden, which is enough for these tests because a page runs
// without being shown.
WindowSpec hidden_window(const char* label, const char* page) {
    WindowSpec spec;
    spec.label = label;
    spec.page = page;
    spec.visible = false;
    return spec;
}

TEST(shell_gtk, sub_frames_cannot_reach_the_bridge_and_every_file_carries_the_policy) {
    Harness& h = harness();
    ASSERT_TRUE(h.shell->build_window(hidden_window("frames", "frames.html")));
    // The checks below that no leak was logged mean something only once the page has finished its
    // attempts, so this wait comes first.
    ASSERT_TRUE(pump_until([&] { return h.dispatcher.has_log("frames done"); })) << "the frames page never finished";
    for (const char* frame : {"top", "same", "blank"}) {
        SCOPED_TRACE(frame);
        EXPECT_TRUE(h.dispatcher.has_log(std::string("frames ") + frame + ": no handler"));
    }
    for (const auto& l : h.dispatcher.logs()) {
        EXPECT_FALSE(l.starts_with("frames leak")) << l;
        EXPECT_FALSE(l.starts_with("frames forged port got")) << l;
    }
    EXPECT_TRUE(h.dispatcher.has_log(std::string("frames still answer ") + testing::settings_json));
    // A style sheet carries the configured policy as it stands: no nonce, no hash.
    EXPECT_TRUE(h.dispatcher.has_log("asset csp " + h.ctx.config.csp)) << h.ctx.config.csp;
    ASSERT_TRUE(h.shell->close("frames"));
    // Unlike the popover, a window built at run time really goes away on close, though not
    // necessarily by the time close returns.
    EXPECT_TRUE(pump_until([&] { return !h.shell->window_exists("frames"); }));
}

TEST(shell_gtk, foreign_navigation_and_new_windows_are_refused) {
    Harness& h = harness();
    const WindowSpec spec = hidden_window("nav", "nav.html");
    ASSERT_TRUE(h.shell->build_window(spec));
    EXPECT_TRUE(pump_until([&] { return h.dispatcher.has_log("still here korvana://app/nav.html"); }));
    EXPECT_TRUE(h.dispatcher.has_log("window.open gave null"));
    // Asks the shell as well as the page, so the refusal does not rest on the page's own report of
    // its address.
    EXPECT_EQ(h.shell->page_uri("nav"), "korvana://app/nav.html");
    EXPECT_FALSE(h.shell->build_window(spec));  // labels are unique
    ASSERT_TRUE(h.shell->close("nav"));
    EXPECT_TRUE(pump_until([&] { return !h.shell->window_exists("nav"); }));
}

TEST(shell_gtk, burst_window_calls_commands_but_no_shell_operation) {
    Harness& h = harness();
    WindowSpec spec;
    spec.label = "burst";
    spec.page = "burst.html";
    spec.transparent = true;
    spec.decorations = false;
    spec.focus = false;
    spec.visible = true;
    // The page logs this object back, which shows that the script ran before the page read it. The
    // match needs the keys in the order written here: x, y, c1, c2.
    spec.init_script = R"(window.__BURST__={x:1,y:2,c1:"#7c5cff",c2:"#9a9aa6"};)";
    ASSERT_TRUE(h.shell->build_window(spec));
    ASSERT_TRUE(h.shell->set_ignore_cursor_events("burst", true));
    EXPECT_TRUE(pump_until([&] {
        return h.dispatcher.has_log(R"(burst can invoke, init {"x":1,"y":2,"c1":"#7c5cff","c2":"#9a9aa6"})");
    }));
    EXPECT_TRUE(pump_until([&] { return h.dispatcher.has_log("burst listen rejected event.listen not allowed on window burst"); }));
    EXPECT_TRUE(h.dispatcher.has_log("burst setSize rejected window.set_size not allowed on window burst"));
}

TEST(shell_gtk, x_errors_do_not_end_the_process) {
    Harness& h = harness();
    Display* d = xdisplay();
    XMapWindow(d, static_cast<Window>(0x7ffffff0));  // no such window: BadWindow
    // Xlib only queues the request above. XSync sends it and waits for the server, so the error is
    // delivered here, where Xlib's default handler would end the process.
    XSync(d, False);
    pump_for(100ms);
    EXPECT_TRUE(h.shell->window_exists("popover"));
    ASSERT_TRUE(h.shell->close("popover"));  // the configured window is only hidden
    pump_for(100ms);
    EXPECT_TRUE(h.shell->window_exists("popover"));
}

TEST(shell_gtk, tray_menu_relabel_and_tooltip) {
    Harness& h = harness();
    std::vector<std::string> chosen;
    TraySpec tray;
    tray.id = "main";
    tray.tooltip = "Korvana";
    tray.icon = h.shell->default_window_icon();
    tray.menu.items = {{"version", "Korvana v0.6.4", MenuItem::Kind::normal, false},
                       {"update", "Check for updates…"},
                       {"", "", MenuItem::Kind::separator},
                       {"quit", "Quit Korvana", MenuItem::Kind::quit}};
    tray.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
    ASSERT_TRUE(h.shell->create_tray(std::move(tray)));  // no tray host here: still not fatal
    // Four items give three labels, since the separator has none. That puts "update" at index 1,
    // which the check after the relabel relies on.
    EXPECT_EQ(h.shell->tray_labels("main"),
              (std::vector<std::string>{"Korvana v0.6.4", "Check for updates…", "Quit Korvana"}));
    ASSERT_TRUE(h.shell->set_menu_item_text("update", "Install update v0.7.0 (restarts Korvana)"));
    ASSERT_TRUE(h.shell->set_tray_tooltip("main", "Korvana — busy"));
    EXPECT_TRUE(pump_until([&] { return h.shell->tray_title("main") == "Korvana — busy"; }));
    EXPECT_EQ(h.shell->tray_labels("main")[1], "Install update v0.7.0 (restarts Korvana)");
    // Replaces the whole menu, so the three earlier labels must be gone and not merely joined by
    // the new one.
    ASSERT_TRUE(h.shell->set_tray_menu("main", TrayMenu{{{"trigger", "Open"}}}));
    EXPECT_TRUE(pump_until([&] { return h.shell->tray_labels("main") == std::vector<std::string>{"Open"}; }));
    // The indicator falls back to an embedded status icon a while after start when no host answers.
    pump_for(4s);
    EXPECT_TRUE(h.shell->window_exists("popover"));
}

pid_t spawn_host(const std::string& log_path) {
    return testing::spawn_logged(KORVANA_TEST_HOST, {"--from-second"}, log_path);
}

TEST(shell_gtk, second_launch_hands_over_and_exits_zero) {
    testing::ensure_display();
    // Both launches are spawned under this one private environment, set apart from the Harness's
    // "shell" one, so the second has the first to find and not the shell in this process.
    const std::string dir = testing::use_private_environment("second");
    const std::string first_log = dir + "/first.log", second_log = dir + "/second.log";
    const pid_t first = spawn_host(first_log);
    ASSERT_GT(first, 0);
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (read_all(first_log).find("[host] ready") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(read_all(first_log).find("[host] ready"), std::string::npos) << read_all(first_log);
    // Kept as the reference: the first launch's log must still equal this text after the second
    // has come and gone.
    const std::string before = read_all(first_log);

    const pid_t second = spawn_host(second_log);
    const auto code = wait_exit(second, 10s);
    // No exit code means the time ran out. The process is killed and reaped before the ASSERT
    // below leaves the test, so a failure leaves no second host running.
    if (!code) { ::kill(second, SIGKILL); ::waitpid(second, nullptr, 0); }
    ASSERT_TRUE(code) << "the second launch kept running";
    EXPECT_EQ(*code, 0) << read_all(second_log);
    EXPECT_EQ(read_all(second_log).find("[host]"), std::string::npos);  // it never ran the pages

    // Gives the first launch time to write a line about the hand-over, if it were going to.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_all(first_log), before);  // the running one logs nothing
    EXPECT_EQ(::kill(first, 0), 0);           // and keeps running
    ::kill(first, SIGTERM);
    const auto first_code = wait_exit(first, 10s);
    // This is clean-up, not a check: a first launch that ignores SIGTERM for 10 s is killed and
    // reaped without failing the test.
    if (!first_code) { ::kill(first, SIGKILL); ::waitpid(first, nullptr, 0); }
}

}  // namespace
}  // namespace korvana::shell
