#pragma once
// PROCESS_START: the wall-clock time start-up recorded just before the first log line. Write-once.
#include <chrono>
#include <optional>

namespace korvana {

// Sets it unless it is set already; answers the value it holds afterwards.
std::chrono::system_clock::time_point set_process_start(std::chrono::system_clock::time_point now);
std::optional<std::chrono::system_clock::time_point> process_start();

}  // namespace korvana
