/*
 * Drives a HeadlessShell through its public interface and checks what it recorded afterwards. The
 * tests build a fresh Fixture, make calls as the application would, then read back windows, emits,
 * tray calls or the Call that invoke returns. Work queued with run_on_main stays put until the
 * test calls run_main_queue. Page calls need run_setup first, because that is where the shell
 * takes over the invoke handler.
 */
#include "shell/headless/headless_shell.h"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/fake/fake_autostart.h"
#include "platform/fake/fake_task_runtime.h"

namespace korvana::shell {
namespace {

// The fakes stand before the shell because members are built in declaration order and destroyed in
// reverse: options() hands out their addresses while the shell is being initialised, and they
// outlive it.
struct Fixture {
    platform::FakeAutostart autostart;
    platform::FakeTaskRuntime tasks;
    HeadlessShell shell{options()};
    HeadlessShell::Options options() {
        HeadlessShell::Options o;
        o.autostart = &autostart;
        o.tasks = &tasks;
        return o;
    }
};

TEST(headless_shell, records_windows_emits_and_tray_calls) {
    Fixture f;
    auto& s = f.shell;
    EXPECT_FALSE(s.window_exists("popover"));
    EXPECT_EQ(s.show("popover").error().code, ErrorCode::not_found);
    WindowSpec spec;
    spec.label = "popover";
    spec.visible = false;
    ASSERT_TRUE(s.build_window(spec).has_value());
    EXPECT_FALSE(s.build_window(spec).has_value()) << "labels are unique";
    EXPECT_FALSE(s.window("popover")->visible);
    ASSERT_TRUE(s.show("popover").has_value());
    ASSERT_TRUE(s.set_focus("popover").has_value());
    EXPECT_TRUE(s.is_focused("popover").value());
    ASSERT_TRUE(s.hide("popover").has_value());
    EXPECT_FALSE(s.is_focused("popover").value());
    // Zero would mean no native window; a hidden window still has a handle.
    EXPECT_NE(s.native_handle("popover"), 0u);

    s.emit("korvana-burst-done", nullptr);
    s.emit_to("popover", "korvana-hidden", nullptr);
    auto e = s.emitted();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].target, std::nullopt);
    EXPECT_EQ(e[1].target, "popover");
    EXPECT_EQ(e[1].event, "korvana-hidden");

    TraySpec tray;
    tray.id = "main";
    tray.menu.items.push_back({"update", "Check for updates\xE2\x80\xA6"});
    ASSERT_TRUE(s.create_tray(tray).has_value());
    ASSERT_TRUE(s.set_menu_item_text("update", "Install update v1").has_value());
    ASSERT_TRUE(s.set_tray_tooltip("main", "Korvana").has_value());
    EXPECT_FALSE(s.set_tray_tooltip("other", "x").has_value());
    EXPECT_EQ(s.trays()[0].menu.items[0].text, "Install update v1");
    // The tooltip call for the missing tray failed above yet is listed, so the record holds
    // requests, not successes, in call order.
    EXPECT_EQ(s.tray_calls(), (std::vector<std::string>{"item update Install update v1", "tooltip main Korvana",
                                                         "tooltip other x"}));
    ASSERT_TRUE(s.close("popover").has_value());
    EXPECT_FALSE(s.window_exists("popover"));
}

TEST(headless_shell, main_queue_runs_when_the_test_drives_it) {
    Fixture f;
    int ran = 0;
    // The outer closure queues a second one while the queue is draining, so a single
    // run_main_queue call must return 2. The plain int is enough for the counter, as both closures
    // run on the test's thread.
    std::thread other([&] { f.shell.run_on_main([&] { ++ran; f.shell.run_on_main([&] { ++ran; }); }); });
    other.join();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(f.shell.run_main_queue(), 2);
    EXPECT_EQ(ran, 2);
    bool on_main = false;
    f.shell.run_on_main([&] { on_main = f.shell.is_main_thread(); });
    f.shell.run_main_queue();
    EXPECT_TRUE(on_main);
    std::thread([&] { EXPECT_FALSE(f.shell.is_main_thread()); }).join();
}

TEST(headless_shell, unknown_commands_are_rejected_like_the_real_shell) {
    Fixture f;
    AppSpec spec;
    spec.invoke_handler = [](Invoke& call) {
        if (call.command != "known") return false;
        call.resolver.resolve(42);
        call.resolver.resolve(43);  // a second answer is dropped
        return true;
    };
    ASSERT_TRUE(f.shell.run_setup(spec).has_value());
    auto known = f.shell.invoke("known");
    EXPECT_EQ(known->answers, 1);
    EXPECT_EQ(known->answer->value, 42);
    // Names match by exact case: the handler returns false for "Known", and the shell turns that
    // into the rejection.
    auto unknown = f.shell.invoke("Known");
    EXPECT_FALSE(unknown->answer->ok);
    EXPECT_EQ(unknown->answer->value, "Command Known not found");
}

TEST(headless_shell, an_answer_from_another_thread_is_whole_once_it_is_counted) {
    Fixture f;
    AppSpec spec;
    nlohmann::ordered_json big = nlohmann::ordered_json::array();
    for (int i = 0; i < 2000; ++i) big.push_back(fmt::format("item {}", i));
    std::vector<std::jthread> answering;  // joined before big goes
    spec.invoke_handler = [&](Invoke& call) {
        // The thread keeps its own copy of the resolver, which shares the answer state, since the
        // Invoke reference may not outlive the handler call.
        answering.emplace_back([r = call.resolver, &big]() mutable { r.resolve(big); });
        return true;
    };
    ASSERT_TRUE(f.shell.run_setup(spec).has_value());
    for (int round = 0; round < 50; ++round) {
        auto c = f.shell.invoke("slow");
        while (c->answers == 0) std::this_thread::yield();
        // The loop above waits on the count alone, so this fails if the count were raised before
        // the answer was stored; the large array and the 50 rounds widen that window.
        ASSERT_TRUE(c->answer.has_value()) << "round " << round;
        EXPECT_TRUE(c->answer->ok);
        EXPECT_EQ(c->answer->value.size(), 2000u);
    }
}

}  // namespace
}  // namespace korvana::shell
