// What hostile messages cost the log: the time a writer spends on a 10 MB message against a short
// one, in the same run, and what the file and the ring hold after many of them.
//
//   korvana_log_bench [megabytes per message] [messages]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/base/log.h"
#include "platform/fake/temp_dir.h"

namespace {

using namespace korvana;
using Clock = std::chrono::steady_clock;

// Microseconds per line of `count` lines of `message`.
double per_line_us(const std::shared_ptr<LogRing>& ring, const std::string& message, int count) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) write_log(ring, message);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10;
    const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
    platform::TempDir dir;
    if (!init_log_file(dir.path())) return 1;
    // Standard error would be most of the time measured, and is not the log's to bound.
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::dup(STDERR_FILENO);
    ::dup2(null, STDERR_FILENO);

    auto ring = new_log_ring();
    const std::string hostile(megabytes << 20, 'x');
    const double short_us = per_line_us(ring, "ui: opened", count);
    const double hostile_us = per_line_us(ring, hostile, count);

    std::size_t ring_bytes = 0;
    const auto lines = log_snapshot(ring);
    for (const auto& l : lines) ring_bytes += l.size();
    const auto current = size_or_zero(dir / "korvana.log");
    const auto older = size_or_zero(dir / "korvana.log.1");

    ::dup2(err, STDERR_FILENO);
    std::printf("%d lines each: a short message %.1f us, a %zu MB message %.1f us a line (%.2f times)\n", count,
                short_us, megabytes, hostile_us, hostile_us / short_us);
    std::printf("after %d lines of %zu MB (%.0f MB handed in): korvana.log %ju bytes, korvana.log.1 %ju bytes\n",
                count, megabytes, double(count) * double(megabytes), current, older);
    std::printf("ring: %zu lines, %zu bytes (bounds %zu lines, %zu bytes)\n", lines.size(), ring_bytes,
                LogRing::max_lines, LogRing::max_bytes);
    forget_log_file_for_tests();
    return 0;
}
