#pragma once
// Factories of the X11 and AT-SPI implementations of the platform seams.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/hook_backend.h"
#include "platform/input_injector.h"
#include "platform/result.h"

namespace korvana::platform {

// Each opens its own X connection ($DISPLAY).
Result<std::unique_ptr<HookBackend>> create_x11_hook_backend();
Result<std::unique_ptr<InputInjector>> create_x11_input_injector();
Result<std::unique_ptr<Clipboard>> create_x11_clipboard();
Result<std::unique_ptr<Desktop>> create_x11_desktop();
// Never fails: without a session or accessibility bus every answer is empty, and `log` gets
// one line saying so. Its own thread connects; no call waits for that.
std::unique_ptr<Accessibility> create_atspi_accessibility(std::function<void(std::string_view)> log);

}  // namespace korvana::platform
