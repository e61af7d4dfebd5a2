#pragma once
// The one log writer: each message becomes "HH:MM:SS message" (UTC time of day) on standard error
// behind "[korvana] ", in korvana.log once the file is set up, and in the in-memory ring.
// Never fails; callable from any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvana {

// The most a message shows in a line; the rest is cut, and the line says how much was.
inline constexpr std::size_t max_log_message_bytes = 4096;
// korvana.log starts again once it passes this; the file before is kept as korvana.log.1.
inline constexpr std::uintmax_t max_log_file_bytes = 1'000'000;

// The last 500 lines, oldest first, and never more than max_bytes of them.
class LogRing {
public:
    static constexpr std::size_t max_lines = 500;
    static constexpr std::size_t max_bytes = 256 * 1024;

    void push(std::string line);
    std::vector<std::string> snapshot() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    std::size_t m_bytes = 0;  // of the lines held
};

std::shared_ptr<LogRing> new_log_ring();

// Writes one line. A null ring only loses the ring's copy.
void write_log(const std::shared_ptr<LogRing>& ring, std::string_view message);
inline void write_log_str(const std::shared_ptr<LogRing>& ring, std::string_view message) {
    write_log(ring, message);
}

// A copy of the ring's lines, oldest first.
std::vector<std::string> log_snapshot(const std::shared_ptr<LogRing>& ring);

// "HH:MM:SS" of the UTC day; a time before 1970 gives "00:00:00".
std::string log_time_of_day(std::chrono::system_clock::time_point now);
// Control characters as visible text (\n, \r, \xNN, C1 controls too), so that text a page or
// the clipboard supplies can neither split a log line nor forge one.
std::string escape_log_text(std::string_view message);
// escape_log_text of at most max_log_message_bytes, cut between characters, with " [cut: N more
// bytes]" after a message that did not fit (N counts the message's own bytes left out).
std::string bounded_log_text(std::string_view message);
// The time of day, a blank, the message bounded and with its control characters escaped.
std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message);

// Creates the log directory (0700), deletes korvana.log there when it has passed 1,000,000
// bytes, and publishes its path for every later line. The first published path stays for the
// process; a directory that cannot be created or takes no file leaves the process without a log
// file, and the error says why. While the program runs, the file starts again whenever a line
// takes it past max_log_file_bytes (the one before stays as korvana.log.1), a line cut short by
// a full disk is ended before the next one, and the file is never opened through a link: a link
// or anything else that is not a plain file there is kept aside (korvana.log.bad-<UTC time>) and
// a new file begins.
Result<void> init_log_file(const std::filesystem::path& dir);
// The steps of init_log_file without publishing: the file's path, or none when the directory
// cannot be created or the file not opened.
std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir);
// The published path, if any.
std::optional<std::filesystem::path> log_file_path();

// Tests that start the application several times in one process forget the published path here.
void forget_log_file_for_tests();

}  // namespace korvana
