#pragma once
// Launch at login through an XDG autostart entry.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace korvana::shell {

class XdgAutostart final : public platform::Autostart {
public:
    // dir: the autostart directory ($XDG_CONFIG_HOME/autostart); exec: the program to launch.
    XdgAutostart(std::filesystem::path dir, std::string identifier, std::string name, std::filesystem::path exec,
                 std::vector<std::string> args);
    static std::filesystem::path default_dir();

    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() const override;
    std::filesystem::path entry_path() const { return m_dir / (m_identifier + ".desktop"); }

    // The Exec value: each argument quoted as the desktop-entry format asks.
    std::string exec_line() const;

private:
    std::filesystem::path m_dir;
    std::string m_identifier, m_name;
    std::filesystem::path m_exec;
    std::vector<std::string> m_args;
};

}  // namespace korvana::shell
