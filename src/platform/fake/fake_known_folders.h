#pragma once
// Known folders with scripted answers.
#include "platform/known_folders.h"

namespace korvana::platform {

class FakeKnownFolders final : public KnownFolders {
public:
    Result<std::filesystem::path> data_dir = make_error(ErrorCode::not_found, "no data directory");
    Result<std::filesystem::path> log_dir = make_error(ErrorCode::not_found, "no log directory");
    std::filesystem::path fallback;

    // The directories are handed back as set; the identifier is appended to neither.
    Result<std::filesystem::path> app_data_dir(std::string_view) const override { return data_dir; }
    Result<std::filesystem::path> app_log_dir(std::string_view) const override { return log_dir; }
    std::filesystem::path private_fallback_dir() const override { return fallback; }
};

}  // namespace korvana::platform
