#include "platform/linux/x11_common.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace korvana::platform::x11 {
namespace {

struct DisplayErrors {
    int count = 0;
    int last_code = 0;
    bool broken = false;
};

std::mutex g_mutex;
std::map<Display*, DisplayErrors> g_errors;  // our own connections only
XErrorHandler g_previous_error = nullptr;
XIOErrorHandler g_previous_io = nullptr;

// The handlers are process-wide: errors on connections that are not ours (the toolkit's) go to
// the handler that was there before.
int on_error(Display* dpy, XErrorEvent* e) {
    std::unique_lock lock{g_mutex};
    if (!g_errors.contains(dpy)) {
        lock.unlock();
        return g_previous_error ? g_previous_error(dpy, e) : 0;
    }
    auto& d = g_errors[dpy];
    ++d.count;
    d.last_code = e->error_code;
    return 0;
}

int on_io_error(Display* dpy) {
    std::unique_lock lock{g_mutex};
    if (!g_errors.contains(dpy)) {
        lock.unlock();
        return g_previous_io ? g_previous_io(dpy) : 0;
    }
    g_errors[dpy].broken = true;
    return 0;
}

// Returning from here keeps the process alive; Xlib marks the display dead instead of exiting.
void on_io_exit(Display* dpy, void*) {
    std::lock_guard lock{g_mutex};
    g_errors[dpy].broken = true;
}

}  // namespace

Display* open_display() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_error = XSetErrorHandler(on_error);
        g_previous_io = XSetIOErrorHandler(on_io_error);
    });
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy) {
        std::lock_guard lock{g_mutex};
        g_errors[dpy] = DisplayErrors{};
    }
    if (dpy) XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
    return dpy;
}

int take_error(Display* dpy) {
    std::lock_guard lock{g_mutex};
    auto it = g_errors.find(dpy);
    if (it == g_errors.end()) return 0;
    int n = it->second.count;
    it->second.count = 0;
    return n;
}

bool is_broken(Display* dpy) {
    std::lock_guard lock{g_mutex};
    auto it = g_errors.find(dpy);
    return it != g_errors.end() && it->second.broken;
}

std::string last_error_text(Display* dpy) {
    int code = 0;
    {
        std::lock_guard lock{g_mutex};
        auto it = g_errors.find(dpy);
        if (it != g_errors.end()) code = it->second.last_code;
    }
    char buf[128] = {};
    XGetErrorText(dpy, code, buf, sizeof buf);
    return buf[0] ? fmt::format("{} ({})", buf, code) : fmt::format("({})", code);
}

}  // namespace korvana::platform::x11
