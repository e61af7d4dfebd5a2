#pragma once
// PROCESS_START: the wall-clock time start-up recorded just before the first log line. Write-once.
// Beside it the program file's path, captured once before the shell starts, for the newer-build check.
#include <chrono>
#include <filesystem>
#include <optional>

namespace korvana {

// Sets it unless it is set already; answers the value it holds afterwards.
std::chrono::system_clock::time_point set_process_start(std::chrono::system_clock::time_point now);
std::optional<std::chrono::system_clock::time_point> process_start();

// Write-once like the start time. The resolved path, not /proc/self/exe: after an atomic replace
// that link names the deleted old file, whose time never changes.
void set_executable_path(std::filesystem::path path);
std::optional<std::filesystem::path> executable_path();

// True when the file at `exe` was modified at least two whole seconds after `start`; false when
// either is unknown, the file cannot be read or it is older. Never fails.
bool newer_build_installed(std::optional<std::chrono::system_clock::time_point> start,
                           const std::optional<std::filesystem::path>& exe);
// The same over this process's recorded start and program path.
bool newer_build_installed();

}  // namespace korvana
