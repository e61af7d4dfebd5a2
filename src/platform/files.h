#pragma once
// Small file helpers for user data: private directories and whole-file replacement.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvana::platform {

// Creates `dir` and every missing parent with mode 0700; directories that exist are left as they are.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file's content atomically: a temporary file beside it is written, flushed to disk and
// renamed over the target, so readers and a crash see the old content or the new, never a part.
// A new file gets mode 0600.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Ignores SIGPIPE process-wide: a peer that goes away must not kill the app through a write.
void ignore_sigpipe();

}  // namespace korvana::platform
