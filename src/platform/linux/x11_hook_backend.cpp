/*
 * Turns the X server's raw key, button and motion events into hook items and merges them with
 * commands from a queue. The factory opens a connection, checks for XInput 2 and makes an eventfd,
 * then hands both to the backend, which closes them in its destructor. install() and remove()
 * switch the event selection on the root window, next() waits on connection and eventfd together,
 * and post() queues a command and writes the eventfd to end that wait. The mutex covers the
 * command queue, not the X calls.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace korvana::platform {
namespace {

class X11HookBackend final : public HookBackend {
public:
    X11HookBackend(Display* dpy, int xi_opcode, int wake_fd) : m_dpy{dpy}, m_xi{xi_opcode}, m_wake{wake_fd} {}
    ~X11HookBackend() override {
        XCloseDisplay(m_dpy);
        close(m_wake);
    }

    Result<void> install() override {
        if (!select(true)) return make_error(ErrorCode::denied, "keyboard hook: " + x11::last_error_text(m_dpy));
        // Set after the server has accepted the selection, so remove() following a failed
        // install() returns nullopt.
        m_installed = true;
        return {};
    }
    std::optional<RemoveOutcome> remove() override {
        if (!m_installed) return std::nullopt;
        // Cleared before the request goes out: a second remove() returns nullopt even if this one
        // fails.
        m_installed = false;
        bool ok = select(false);
        return RemoveOutcome{ok, ok};
    }
    HookItem next() override {
        for (;;) {
            // Commands come first, even ahead of the broken-connection check, so those already
            // queued are still delivered before HookClosed.
            if (auto c = take_command()) return *c;
            if (x11::is_broken(m_dpy)) return HookClosed{};
            // Xlib's own queue must be empty before poll(), which watches just the socket and
            // would sleep on events already read from it.
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (auto item = classify(ev)) return *item;
                // Reached when classify() dropped the event; a run of such events must not hold up
                // a command.
                if (auto c = take_command()) return *c;
            }
            if (x11::is_broken(m_dpy)) return HookClosed{};
            pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake, POLLIN, 0}};
            // A signal (EINTR) or the 1000 ms timeout leaves revents at zero, and the loop simply
            // starts over.
            if (poll(fds, 2, 1000) < 0 && errno != EINTR) return HookClosed{};
            if (fds[1].revents & POLLIN) {
                // The read resets the counter, so several posts may end in one wake-up; their
                // commands stay queued and come out one per call.
                std::uint64_t v;
                (void)!read(m_wake, &v, sizeof v);
            }
            if (fds[0].revents & (POLLERR | POLLHUP)) return HookClosed{};
        }
    }
    bool post(HookCommand command) override {
        {
            std::lock_guard lock{m_mutex};
            // Queued before the eventfd is written, so the woken next() finds the command.
            m_commands.push_back(command);
        }
        std::uint64_t one = 1;
        return write(m_wake, &one, sizeof one) == sizeof one;
    }

private:
    std::optional<HookCommand> take_command() {
        std::lock_guard lock{m_mutex};
        if (m_commands.empty()) return std::nullopt;
        auto c = m_commands.front();
        m_commands.pop_front();
        return c;
    }

    // With `on` false the mask stays empty, which deselects. Old errors are cleared first and
    // XSync waits for the server's answer, so the count read afterwards belongs to this request.
    bool select(bool on) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        if (on) {
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XISetMask(bits, XI_RawButtonPress);
            XISetMask(bits, XI_RawMotion);
        }
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        (void)x11::take_error(m_dpy);
        XISelectEvents(m_dpy, DefaultRootWindow(m_dpy), &mask, 1);
        XSync(m_dpy, False);
        return x11::take_error(m_dpy) == 0 && !x11::is_broken(m_dpy);
    }

    std::optional<HookItem> classify(XEvent& ev) {
        if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != m_xi) return std::nullopt;
        // A successful call must be paired with XFreeEventData, which is why the cases below break
        // instead of returning.
        if (!XGetEventData(m_dpy, &ev.xcookie)) return std::nullopt;
        std::optional<HookItem> out;
        auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
        switch (ev.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease: {
            auto code = static_cast<std::uint32_t>(raw->detail);
            // Group 0, level 0: the symbol does not change with held modifiers or the active
            // layout group.
            KeySym sym = XkbKeycodeToKeysym(m_dpy, static_cast<KeyCode>(code), 0, 0);
            KeyKind kind = (sym == XK_Shift_L || sym == XK_Shift_R) ? KeyKind::shift
                           : sym == XK_Escape                        ? KeyKind::escape
                                                                     : KeyKind::other;
            // The server's own time of the event (32-bit milliseconds, as the protocol carries it).
            out = KeyEvent{code, kind, ev.xcookie.evtype == XI_RawKeyPress, static_cast<std::uint32_t>(raw->time)};
            break;
        }
        case XI_RawButtonPress:
            // Buttons 4 to 7 are the wheel: input, but never a click.
            if (raw->detail >= 4 && raw->detail <= 7)
                out = MotionEvent{};
            else
                out = ButtonEvent{static_cast<std::uint32_t>(raw->detail)};
            break;
        case XI_RawMotion:
            out = MotionEvent{};
            break;
        default:
            break;
        }
        XFreeEventData(m_dpy, &ev.xcookie);
        return out;
    }

    Display* m_dpy;
    int m_xi;
    int m_wake;
    bool m_installed = false;
    std::mutex m_mutex;
    std::deque<HookCommand> m_commands;
};

}  // namespace

Result<std::unique_ptr<HookBackend>> create_x11_hook_backend() {
    Display* dpy = x11::open_display();
    if (!dpy) return make_error(ErrorCode::unavailable, "no X display");
    int opcode = 0, ev = 0, err = 0;
    // Passed in as the version we ask for; XIQueryVersion overwrites them with what the server
    // supports.
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(dpy, &major, &minor) != Success) {
        XCloseDisplay(dpy);
        return make_error(ErrorCode::unavailable, "the X server has no XInput 2");
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        XCloseDisplay(dpy);
        return make_error(ErrorCode::internal, "eventfd failed");
    }
    return std::unique_ptr<HookBackend>(new X11HookBackend(dpy, opcode, fd));
}

}  // namespace korvana::platform
