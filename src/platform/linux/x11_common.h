#pragma once
// Shared by the X11 backends only (Xlib headers stay inside linux/).
#include <X11/Xlib.h>

#include <string>

namespace korvana::platform::x11 {

// Opens a connection whose protocol errors are recorded for it alone (the process-wide error
// handler is left to the toolkit) and whose lost server never ends the process.
Display* open_display();
// Protocol errors seen on this display since the last call (0 when none); resets the count.
int take_error(Display* dpy);
// True once the connection to the server broke.
bool is_broken(Display* dpy);
// The bits of a resource id that one client chooses; the others name the client that made it.
unsigned long client_id_mask(Display* dpy);
// "BadAccess (10)" style text of the last error seen, for log lines.
std::string last_error_text(Display* dpy);

}  // namespace korvana::platform::x11
