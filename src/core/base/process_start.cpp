/*
 * Holds two write-once values behind one mutex, and compares the program file's modification time
 * with the recorded start. The getters hand out copies, so no caller touches the shared state
 * outside the lock. The check without arguments takes the lock once per value and calls stat after
 * releasing it.
 */
#include "core/base/process_start.h"

#include <mutex>

#include <sys/stat.h>

namespace korvana {

namespace {
std::mutex g_mutex;
std::optional<std::chrono::system_clock::time_point> g_start;
std::optional<std::filesystem::path> g_exe;
}  // namespace

std::chrono::system_clock::time_point set_process_start(std::chrono::system_clock::time_point now) {
    std::lock_guard lock{g_mutex};
    if (!g_start) g_start = now;
    return *g_start;
}

std::optional<std::chrono::system_clock::time_point> process_start() {
    std::lock_guard lock{g_mutex};
    return g_start;
}

void set_executable_path(std::filesystem::path path) {
    std::lock_guard lock{g_mutex};
    if (!g_exe) g_exe = std::move(path);
}

std::optional<std::filesystem::path> executable_path() {
    std::lock_guard lock{g_mutex};
    return g_exe;
}

bool newer_build_installed(std::optional<std::chrono::system_clock::time_point> start,
                           const std::optional<std::filesystem::path>& exe) {
    if (!start || !exe || exe->empty()) return false;
    struct stat st{};
    if (::stat(exe->c_str(), &st) != 0) return false;
    using namespace std::chrono;
    const auto mtime = system_clock::time_point{duration_cast<system_clock::duration>(
        seconds{st.st_mtim.tv_sec} + nanoseconds{st.st_mtim.tv_nsec})};
    if (mtime < *start) return false;
    // The cast drops the fraction: a file modified 1.9 s after the start counts as 1 and answers
    // false, one at 2.0 s answers true.
    return duration_cast<seconds>(mtime - *start) >= seconds{2};
}

bool newer_build_installed() { return newer_build_installed(process_start(), executable_path()); }

}  // namespace korvana
