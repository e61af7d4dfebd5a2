/*
 * Sends Ctrl+C or Ctrl+V as fake key events through the XTEST extension, over an X connection the
 * injector owns and closes. The factory refuses to build one on a server without XTEST, and a
 * mutex keeps two chords from interleaving.
 */
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <mutex>

#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace korvana::platform {
namespace {

class X11InputInjector final : public InputInjector {
public:
    explicit X11InputInjector(Display* dpy) : m_dpy{dpy} {}
    ~X11InputInjector() override { XCloseDisplay(m_dpy); }

    Result<void> send_chord(Chord chord) override {
        std::lock_guard lock{m_mutex};
        if (x11::is_broken(m_dpy)) return make_error(ErrorCode::unavailable, "X connection lost");
        // Keycodes of the active layout: the letter may sit elsewhere than on a US keyboard.
        KeyCode ctrl = XKeysymToKeycode(m_dpy, XK_Control_L);
        KeyCode key = XKeysymToKeycode(m_dpy, chord == Chord::copy ? XK_c : XK_v);
        // Keycode 0 means no key carries the symbol. Checked before the first press, so a failure
        // leaves no key held down.
        if (ctrl == 0 || key == 0) return make_error(ErrorCode::not_found, "no keycode for the chord");
        // Control must be down around the whole press and release of the letter. The last argument
        // is a delay, and CurrentTime is 0: no wait.
        XTestFakeKeyEvent(m_dpy, ctrl, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, key, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, key, False, CurrentTime);
        XTestFakeKeyEvent(m_dpy, ctrl, False, CurrentTime);
        XSync(m_dpy, False);
        return {};
    }

private:
    std::mutex m_mutex;
    Display* m_dpy;
};

}  // namespace

Result<std::unique_ptr<InputInjector>> create_x11_input_injector() {
    Display* dpy = x11::open_display();
    if (!dpy) return make_error(ErrorCode::unavailable, "no X display");
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
        XCloseDisplay(dpy);
        return make_error(ErrorCode::unavailable, "the X server has no XTEST");
    }
    return std::unique_ptr<InputInjector>(new X11InputInjector(dpy));
}

}  // namespace korvana::platform
