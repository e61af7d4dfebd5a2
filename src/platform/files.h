#pragma once
// Small file helpers for user data: private directories, whole-file replacement, damaged files
// kept aside and what an interrupted replacement leaves behind.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvana::platform {

// Creates `dir` and every missing parent with mode 0700; directories that exist are left as they are.
Result<void> create_private_directories(const std::filesystem::path& dir);

// Makes `dir` and everything under it its owner's alone: folders 0700, files 0600, for trees that a
// library filled under the process's umask. Links are not followed (their targets keep their modes);
// an entry that cannot be changed is left as it is. Fails only when `dir` cannot be walked.
Result<void> make_tree_private(const std::filesystem::path& dir);

// While one lives, files and folders the process or the programs it starts create are their owner's
// alone (umask 077). The umask is the process's, so keep it to a short stretch of one thread's work.
class PrivateCreation {
public:
    PrivateCreation();
    ~PrivateCreation();
    PrivateCreation(const PrivateCreation&) = delete;
    PrivateCreation& operator=(const PrivateCreation&) = delete;

private:
    unsigned m_previous;
};

// Reads the whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces the file's content atomically: a temporary file beside it is written, flushed to disk and
// renamed over the target, so readers and a crash see the old content or the new, never a part.
// A new file gets mode 0600.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// How many damaged copies of one file are kept beside it; the oldest beyond go.
inline constexpr std::size_t kept_damaged_copies = 5;

// Moves a file that could not be read aside, as "<name>.bad-<UTC time>" ("settings.json.bad-
// 20260101T120000Z"), with "-2", "-3"... when that name is taken: an earlier copy is never
// replaced. Then removes the oldest such copies past `keep`. Answers the copy's path; on failure the
// file is where it was.
Result<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& path,
                                                 std::size_t keep = kept_damaged_copies,
                                                 std::chrono::system_clock::time_point now =
                                                     std::chrono::system_clock::now());

// Removes from `dir` the temporary files an interrupted write_file_atomic leaves ("<name>.tmp-"
// and six letters or digits) for the names `is_target` accepts; nothing else is touched. Answers
// how many went. Call only while no write into `dir` can be under way.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir,
                                          const std::function<bool(std::string_view name)>& is_target);

// Ignores SIGPIPE process-wide: a peer that goes away must not kill the app through a write.
void ignore_sigpipe();

}  // namespace korvana::platform
