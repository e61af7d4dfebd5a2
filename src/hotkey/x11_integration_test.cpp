// The real thing under a virtual X server: raw input, XTest, the clipboard, AT-SPI and a GTK
// application with a text entry. Starts its own Xvfb and session bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "hotkey/apply.h"
#include "hotkey/hook_thread.h"
#include "hotkey/testing/recording_shell.h"
#include "hotkey/testing/xtest_driver.h"
#include "hotkey/trigger.h"
#include "platform/fake/virtual_clock.h"
#include "platform/linux/x11_backends.h"
#include "tests/support/child_process.h"

extern char** environ;

namespace korvana::hotkey {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using korvana::testing::Child;
using korvana::testing::outside_clipboard;
using korvana::testing::run_capture;

class RealClock final : public platform::Clock {
public:
    Steady now() const override { return std::chrono::steady_clock::now(); }
    System system_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// Always a display and a session bus of our own, also under a DISPLAY that the caller provides:
// other tests' windows on a shared display would take the focus from our application.
class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not end it
        m_xvfb = Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        auto n = m_xvfb.line_with("", 10000ms);
        ASSERT_TRUE(n) << "Xvfb did not start";
        setenv("DISPLAY", (":" + *n).c_str(), 1);
        unsetenv("XAUTHORITY");
        m_bus = Child::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        auto a = m_bus.line_with("", 10000ms);
        ASSERT_TRUE(a) << "no session bus";
        setenv("DBUS_SESSION_BUS_ADDRESS", a->c_str(), 1);
    }
    void TearDown() override {
        m_bus.stop();
        m_xvfb.stop();
    }

private:
    Child m_xvfb, m_bus;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// The application under test and our whole hotkey path, wired as the product wires it.
struct Rig {
    RealClock clock;
    std::unique_ptr<platform::Clipboard> clipboard;
    std::unique_ptr<platform::InputInjector> input;
    std::unique_ptr<platform::Desktop> desktop;
    std::unique_ptr<platform::Accessibility> a11y;
    std::unique_ptr<platform::HookBackend> hooks;
    std::unique_ptr<ClipboardKeeper> keeper;
    HookLink hook_link;
    testing::RecordingShell shell;
    std::atomic<bool> install_in_flight{false};
    std::shared_ptr<std::atomic<bool>> popover_open = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> hotkey_ok = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> logs;
    int triggers = 0, clicks = 0;
    SteadyClock::time_point last_trigger_done;
    platform::WindowId paste_target = 0;
    bool followed_pointer = false;
    std::thread listener, consumer;
    testing::XTestDriver xtest;
    Child app;
    platform::WindowId app_window = 0;

    LogFn log = [this](std::string_view l) {
        std::lock_guard lock{mutex};
        logs.emplace_back(l);
        cv.notify_all();
    };

    void start() {
        clipboard = platform::create_x11_clipboard().value();
        input = platform::create_x11_input_injector().value();
        desktop = platform::create_x11_desktop().value();
        a11y = platform::create_atspi_accessibility(log);
        hooks = platform::create_x11_hook_backend().value();
        keeper = std::make_unique<ClipboardKeeper>(*clipboard, clock, log);
        ASSERT_TRUE(xtest.ok());
        auto [sender, receiver] = HotkeyChannel::create();
        listener = std::thread([this, s = std::move(sender)]() mutable {
            hotkey_listener({hook_link, *hooks, clock, std::move(s), popover_open, hotkey_ok, log});
        });
        consumer = std::thread([this, r = receiver] {
            HotkeyPlatform pf{clock, *clipboard, *input, *desktop, *a11y, *keeper};
            TriggerApp app_values{shell,
                                  log,
                                  "dev-1",
                                  "http://127.0.0.1:8787",
                                  "key",
                                  install_in_flight,
                                  *popover_open,
                                  [this](platform::WindowId w, bool pointer) {
                                      paste_target = w;
                                      followed_pointer = pointer;
                                  },
                                  [] { return TriggerSettings{"dark", "en", nlohmann::json::object(), false}; },
                                  [] { return std::optional<std::string>{}; },
                                  [] { return std::optional<std::string>{}; },
                                  static_cast<std::uint32_t>(getpid()),
                                  true,
                                  {}};  // the give-back inline: part of the trigger this test counts
            hotkey_event_loop(r, {[&] {
                                      run_trigger(app_values, pf);
                                      std::lock_guard lock{mutex};
                                      ++triggers;
                                      last_trigger_done = SteadyClock::now();
                                      cv.notify_all();
                                  },
                                  nullptr,
                                  [&] {
                                      std::lock_guard lock{mutex};
                                      ++clicks;
                                      cv.notify_all();
                                  }});
        });
        app = Child::spawn({"/usr/bin/python3", KORVANA_ENTRY_APP, "the quick brown fox"});
        auto xid = app.line_with("window ", 15000ms);
        ASSERT_TRUE(xid) << "the GTK application did not show its window";
        app_window = std::stoull(*xid);
    }
    void stop() {
        app.say("quit\n");
        app.stop();
        (void)hooks->post(platform::HookCommand::quit);
        if (listener.joinable()) listener.join();
        if (consumer.joinable()) consumer.join();
    }
    bool wait_log(std::string_view line, std::chrono::milliseconds timeout = 20000ms) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, timeout, [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
    }
    bool wait_triggers(int n) {
        std::unique_lock lock{mutex};
        return cv.wait_for(lock, 20000ms, [&] { return triggers >= n; });
    }
    // Selects [start, end) in the entry and gives the application the focus.
    void select(int start, int end) {
        desktop->force_foreground(app_window);
        app.say(fmt::format("select {} {}\n", start, end));
        ASSERT_TRUE(app.line_with("selected"));
        for (int i = 0; i < 1000 && desktop->foreground() != app_window; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(desktop->foreground(), app_window);
    }
    void button(unsigned b) { xtest.button(b); }
    // Two Shift taps; answers the instant of the second release.
    SteadyClock::time_point double_shift() {
        xtest.shift(true);
        xtest.shift(false);
        std::this_thread::sleep_for(60ms);
        xtest.shift(true);
        xtest.shift(false);
        return SteadyClock::now();
    }
    nlohmann::json last_open() {
        auto e = shell.emitted();
        for (auto it = e.rbegin(); it != e.rend(); ++it)
            if (it->event == "korvana-open") return nlohmann::json::parse(it->payload);
        return nullptr;
    }
};

// Has another program take the clipboard (command ends in "&"), and waits until held() says it has;
// a program that has not after 10 s is started again, four times at most. The wait is bounded by
// time, not by a count of reads: on a busy machine every read is slow, and a count of them outlasted
// the test's own time-out without a word.
bool hold_outside_clipboard(const std::string& command, const std::function<bool()>& held) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        run_capture(command);
        for (const auto deadline = SteadyClock::now() + 10s; SteadyClock::now() < deadline;) {
            if (held()) return true;
            std::this_thread::sleep_for(50ms);
        }
    }
    return false;
}

TEST(x11_integration, double_shift_captures_apply_pastes_and_clipboards_come_back) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return r.stop();
    ASSERT_TRUE(r.wait_log("hotkey: low-level hooks installed"));

    // The user's own clipboard, owned by another program.
    ASSERT_TRUE(hold_outside_clipboard("printf 'user text' | xclip -i -selection clipboard -l 0 >/dev/null 2>&1 &",
                                       [] { return outside_clipboard() == "user text"; }))
        << "no other program could take the clipboard";

    r.select(4, 15);  // "quick brown"
    r.double_shift();
    ASSERT_TRUE(r.wait_triggers(1));
    auto p = r.last_open();
    ASSERT_TRUE(p.is_object()) << "no korvana-open";
    EXPECT_EQ(p["selectedText"], "quick brown");
    EXPECT_EQ(p["hasSelection"], true);
    EXPECT_EQ(p["clipboardText"], "user text");
    EXPECT_EQ(p["replaceable"], true);
    EXPECT_TRUE(p["selX"].is_number()) << p.dump();
    EXPECT_GT(p["selW"].get<int>(), 0);
    EXPECT_EQ(p["monW"], 1280);
    EXPECT_EQ(r.paste_target, r.app_window);
    EXPECT_TRUE(r.popover_open->load());
    EXPECT_EQ(outside_clipboard(), "user text");  // given back after the copy

    // While open: the wheel is no click, a button is.
    r.xtest.move_pointer(1200, 700);
    r.button(4);
    r.button(5);
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lock{r.mutex};
        EXPECT_EQ(r.clicks, 0);
    }
    r.button(1);
    {
        std::unique_lock lock{r.mutex};
        EXPECT_TRUE(r.cv.wait_for(lock, 20000ms, [&] { return r.clicks == 1; }));
    }

    PasteDeps deps{r.clock, *r.clipboard, *r.input, *r.desktop, *r.keeper};
    apply(ApplyApp{r.shell, r.log, *r.popover_open, r.paste_target}, deps, "RESULT");
    EXPECT_FALSE(r.popover_open->load());
    ASSERT_TRUE(r.wait_log("apply: pasted"));
    EXPECT_TRUE(r.app.line_with("text the RESULT fox", 20000ms));
    EXPECT_EQ(outside_clipboard(), "user text");

    // An image on the clipboard survives both the capture and the paste.
    ASSERT_TRUE(hold_outside_clipboard(
        "convert -size 3x2 xc:red png:- | xclip -i -selection clipboard -t image/png -l 0 >/dev/null 2>&1 &",
        [] { return outside_clipboard("TARGETS").find("image/png") != std::string::npos; }))
        << "no other program could put an image on the clipboard";
    r.select(0, 3);  // "the"
    r.double_shift();
    ASSERT_TRUE(r.wait_triggers(2));
    p = r.last_open();
    EXPECT_EQ(p["selectedText"], "the");
    EXPECT_EQ(p["clipboardImage"], true);
    EXPECT_EQ(p["clipboardImagePixels"], 6);
    apply(ApplyApp{r.shell, r.log, *r.popover_open, r.paste_target}, deps, "A");
    {
        std::unique_lock lock{r.mutex};
        r.cv.wait_for(lock, 20000ms, [&] { return std::count(r.logs.begin(), r.logs.end(), "apply: pasted") == 2; });
    }
    EXPECT_TRUE(r.app.line_with("text A RESULT fox", 20000ms));
    auto targets = outside_clipboard("TARGETS");
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    auto size = outside_clipboard("image/png", " | identify -format '%wx%h' - 2>/dev/null");
    EXPECT_EQ(size, "3x2");
    r.stop();
}

// The server's focus as XGetInputFocus answers it, read by another program: "1" for PointerRoot.
std::string raw_focus() {
    std::string out = run_capture("xdotool getwindowfocus -f 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A bare server (no window manager) lets the focus follow the pointer: the window under the pointer
// is the foreground and the paste target, nothing over the bare root; the focus a paste had to give
// the target follows the pointer again after it.
TEST(x11_integration, without_a_window_manager_the_window_under_the_pointer_is_the_target) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return r.stop();
    ASSERT_TRUE(r.wait_log("hotkey: low-level hooks installed"));
    EXPECT_EQ(raw_focus(), "1") << "a new server lets the focus follow the pointer";
    if (HasFailure()) return r.stop();
    r.app.say("select 4 9\n");  // "quick"; the focus stays with the pointer
    EXPECT_TRUE(r.app.line_with("selected"));

    r.xtest.move_pointer(1000, 700);  // the bare root
    EXPECT_TRUE(r.desktop->focus_follows_pointer());
    EXPECT_EQ(r.desktop->foreground(), 0u);
    r.xtest.move_pointer(300, 140);  // the entry (its window stands at 100, 100 and is 400 x 80)
    EXPECT_EQ(r.desktop->foreground(), r.app_window);

    // A focus given to a window explicitly is not the pointer's; it can be handed back.
    r.desktop->force_foreground(r.app_window);
    EXPECT_FALSE(r.desktop->focus_follows_pointer());
    EXPECT_EQ(raw_focus(), std::to_string(r.app_window));
    r.desktop->return_focus_to_pointer();
    EXPECT_TRUE(r.desktop->focus_follows_pointer());
    EXPECT_EQ(raw_focus(), "1");

    std::this_thread::sleep_for(450ms);  // no gesture left half-armed
    r.double_shift();
    EXPECT_TRUE(r.wait_triggers(1));
    auto p = r.last_open();
    EXPECT_TRUE(p.is_object()) << "no korvana-open";
    if (p.is_object()) {
        EXPECT_EQ(p["selectedText"], "quick");
        EXPECT_EQ(p["replaceable"], true);
    }
    EXPECT_EQ(r.paste_target, r.app_window);
    EXPECT_TRUE(r.followed_pointer);

    PasteDeps deps{r.clock, *r.clipboard, *r.input, *r.desktop, *r.keeper};
    apply(ApplyApp{r.shell, r.log, *r.popover_open, r.paste_target, r.followed_pointer}, deps, "QUICKER");
    EXPECT_TRUE(r.wait_log("apply: pasted"));
    EXPECT_TRUE(r.app.line_with("text the QUICKER brown fox", 20000ms));
    EXPECT_EQ(raw_focus(), "1") << "the paste left the focus pinned to the target";
    r.stop();
}

// The real hooks, read by a hook thread whose clock the test moves: a starved reader that takes each
// key in 700 ms after the last, or one that reads a slow double tap in one go. The X server's stamps on
// the raw events decide either way.
class ReadLate final : public platform::HookBackend {
public:
    ReadLate(platform::HookBackend& real, platform::VirtualClock& clock, std::chrono::milliseconds per_key)
        : m_real{real}, m_clock{clock}, m_per_key{per_key} {}
    Result<void> install() override { return m_real.install(); }
    std::optional<platform::RemoveOutcome> remove() override { return m_real.remove(); }
    platform::HookItem next() override {
        auto item = m_real.next();
        if (auto* k = std::get_if<platform::KeyEvent>(&item)) {
            m_clock.advance(m_per_key);
            std::lock_guard lock{m_mutex};
            if (k->kind == platform::KeyKind::shift && !k->down) ++m_shift_releases;
            m_cv.notify_all();
        }
        return item;
    }
    bool post(platform::HookCommand command) override { return m_real.post(command); }
    // Once the hook thread has the nth Shift release in hand (it handles it before its next read).
    bool wait_shift_releases(int n) {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, 20000ms, [&] { return m_shift_releases >= n; });
    }

private:
    platform::HookBackend& m_real;
    platform::VirtualClock& m_clock;
    std::chrono::milliseconds m_per_key;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_shift_releases = 0;
};

TEST(x11_integration, the_gesture_is_timed_by_the_servers_stamps_not_by_when_keys_are_read) {
    struct Case {
        const char* name;
        std::chrono::milliseconds read_delay_per_key;  // how late the hook thread reads each key
        std::chrono::milliseconds between_taps;        // real time on the X server between the taps
        std::vector<HotkeyEvent> want;
    };
    const Case cases[] = {
        {"a quick double tap read 700 ms late per key fires", 700ms, 60ms, {HotkeyEvent::trigger}},
        {"taps 600 ms apart read at the same instant do not", 0ms, 600ms, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto real = platform::create_x11_hook_backend();
        ASSERT_TRUE(real) << real.error().message;
        platform::VirtualClock clock;
        ReadLate hooks{**real, clock, c.read_delay_per_key};
        testing::XTestDriver xtest;
        ASSERT_TRUE(xtest.ok());
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> logs;
        LogFn log = [&](std::string_view l) {
            std::lock_guard lock{mutex};
            logs.emplace_back(l);
            cv.notify_all();
        };
        auto [sender, receiver] = HotkeyChannel::create();
        auto popover_open = std::make_shared<std::atomic<bool>>(false);
        auto hotkey_ok = std::make_shared<std::atomic<bool>>(false);
        HookLink link;
        std::thread listener([&, s = std::move(sender)]() mutable {
            hotkey_listener({link, hooks, clock, std::move(s), popover_open, hotkey_ok, log});
        });
        {
            std::unique_lock lock{mutex};
            ASSERT_TRUE(cv.wait_for(lock, 20000ms, [&] {
                return std::find(logs.begin(), logs.end(), "hotkey: low-level hooks installed") != logs.end();
            }));
        }
        xtest.shift(true);
        xtest.shift(false);
        std::this_thread::sleep_for(c.between_taps);  // the gap itself, on the server's clock
        xtest.shift(true);
        xtest.shift(false);
        const bool both_read = hooks.wait_shift_releases(2);
        (void)hooks.post(platform::HookCommand::quit);
        listener.join();
        ASSERT_TRUE(both_read);
        std::vector<HotkeyEvent> got;
        while (auto e = receiver->receive()) got.push_back(*e);  // ends: the listener's sender is gone
        EXPECT_EQ(got, c.want);
    }
}

TEST(x11_integration, time_from_second_shift_release_to_open) {
    Rig r;
    r.start();
    if (HasFatalFailure()) return r.stop();
    ASSERT_TRUE(r.wait_log("hotkey: low-level hooks installed"));
    std::vector<double> ms;
    for (int i = 0; i < 20; ++i) {
        r.select(4, 9);  // "quick"
        r.popover_open->store(false);
        std::this_thread::sleep_for(450ms);  // no gesture left half-armed from the last round
        auto released = r.double_shift();
        ASSERT_TRUE(r.wait_triggers(i + 1));
        std::lock_guard lock{r.mutex};
        ms.push_back(std::chrono::duration<double, std::milli>(r.last_trigger_done - released).count());
    }
    EXPECT_EQ(r.last_open()["selectedText"], "quick");
    std::sort(ms.begin(), ms.end());
    const double median = (ms[9] + ms[10]) / 2;
    // Reported, not asserted: the figure depends on the machine.
    std::printf("second Shift release to korvana-open: median %.1f ms over 20 (min %.1f, max %.1f)\n", median,
                ms.front(), ms.back());
    RecordProperty("median_ms", std::to_string(median));
    r.stop();
}

}  // namespace
}  // namespace korvana::hotkey
