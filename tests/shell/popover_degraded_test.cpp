// The real application with the product pages on displays that lack an extension the hotkey uses:
// an X server without XTEST (no synthetic key presses), and XInput 2 hidden from the host's client
// libraries (this Xvfb cannot leave it out; no hooks then, and GDK on core events). Each starts, says once
// what is missing and opens from the tray. Without XTEST nothing is offered as replaceable: Replace's
// key does nothing, the result stays on screen and Copy delivers it; without XInput 2 nothing the
// paste needs is missing, and Replace pastes over the selection.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "platform/fake/private_session_bus.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support/page_host_stage.h"
#include "tests/shell/tray_driver.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::SceneSpec;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;

// The session bus first (the tray and the accessibility bus live on it; it takes the environment
// as it is now), then the stage, then the user's own clipboard; the page host starts last.
struct DegradedStage {
    // app_lang: the interface language stored in the host's settings before it starts.
    DegradedStage(const std::string& name, StageOptions o, const std::string& app_lang = "en")
        : stage(name, std::move(o)) {
        if (bus.address().empty()) { stage.fail("no session bus"); return; }
        if (!stage.ready()) return;
        if (!stage.hold_clipboard("user clip")) return;
        const auto data = std::filesystem::path(stage.dir()) / "data" / korvana::testing_support::page_host_identifier;
        std::filesystem::create_directories(data);
        std::ofstream(data / "settings.json") << nlohmann::json{{"theme", "dark"}, {"app_lang", app_lang}}.dump(2);
        // Every demo action answers the same, whichever the list puts first.
        for (const char* action : {"uppercase", "word_count", "table", "diagram"})
            if (!stage.control(std::string("/_test/script/") + action, R"({"tokens":["QUICK","ER"]})")) {
                stage.fail("the service took no script");
                return;
            }
        stage.start_host();
        conn = g_dbus_connection_new_for_address_sync(
            bus.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!conn) stage.fail("no connection to the session bus");
    }
    ~DegradedStage() {
        if (conn) g_object_unref(conn);
    }
    DegradedStage(const DegradedStage&) = delete;
    DegradedStage& operator=(const DegradedStage&) = delete;

    static StageOptions options(const std::string& hotkey_line) {
        StageOptions o;
        o.reports = true;
        o.start_host = false;
        o.page_keys = true;
        o.hotkey_line = hotkey_line;
        return o;
    }

    // The tray's "Open", as a user without the gesture opens it; true once the page has finished its
    // nth open and the window shows.
    bool open_from_tray(std::size_t nth) {
        auto tray = korvana::shell::testing::find_tray(conn, stage.host_pid(), 2, 60s);
        if (!tray) return false;
        int open = -1;
        XScene::wait([&] { return (open = tray->id_of("Open")) >= 0; }, 30s);
        if (open < 0) return false;
        tray->click(open);
        return XScene::wait([&] { return stage.count_logs("open: ") >= nth && stage.shown(); }, 30s);
    }
    // Runs the list's first row once the list is there; true once its result is final.
    bool run_first_row() {
        if (!XScene::wait([&] { return stage.count_requests("GET", "/v1/actions") >= 1; }, 30s)) return false;
        // Listed and drawn: the menu shows rows.
        if (!XScene::wait([&] { return stage.report("view") == "menu" && stage.report("rows").value_or("0") != "0"; },
                          30s))
            return false;
        stage.page_key("1");
        return stage.wait_report("result-ready", "true", 30s);
    }

    korvana::platform::PrivateSessionBus bus;  // outlives everything below
    PageHostStage stage;
    GDBusConnection* conn = nullptr;
};

TEST(popover_degraded, without_xtest_it_runs_says_so_once_and_copy_leads) {
    StageOptions o = DegradedStage::options("hotkey: low-level hooks installed");
    o.extensions_off = {"XTEST"};
    DegradedStage d("no-xtest", std::move(o), "fr");
    PageHostStage& s = d.stage;
    ASSERT_TRUE(s.ready()) << s.context();
    EXPECT_EQ(s.native_logs("hotkey: no synthetic key presses (the X server has no XTEST)").size(), 1u) << s.context();

    ASSERT_TRUE(s.select(4, 9));
    s.focus_entry();
    ASSERT_TRUE(d.open_from_tray(1)) << s.context();
    // Nothing could be copied out of the entry: the run takes the clipboard's text. No keys can
    // paste into the entry either, so it is not offered as replaceable.
    const auto captures = s.native_logs("trigger: has_selection=");
    ASSERT_EQ(captures.size(), 1u) << s.context();
    EXPECT_EQ(captures[0], "trigger: has_selection=false selection_len=0 copied=false replaceable=false");
    ASSERT_TRUE(d.run_first_row()) << s.context();

    // Replace's key does nothing: there is no Replace to refuse.
    s.page_key("v");
    std::this_thread::sleep_for(1s);  // an apply would have come by now
    EXPECT_EQ(s.count_command("apply"), 0u);
    EXPECT_EQ(s.report("view"), "result");
    EXPECT_EQ(s.report("result-ready"), "true");
    EXPECT_TRUE(s.shown());
    EXPECT_TRUE(s.photograph("no-xtest-copy-leads"));

    // Copy needs no keys: the result reaches the clipboard and the popover goes.
    s.page_key("c");
    EXPECT_TRUE(s.hidden()) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return PageHostStage::clipboard() == "QUICKER"; }, 10s))
        << "clipboard: " << PageHostStage::clipboard();
    EXPECT_EQ(s.native_logs("hotkey: no synthetic key presses").size(), 1u);
}

TEST(popover_degraded, without_xinput2_it_runs_says_so_once_opens_from_the_tray_and_pastes) {
    StageOptions o = DegradedStage::options("hotkey: install failed: the X server has no XInput 2");
    o.host_env = {{"LD_PRELOAD", KORVANA_NO_XINPUT_SHIM},
                  {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:verify_asan_link_order=0"}};
    DegradedStage d("no-xi2", std::move(o));
    PageHostStage& s = d.stage;
    ASSERT_TRUE(s.ready()) << s.context();
    EXPECT_EQ(s.native_logs("hotkey: install failed").size(), 1u) << s.context();
    EXPECT_EQ(s.native_logs("hotkey: low-level hooks installed").size(), 0u);
    EXPECT_EQ(s.native_logs("hotkey: no ").size(), 0u) << "nothing else is missing";

    ASSERT_TRUE(s.select_and_tap(4, 9, true));  // the taps reach no hook: the tray opens it
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.count_logs("open: "), 0u);
    ASSERT_TRUE(d.open_from_tray(1)) << s.context();
    const auto captures = s.native_logs("trigger: has_selection=");
    ASSERT_EQ(captures.size(), 1u) << s.context();
    EXPECT_EQ(captures[0], "trigger: has_selection=true selection_len=5 copied=true replaceable=true");
    ASSERT_TRUE(d.run_first_row()) << s.context();
    s.scene().key(XK_v);  // the server's own keys reach the page
    EXPECT_TRUE(s.entry_reads("the QUICKER brown fox")) << s.context();
    EXPECT_TRUE(s.hidden());
    EXPECT_TRUE(XScene::wait([&] { return PageHostStage::clipboard() == "user clip"; }, 10s))
        << "clipboard: " << PageHostStage::clipboard();
}

}  // namespace
