/*
 * Starts the program at login by keeping a desktop entry in the XDG autostart directory. enable()
 * writes the entry, disable() deletes it and is_enabled() looks for it, so the file itself is the
 * state and nothing is cached. desktop_exec_line() builds the escaped command for it, and two
 * further functions find the autostart directory and the path of the running program.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace korvana::platform {

namespace {

class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path dir, std::string identifier, std::string name, std::filesystem::path exe,
                 std::vector<std::string> args)
        : m_dir{std::move(dir)}, m_identifier{std::move(identifier)}, m_name{std::move(name)},
          m_exe{std::move(exe)}, m_args{std::move(args)} {}

    Result<void> enable() override {
        auto exec = TRY(desktop_exec_line(m_exe, m_args));
        // The name goes into the entry as one line; a line break would let the rest of it pass as
        // further keys. Checked before the disk is touched.
        if (m_name.find_first_of("\n\r") != std::string::npos)
            return make_error(ErrorCode::invalid_argument, "the application name holds a line break");
        std::string entry = "[Desktop Entry]\nType=Application\nName=" + m_name + "\nExec=" + exec +
                            "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
        // ~/.config is the user's own; create what is missing privately.
        TRY(create_private_directories(m_dir));
        return write_file_atomic(entry_path(), entry);
    }

    Result<void> disable() override {
        std::error_code ec;
        // A file that is already gone sets no error, so disabling twice succeeds.
        std::filesystem::remove(entry_path(), ec);
        if (ec) return make_error(ErrorCode::denied, "cannot remove " + entry_path().string() + ": " + ec.message());
        return {};
    }

    Result<bool> is_enabled() const override {
        std::error_code ec;
        bool exists = std::filesystem::is_regular_file(entry_path(), ec);
        // A missing file or directory is a plain "no"; other failures, such as a denied search
        // permission, are reported.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return make_error(ErrorCode::unavailable, "cannot inspect " + entry_path().string() + ": " + ec.message());
        return exists;
    }

private:
    std::filesystem::path entry_path() const { return m_dir / (m_identifier + ".desktop"); }
    std::filesystem::path m_dir;
    std::string m_identifier;
    std::string m_name;
    std::filesystem::path m_exe;
    std::vector<std::string> m_args;
};

}  // namespace

Result<std::string> desktop_exec_line(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::string line;
    auto add = [&](const std::string& arg) -> Result<void> {
        if (arg.find_first_of("\n\r", 0) != std::string::npos || arg.find('\0') != std::string::npos)
            return make_error(ErrorCode::invalid_argument, "an autostart argument holds a line break");
        // Every argument in double quotes; inside them ", `, $ and \ take a backslash. The
        // entry's own string escaping then doubles every backslash, and % is a field code.
        std::string quoted = "\"";
        // First pass, for the Exec quoting: a$b becomes "a\$b", with the quotes as part of the
        // text.
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        std::string escaped;
        // Second pass, over the quoted text: "a\$b" becomes "a\\$b", and 50% ends as "50%%". The
        // order matters, since the backslashes added by the first pass must be doubled too.
        for (char c : quoted) {
            if (c == '\\') escaped += "\\\\";
            else if (c == '%') escaped += "%%";
            else escaped += c;
        }
        // An empty argument arrives here as a pair of quotes, so it keeps its place in the
        // command.
        if (!line.empty()) line += ' ';
        line += escaped;
        return {};
    };
    // A relative path would depend on the directory or PATH of the session that reads the entry.
    if (executable.empty() || !executable.is_absolute())
        return make_error(ErrorCode::invalid_argument, "the autostart program must be an absolute path");
    TRY(add(executable.native()));
    for (const auto& a : args) TRY(add(a));
    return line;
}

std::unique_ptr<Autostart> make_xdg_autostart(std::filesystem::path autostart_dir, std::string identifier,
                                              std::string name, std::filesystem::path executable,
                                              std::vector<std::string> args) {
    return std::make_unique<XdgAutostart>(std::move(autostart_dir), std::move(identifier), std::move(name),
                                          std::move(executable), std::move(args));
}

Result<std::filesystem::path> xdg_autostart_dir() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative value is ignored: "/data/conf" gives "/data/conf/autostart", while "conf" falls
    // through to .config in the home directory.
    if (config && config[0] == '/') return std::filesystem::path{config} / "autostart";
    auto dirs = xdg_dirs_from_environment();
    // The empty test must come first, as front() on an empty string is undefined.
    if (dirs.home.empty() || dirs.home.front() != '/') return make_error(ErrorCode::not_found, "no home directory");
    return std::filesystem::path{dirs.home} / ".config" / "autostart";
}

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    // The link's target is an absolute path, as desktop_exec_line() demands.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error(ErrorCode::unavailable, "cannot find the program file: " + ec.message());
    return p;
}

}  // namespace korvana::platform
