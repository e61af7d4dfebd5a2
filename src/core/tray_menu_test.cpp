/*
 * Runs the tray menu inside a TestApp, whose shell records trays, events and windows and whose
 * task queue runs only when told to. Some tests click entries through the shell, which takes the
 * real routes; others call handle_tray_event with a Recorder's routes to see which way an entry
 * went and on which thread. Menus are compared as whole lists of rows, so order, text, kind and
 * enabled state are all pinned.
 */
#include "core/tray_menu.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "build_info.h"
#include "core/entry_points.h"
#include "core/test_app.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;
using testing_support::TestApp;
using Kind = shell::MenuItem::Kind;

struct Row { std::string id; std::string text; Kind kind; bool enabled; };

std::vector<Row> rows(const shell::TrayMenu& m) {
    std::vector<Row> out;
    for (const auto& i : m.items) out.push_back({i.id, i.text, i.kind, i.enabled});
    return out;
}
bool operator==(const Row& a, const Row& b) {
    return a.id == b.id && a.text == b.text && a.kind == b.kind && a.enabled == b.enabled;
}
// GoogleTest finds this by its name and argument type, so a failed menu comparison prints readable
// rows.
void PrintTo(const Row& r, std::ostream* os) { *os << r.id << " '" << r.text << "' " << int(r.kind) << " " << r.enabled; }

shell::TrayMenu shown_menu(const TestApp& t) {
    for (const auto& tray : t.shell->trays())
        if (tray.id == "main") return tray.menu;
    // ADD_FAILURE, unlike the ASSERT macros, may be used in a function that returns a value. The
    // test is marked failed and goes on with an empty menu.
    ADD_FAILURE() << "no tray main";
    return {};
}

// For work on detached threads, which cannot be joined. It polls every 5 ms for up to 20 s, and
// the last call catches a condition that came true during the final sleep.
bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// The eight entries of an ordinary user. The version row spells out the text made from
// build::version, so it has to change along with that.
const std::vector<Row> user_menu = {
    {"version", "Korvana v0.6.4", Kind::normal, false},
    {"trigger", "Open", Kind::normal, true},
    {"actions", "Manage actions\u2026", Kind::normal, true},
    {"feedback", "Send feedback\u2026", Kind::normal, true},
    {"settings", "Settings\u2026", Kind::normal, true},
    {"update", "Check for updates\u2026", Kind::normal, true},
    {"", "", Kind::separator, true},
    {"quit", "Quit Korvana", Kind::quit, true},
};
// The user menu plus diag at index 5 and killhook at index 8, after the separator. The update
// entry thereby moves from index 5 to 6.
const std::vector<Row> tester_menu = {
    {"version", "Korvana v0.6.4", Kind::normal, false},
    {"trigger", "Open", Kind::normal, true},
    {"actions", "Manage actions\u2026", Kind::normal, true},
    {"feedback", "Send feedback\u2026", Kind::normal, true},
    {"settings", "Settings\u2026", Kind::normal, true},
    {"diag", "Open diagnostics\u2026", Kind::normal, true},
    {"update", "Check for updates\u2026", Kind::normal, true},
    {"", "", Kind::separator, true},
    {"killhook", "Kill hotkey hook (test recovery)", Kind::normal, true},
    {"quit", "Quit Korvana", Kind::quit, true},
};

TEST(tray_menu, start_up_shows_the_user_menu_and_testers_get_ten_entries) {
    TestApp t;
    ASSERT_TRUE(t.start());
    EXPECT_EQ(rows(shown_menu(t)), user_menu);
    auto tray = t.shell->trays().at(0);
    EXPECT_EQ(tray.tooltip, "Korvana");
    // Building only returns a menu and does not touch the tray on show, so the tester list can be
    // checked without switching the mode.
    EXPECT_EQ(rows(*build_tray_menu(*t.shell, *t.ctx, true)), tester_menu);
    std::lock_guard lock{t.ctx->update_item_mutex};
    EXPECT_EQ(t.ctx->update_item, "update");
}

TEST(tray_menu, set_tester_mode_rebuilds_only_on_a_change) {
    TestApp t;
    ASSERT_TRUE(t.start());
    // Counted after start-up, so that only lines added by the call below would make a difference.
    const auto logs_before = t.log_messages().size();
    // false right after start: nothing at all.
    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", false}})->answer->ok);
    EXPECT_EQ(t.log_messages().size(), logs_before);
    EXPECT_TRUE(t.shell->tray_calls().empty());

    // true twice: one log line, one rebuild.
    for (int i = 0; i < 2; ++i) {
        auto call = t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", true}});
        ASSERT_TRUE(call->answer && call->answer->ok);
        EXPECT_EQ(call->answer->text, "null");
    }
    auto logs = t.log_messages();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "tray: testing entries shown"), 1);
    // The second call found the flag already true and returned before it reached the tray.
    EXPECT_EQ(t.shell->tray_calls(), std::vector<std::string>{"menu main"});
    EXPECT_EQ(rows(shown_menu(t)), tester_menu);

    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", false}})->answer->ok);
    EXPECT_EQ(t.log_messages().back(), "tray: testing entries hidden");
    EXPECT_EQ(rows(shown_menu(t)), user_menu);
}

TEST(tray_menu, a_failed_rebuild_logs_and_keeps_the_old_menu) {
    TestApp t;
    ASSERT_TRUE(t.start());
    // With entry creation failing, build_tray_menu returns the error and set_tray_menu is not
    // reached, hence the empty tray_calls below.
    t.shell->fail_menu_items(Error{ErrorCode::internal, "menu entry refused"});
    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", true}})->answer->ok);
    auto logs = t.log_messages();
    ASSERT_GE(logs.size(), 2u);
    // The switch is logged before the build is tried, so its line comes just ahead of the failure.
    EXPECT_EQ(logs[logs.size() - 2], "tray: testing entries shown");
    EXPECT_EQ(logs.back(), "tray: rebuild failed (menu entry refused)");
    EXPECT_TRUE(t.shell->tray_calls().empty());
    EXPECT_EQ(rows(shown_menu(t)), user_menu);
    EXPECT_TRUE(t.ctx->tester_mode.load());  // the new value stays
}

TEST(tray_menu, a_rebuild_with_a_known_version_and_a_later_relabel_reach_the_new_menu) {
    TestApp t;
    ASSERT_TRUE(t.start());
    {
        std::lock_guard lock{t.ctx->update_version_mutex};
        t.ctx->update_version = "0.7.0";
    }
    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", true}})->answer->ok);
    auto menu = shown_menu(t);
    ASSERT_EQ(menu.items.size(), 10u);
    // Index 6 is the update entry in the ten-entry tester menu.
    EXPECT_EQ(menu.items[6].text, "Install update v0.7.0 (restarts Korvana)");
    // The updater relabels through update_item, without a rebuild.
    std::string item;
    {
        std::lock_guard lock{t.ctx->update_item_mutex};
        item = t.ctx->update_item.value();
    }
    ASSERT_TRUE(t.shell->set_menu_item_text(item, update_label_install("0.7.1")));
    EXPECT_EQ(shown_menu(t).items[6].text, "Install update v0.7.1 (restarts Korvana)");
}

// Routes that record which way an entry went, and on which thread.
struct Recorder {
    // Atomic because the trigger route counts on a detached thread while the test polls from its
    // own.
    std::atomic<int> checks{0}, installs{0}, triggers{0};
    std::atomic<bool> trigger_off_main{false};
    TrayRoutes routes(std::thread::id main) {
        return TrayRoutes{[this](const AccountContext&) { ++checks; }, [this](const AccountContext&) { ++installs; },
                          [this, main](const HotkeyContext&) {
                              // Set before the count goes up, so a test that has seen triggers
                              // reach 1 can rely on this flag. The routes capture this, so the
                              // Recorder must outlive whatever runs them.
                              trigger_off_main = std::this_thread::get_id() != main;
                              ++triggers;
                          }};
    }
};

TEST(tray_menu, update_starts_a_check_without_a_version_and_an_install_with_one) {
    TestApp t;
    ASSERT_TRUE(t.start());
    // Empties the queue of anything start-up left there, so the next run_all runs just what the
    // update entry spawned.
    t.tasks.run_all();
    Recorder r;
    handle_tray_event(t.context(), "update", r.routes(std::this_thread::get_id()));
    EXPECT_EQ(r.checks + r.installs, 0);  // a task, not run on the menu's thread
    t.tasks.run_all();
    EXPECT_EQ(r.checks, 1);
    EXPECT_EQ(r.installs, 0);
    {
        std::lock_guard lock{t.ctx->update_version_mutex};
        t.ctx->update_version = "0.7.0";
    }
    handle_tray_event(t.context(), "update", r.routes(std::this_thread::get_id()));
    t.tasks.run_all();
    // The check count stays at 1 while installs goes from 0 to 1: a click takes one route or the
    // other, not both.
    EXPECT_EQ(r.checks, 1);
    EXPECT_EQ(r.installs, 1);
}

TEST(tray_menu, trigger_runs_on_a_thread_of_its_own) {
    TestApp t;
    ASSERT_TRUE(t.start());
    Recorder r;
    handle_tray_event(t.context(), "trigger", r.routes(std::this_thread::get_id()));
    ASSERT_TRUE(wait_until([&] { return r.triggers == 1; }));
    EXPECT_TRUE(r.trigger_off_main);
    // The real route: without a display the trigger says so.
    t.shell->click_tray_item("main", "trigger");
    EXPECT_TRUE(wait_until([&] {
        auto logs = t.log_messages();
        return std::find(logs.begin(), logs.end(), "trigger: ignored \u2014 no display for the hotkey") != logs.end();
    }));
}

TEST(tray_menu, actions_opens_the_installed_section_and_logs_an_opener_failure) {
    TestApp t;
    ASSERT_TRUE(t.start());
    t.shell->click_tray_item("main", "actions");
    EXPECT_EQ(t.opener.urls(), std::vector<std::string>{"https://korvana.test/dashboard#installed"});
    t.opener.fail_with(Error{ErrorCode::unavailable, "Failed to execute child process \u201cbrowser\u201d"});
    t.shell->click_tray_item("main", "actions");
    EXPECT_EQ(t.log_messages().back(),
              "tray: open dashboard failed (Failed to execute child process \u201cbrowser\u201d)");
}

TEST(tray_menu, killhook_before_the_hook_thread_only_logs) {
    TestApp t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", true}})->answer->ok);
    const auto before = t.log_messages().size();
    t.shell->click_tray_item("main", "killhook");
    auto logs = t.log_messages();
    // Exactly one line more: with no hook thread running, the command reports itself and nothing
    // else follows.
    ASSERT_EQ(logs.size(), before + 1);
    EXPECT_EQ(logs.back(), "debug: killing the keyboard hook to test recovery");
}

TEST(tray_menu, windows_and_settings_entries) {
    TestApp t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.shell->invoke("set_tester_mode", nlohmann::json{{"isTester", true}})->answer->ok);
    t.shell->click_tray_item("main", "feedback");
    t.shell->click_tray_item("main", "diag");
    EXPECT_FALSE(t.shell->window_exists("feedback"));  // built on the main loop, later
    // Runs the posted builds in order. Each one ends by showing and focusing its window, and
    // diagnostics was posted second, so it is the one that has the focus.
    t.shell->run_main_queue();
    EXPECT_TRUE(t.shell->window("feedback")->visible);
    EXPECT_TRUE(t.shell->window("diagnostics")->focused);

    Recorder r;
    // With the popover open the entry only sends the event. With it closed it sends the event and
    // starts the trigger too, so two calls make two events but one trigger.
    t.ctx->popover_open->store(true);
    handle_tray_event(t.context(), "settings", r.routes(std::this_thread::get_id()));
    t.ctx->popover_open->store(false);
    handle_tray_event(t.context(), "settings", r.routes(std::this_thread::get_id()));
    ASSERT_TRUE(wait_until([&] { return r.triggers == 1; }));
    // wait_until returns as soon as the count is 1; the pause gives an unwanted second trigger
    // time to show up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.triggers, 1);  // only for the closed popover
    int settings_events = 0;
    for (const auto& e : t.shell->emitted())
        if (e.event == "korvana-show-settings") {
            ++settings_events;
            EXPECT_EQ(e.target, "popover");
            EXPECT_TRUE(e.payload.is_null());
        }
    EXPECT_EQ(settings_events, 2);
}

TEST(tray_menu, quit_exits_zero_and_unknown_or_disabled_entries_do_nothing) {
    TestApp t;
    ASSERT_TRUE(t.start());
    t.tasks.run_all();
    const auto logs = t.log_messages().size();
    const auto emits = t.shell->emitted().size();
    Recorder r;
    // These ids go straight to the handler, past the shell's own treatment of entries. Even "quit"
    // does nothing there: the exit code is set only once the shell itself gets the click.
    for (const char* id : {"version", "nope", "", "quit"})
        handle_tray_event(t.context(), id, r.routes(std::this_thread::get_id()));
    t.shell->click_tray_item("main", "version");  // disabled: the shell delivers nothing
    EXPECT_FALSE(t.shell->exit_code());
    t.shell->click_tray_item("main", "quit");
    EXPECT_EQ(t.shell->exit_code(), 0);
    EXPECT_EQ(t.shell->run_main_queue(), 0);
    // Together with the counts below, this shows that the ignored ids left no task, log line,
    // event or route call behind.
    EXPECT_EQ(t.tasks.pending(), 0u);
    EXPECT_EQ(t.log_messages().size(), logs);
    EXPECT_EQ(t.shell->emitted().size(), emits);
    EXPECT_EQ(r.checks + r.installs + r.triggers, 0);
}

}  // namespace
}  // namespace korvana
