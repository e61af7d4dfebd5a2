/*
 * Turns launch at login on and off by writing or deleting one desktop entry in the autostart
 * directory. No state is cached: is_enabled reads the file each time, so it also notices changes
 * made by other programs.
 */
#include "shell/gtk/xdg_autostart.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace korvana::shell {

namespace {

// Quotes keep an argument with spaces whole, and 50% comes out as "50%%".
std::string quote_arg(const std::string& a) {
    std::string out = "\"";
    for (char c : a) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';  // field codes: a literal percent is doubled
        out += c;
    }
    return out + "\"";
}

}  // namespace

XdgAutostart::XdgAutostart(std::filesystem::path dir, std::string identifier, std::string name,
                           std::filesystem::path exec, std::vector<std::string> args)
    : m_dir{std::move(dir)}, m_identifier{std::move(identifier)}, m_name{std::move(name)}, m_exec{std::move(exec)},
      m_args{std::move(args)} {}

std::filesystem::path XdgAutostart::default_dir() {
    // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory specification asks, and
    // $HOME/.config is used instead.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c == '/') return std::filesystem::path(c) / "autostart";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "/") / ".config" / "autostart";
}

std::string XdgAutostart::exec_line() const {
    std::string line = quote_arg(m_exec.string());
    for (const auto& a : m_args) line += " " + quote_arg(a);
    return line;
}

Result<void> XdgAutostart::enable() {
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    if (ec) return make_error(ErrorCode::unavailable, "cannot create " + m_dir.string() + ": " + ec.message());
    // The entry is written beside its target and renamed over it, so a reader sees the old or the
    // new file but not half of one. The inner scope closes the stream before the rename.
    const std::filesystem::path tmp = entry_path().string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << "[Desktop Entry]\nType=Application\nName=" << m_name << "\nExec=" << exec_line()
            << "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        if (!out) return make_error(ErrorCode::unavailable, "cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, entry_path(), ec);
    if (ec) return make_error(ErrorCode::unavailable, "cannot write " + entry_path().string() + ": " + ec.message());
    return {};
}

Result<void> XdgAutostart::disable() {
    std::error_code ec;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    std::filesystem::remove(entry_path(), ec);
    if (ec) return make_error(ErrorCode::unavailable, "cannot remove " + entry_path().string() + ": " + ec.message());
    return {};
}

// A missing or unreadable entry counts as disabled, not as an error. An existing one counts as
// enabled unless a line matches one of the two switches exactly; spaces around the equals sign
// would prevent the match.
Result<bool> XdgAutostart::is_enabled() const {
    std::ifstream in(entry_path());
    if (!in) return false;
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

}  // namespace korvana::shell
