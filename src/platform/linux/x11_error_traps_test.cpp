// Our X connections and GDK's share Xlib's one process-wide error handler slot. Whatever was set
// up first, GDK's error traps must still see its own errors, and ours must never reach GDK
// (which takes an error of a connection it does not know for a fatal one).
#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/x11_common.h"

namespace korvana::platform::x11 {
namespace {

enum class Order { ours_first, gdk_first, ours_inside_a_gdk_trap };

constexpr Window no_such_window = 0x3ffffff;  // within the client range, never created

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

// One error on GDK's connection inside a GDK trap: the trap must report it.
void gdk_trap_sees_its_error(GdkDisplay* gdk) {
    gdk_x11_display_error_trap_push(gdk);
    XDestroyWindow(GDK_DISPLAY_XDISPLAY(gdk), no_such_window);
    if (gdk_x11_display_error_trap_pop(gdk) != BadWindow) fail("GDK's trap missed its own error");
}

// One error on our connection: recorded for it, never handed to anyone else.
void ours_is_recorded(Display* ours) {
    XDestroyWindow(ours, no_such_window);
    XSync(ours, False);
    if (take_error(ours) != 1) fail("our connection's error was not recorded");
}

// Runs in a child process of its own: the handler slot and GTK's start-up are once per process.
void run(Order order) {
    Display* ours = nullptr;
    if (order == Order::ours_first) ours = open_display();
    if (!gtk_init_check(nullptr, nullptr)) fail("no display for GTK");
    GdkDisplay* gdk = gdk_display_get_default();
    if (order == Order::gdk_first) ours = open_display();
    if (order == Order::ours_inside_a_gdk_trap) {
        gdk_x11_display_error_trap_push(gdk);
        ours = open_display();
        XDestroyWindow(GDK_DISPLAY_XDISPLAY(gdk), no_such_window);
        if (gdk_x11_display_error_trap_pop(gdk) != BadWindow) fail("GDK's trap missed its own error");
    }
    if (!ours) fail("no display of our own");

    gdk_trap_sees_its_error(gdk);
    ours_is_recorded(ours);
    // An error of ours while GDK holds a trap (its main thread, say): neither side sees the other's.
    gdk_x11_display_error_trap_push(gdk);
    ours_is_recorded(ours);
    if (gdk_x11_display_error_trap_pop(gdk) != 0) fail("GDK's trap saw our error");
    gdk_trap_sees_its_error(gdk);
    ours_is_recorded(ours);  // still ours after GDK put its handler back
    std::_Exit(0);
}

class x11_error_traps : public ::testing::TestWithParam<Order> {};

TEST_P(x11_error_traps, each_side_sees_only_its_own_errors) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test provides one)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(orders, x11_error_traps,
                         ::testing::Values(Order::ours_first, Order::gdk_first, Order::ours_inside_a_gdk_trap),
                         [](const auto& info) {
                             switch (info.param) {
                             case Order::ours_first: return std::string{"ours_first"};
                             case Order::gdk_first: return std::string{"gdk_first"};
                             default: return std::string{"ours_inside_a_gdk_trap"};
                             }
                         });

}  // namespace
}  // namespace korvana::platform::x11
