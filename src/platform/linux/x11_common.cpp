#include "platform/linux/x11_common.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <X11/Xlibint.h>  // XESetWireToError; last, as it defines min and max
#undef min
#undef max

namespace korvana::platform::x11 {
namespace {

struct DisplayErrors {
    int count = 0;
    int last_code = 0;
    bool broken = false;
};

std::mutex g_mutex;
std::map<Display*, DisplayErrors> g_errors;  // our own connections only
XIOErrorHandler g_previous_io = nullptr;

// Called by Xlib for every protocol error of one of our connections, before any process-wide
// handler; answering False drops the error there. The process-wide handler stays the toolkit's,
// so its error traps see exactly the errors of its own connection.
Bool on_wire_error(Display* dpy, XErrorEvent* e, xError*) {
    std::lock_guard lock{g_mutex};
    auto& d = g_errors[dpy];
    ++d.count;
    d.last_code = e->error_code;
    return False;
}

// The I/O handler is process-wide: a lost server on a connection that is not ours goes to the
// handler that was there before.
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
    std::call_once(once, [] { g_previous_io = XSetIOErrorHandler(on_io_error); });
    // An X server may close a new connection during its setup when connections come and go in
    // quick succession (the clipboard opens one for each read): a few tries more.
    Display* dpy = XOpenDisplay(nullptr);
    for (int i = 1; !dpy && i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
        dpy = XOpenDisplay(nullptr);
    }
    if (!dpy) return nullptr;
    {
        std::lock_guard lock{g_mutex};
        g_errors[dpy] = DisplayErrors{};
    }
    // Every code, extension errors included (those past the core range come from the
    // extensions this connection will use).
    for (int code = 0; code < 256; ++code) XESetWireToError(dpy, code, on_wire_error);
    XSetIOErrorExitHandler(dpy, on_io_exit, nullptr);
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

unsigned long client_id_mask(Display* dpy) { return dpy->resource_mask; }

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
