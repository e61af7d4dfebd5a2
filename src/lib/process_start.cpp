/*
 * Keeps one time point behind a mutex: the first set wins, later sets answer that first value, and
 * reads answer nullopt until then.
 */
#include "lib/process_start.h"

#include <mutex>

namespace korvana {

namespace {
std::mutex g_mutex;
std::optional<std::chrono::system_clock::time_point> g_start;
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

}  // namespace korvana
