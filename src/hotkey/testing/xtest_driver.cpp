/*
 * Sends synthetic key, button and pointer events through the XTEST extension on one X connection,
 * and each input method ends with XSync so the server has processed them before it returns.
 */
#include "hotkey/testing/xtest_driver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace korvana::hotkey::testing {

namespace {
Display* d(void* p) { return static_cast<Display*>(p); }
}  // namespace

// Opening yields null when no display can be reached, so ok() must hold before input is sent.
XTestDriver::XTestDriver() : m_dpy{XOpenDisplay(nullptr)} {}
XTestDriver::~XTestDriver() {
    if (m_dpy) XCloseDisplay(d(m_dpy));
}
void XTestDriver::shift(bool down) {
    XTestFakeKeyEvent(d(m_dpy), XKeysymToKeycode(d(m_dpy), XK_Shift_L), down, CurrentTime);
    XSync(d(m_dpy), False);
}
void XTestDriver::button(unsigned b) {
    XTestFakeButtonEvent(d(m_dpy), b, True, CurrentTime);
    XTestFakeButtonEvent(d(m_dpy), b, False, CurrentTime);
    XSync(d(m_dpy), False);
}
void XTestDriver::move_pointer(int x, int y) {
    XTestFakeMotionEvent(d(m_dpy), 0, x, y, CurrentTime);
    XSync(d(m_dpy), False);
}

}  // namespace korvana::hotkey::testing
