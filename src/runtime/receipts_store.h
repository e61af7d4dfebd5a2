#pragma once
// The local receipts store, receipts.json in the app data directory, and its process-wide lock.
// Every reader and writer holds receipts_lock() for its whole load-modify-save.
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace korvana {

std::mutex& receipts_lock();

// receipts.json in the data directory; the private fallback directory when that cannot be resolved.
std::filesystem::path receipts_path(shell::Shell& app);

// {"history":[],"pending":[]}
nlohmann::json new_receipts_document();

// The parsed file, whatever JSON value it holds; a new document when it is missing, unreadable or
// not JSON. Call with receipts_lock() held.
nlohmann::json load_receipts(shell::Shell& app);
nlohmann::json load_receipts_from(const std::filesystem::path& path);

}  // namespace korvana
