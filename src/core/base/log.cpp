#include "core/base/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"

namespace korvana {

namespace {

constexpr std::uintmax_t max_log_file_bytes = 1'000'000;

// Write-once cell; readers on every thread, so the path is published through an atomic pointer.
std::atomic<const std::filesystem::path*> g_log_file{nullptr};

// Every published cell stays alive (and reachable) for the process: detached threads may still
// be writing through one.
const std::filesystem::path* keep_cell(std::filesystem::path path) {
    static std::mutex mutex;
    static auto* cells = new std::vector<std::unique_ptr<std::filesystem::path>>();
    std::lock_guard lock{mutex};
    cells->push_back(std::make_unique<std::filesystem::path>(std::move(path)));
    return cells->back().get();
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append_to_file(const std::filesystem::path& path, std::string_view text) {
    // Opened and closed per line: nothing is buffered, so a crash loses no line already written.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, text);
    ::close(fd);
}

}  // namespace

void LogRing::push(std::string line) {
    std::lock_guard lock{m_mutex};
    if (m_lines.size() >= max_lines) m_lines.pop_front();
    m_lines.push_back(std::move(line));
}

std::vector<std::string> LogRing::snapshot() const {
    std::lock_guard lock{m_mutex};
    return {m_lines.begin(), m_lines.end()};
}

std::shared_ptr<LogRing> new_log_ring() { return std::make_shared<LogRing>(); }

std::string log_time_of_day(std::chrono::system_clock::time_point now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (secs < 0) secs = 0;
    auto s = secs % 86'400;
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string escape_log_text(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02X}", c);
        } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            // U+0080..U+009F: terminals act on these (NEL ends a line, CSI starts a sequence).
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(message[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
    std::string line = log_time_of_day(now);
    line += ' ';
    line += escape_log_text(message);
    return line;
}

void write_log(const std::shared_ptr<LogRing>& ring, std::string_view message) {
    std::string line = format_log_line(std::chrono::system_clock::now(), message);
    std::string out;
    out.reserve(line.size() + 11);
    out += "[korvana] ";
    out += line;
    out += '\n';
    write_all(STDERR_FILENO, out);
    if (const auto* path = g_log_file.load(std::memory_order_acquire)) {
        append_to_file(*path, std::string_view{out}.substr(10));
    }
    if (ring) ring->push(std::move(line));
}

std::vector<std::string> log_snapshot(const std::shared_ptr<LogRing>& ring) {
    if (!ring) return {};
    return ring->snapshot();
}

namespace {

Result<std::filesystem::path> prepare(const std::filesystem::path& dir) {
    if (auto made = platform::create_private_directories(dir); !made) return std::unexpected(made.error());
    auto path = dir / "korvana.log";
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_log_file_bytes) std::filesystem::remove(path, ec);
    // A directory that exists but takes no file would lose every line without a word. The file is
    // not created here: the first line does that.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    else if (errno != ENOENT || ::access(dir.c_str(), W_OK | X_OK) != 0)
        return make_error(ErrorCode::denied, fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    return path;
}

}  // namespace

std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir) {
    auto path = prepare(dir);
    if (!path) return std::nullopt;
    return std::move(*path);
}

Result<void> init_log_file(const std::filesystem::path& dir) {
    auto path = TRY(prepare(dir));
    if (g_log_file.load(std::memory_order_acquire) != nullptr) return {};
    const std::filesystem::path* cell = keep_cell(std::move(path));
    const std::filesystem::path* expected = nullptr;
    g_log_file.compare_exchange_strong(expected, cell, std::memory_order_acq_rel);
    return {};
}

std::optional<std::filesystem::path> log_file_path() {
    if (const auto* p = g_log_file.load(std::memory_order_acquire)) return *p;
    return std::nullopt;
}

void forget_log_file_for_tests() {
    g_log_file.store(nullptr, std::memory_order_release);
}

}  // namespace korvana
