#pragma once
// Where the application keeps its data and its log.
#include <filesystem>
#include <string_view>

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

}  // namespace korvana::platform
