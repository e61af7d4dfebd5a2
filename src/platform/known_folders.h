#pragma once
// Where the application keeps its data and its log.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/result.h"

namespace korvana::platform {

class KnownFolders {
public:
    virtual ~KnownFolders() = default;
    // The data directory of the application with this identifier.
    virtual Result<std::filesystem::path> app_data_dir(std::string_view identifier) const = 0;
    // The directory of its log files.
    virtual Result<std::filesystem::path> app_log_dir(std::string_view identifier) const = 0;
    // A private per-user directory (mode 0700) used when the data directory cannot be resolved.
    virtual std::filesystem::path private_fallback_dir() const = 0;
};

// XDG base directories: $XDG_DATA_HOME/<id>, $XDG_STATE_HOME/<id>/logs.
KnownFolders& xdg_known_folders();

// The inputs of the XDG rules, so tests can give their own. Empty strings mean unset.
struct XdgDirs {
    std::string home;        // $HOME, else the password database's home
    std::string data_home;   // $XDG_DATA_HOME (used only when absolute)
    std::string state_home;  // $XDG_STATE_HOME (used only when absolute)
    std::string temp_root;   // $TMPDIR when absolute, else /tmp
    uid_t uid = 0;
};
XdgDirs xdg_dirs_from_environment();
std::unique_ptr<KnownFolders> make_xdg_known_folders(XdgDirs dirs);

}  // namespace korvana::platform
