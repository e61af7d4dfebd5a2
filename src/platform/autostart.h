#pragma once
// Launch at login.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace korvana::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() const = 0;
};

// XDG autostart: a desktop entry "<identifier>.desktop" in `autostart_dir` that starts `executable`
// with `args`. Enabling writes the entry (atomically), disabling removes it.
std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path autostart_dir, std::string identifier,
                                              std::string name, std::filesystem::path executable,
                                              std::vector<std::string> args);

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
Result<std::filesystem::path> xdg_autostart_dir();

// The running program's executable.
Result<std::filesystem::path> current_executable();

// The Exec= value that runs `executable` with `args`, quoted by the desktop-entry rules.
Result<std::string> desktop_exec_line(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace korvana::platform
