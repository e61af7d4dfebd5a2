// The GTK shell's main queue: work posted from another thread runs on the main thread, also
// while no loop is running (before it starts and after it ended).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/gtk/gtk_shell.h"
#include "tests/shell/test_support.h"

namespace korvana::shell {
namespace {

TEST(gtk_main_queue, posted_work_waits_for_the_main_thread) {
    int argc = 0;
    char** argv = nullptr;
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(&argc, &argv)) << "needs an X display (run under xvfb-run)";
    static const ShellContext ctx = testing::test_context();
    GtkShell shell(ctx, AppSpec{});
    std::atomic<bool> ran_elsewhere{false};
    std::atomic<bool> ran_on_main{false};
    const auto main_id = std::this_thread::get_id();
    std::thread other([&] {
        shell.run_on_main([&] {
            (std::this_thread::get_id() == main_id ? ran_on_main : ran_elsewhere).store(true);
        });
    });
    other.join();
    EXPECT_FALSE(ran_elsewhere.load()) << "ran on the posting thread";
    EXPECT_FALSE(ran_on_main.load()) << "nothing iterated the loop yet";
    while (g_main_context_iteration(nullptr, FALSE)) {}
    EXPECT_TRUE(ran_on_main.load());
    EXPECT_FALSE(ran_elsewhere.load());
}

}  // namespace
}  // namespace korvana::shell
