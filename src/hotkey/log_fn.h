#pragma once
#include <functional>
#include <string_view>

namespace korvana::hotkey {
// The application's log writer, as handed to this subsystem.
using LogFn = std::function<void(std::string_view)>;
}  // namespace korvana::hotkey
