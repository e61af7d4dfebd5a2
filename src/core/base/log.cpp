#include "core/base/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/files.h"

namespace korvana {

namespace {

// A published log file: its path and what every writing thread shares about it.
struct LogFile {
    std::filesystem::path path;
    std::filesystem::path older;  // the file before, kept once it passed its limit
    // The file may end inside a line (a write cut short by a full disk, or by an earlier run):
    // the next line is begun on a line of its own.
    std::atomic<bool> open_line{false};
    // Held only while the file is moved: started again, or set aside as not ours.
    std::mutex moving;
};

// Write-once cell; readers on every thread, so the file is published through an atomic pointer.
std::atomic<LogFile*> g_log_file{nullptr};

// Every published cell stays alive (and reachable) for the process: detached threads may still
// be writing through one.
LogFile* keep_cell(std::filesystem::path path, bool open_line) {
    static std::mutex mutex;
    static auto* cells = new std::vector<std::unique_ptr<LogFile>>();
    auto cell = std::make_unique<LogFile>();
    cell->older = path;
    cell->older += ".1";
    cell->path = std::move(path);
    cell->open_line = open_line;
    std::lock_guard lock{mutex};
    cells->push_back(std::move(cell));
    return cells->back().get();
}

// How many bytes went out before an error; all of them when none came.
std::size_t write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Never through a link, and never waiting on a pipe someone put in the file's place.
constexpr int append_flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// What the log may write into: a plain file with no other name, so no line reaches another file.
bool is_own_plain_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// The file open for appending, created (0600) when missing. Something else in its place (a link, a
// second name of another file, a pipe, a directory) is kept aside, its name given in `set_aside`,
// and a new file begins. -1 when the directory or the disk refuses.
int open_for_append(LogFile& file, std::optional<std::string>& set_aside) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st{};
        int fd = ::open(file.path.c_str(), append_flags | O_CREAT, 0600);
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && is_own_plain_file(st)) return fd;
            ::close(fd);
        } else if (::lstat(file.path.c_str(), &st) != 0 || is_own_plain_file(st)) {
            return -1;
        }
        std::lock_guard lock{file.moving};
        // Another line may have set it aside meanwhile.
        if (::lstat(file.path.c_str(), &st) == 0 && !is_own_plain_file(st)) {
            auto kept = platform::keep_damaged_aside(file.path);
            if (!kept) return -1;
            set_aside = kept->filename().string();
            file.open_line = false;
        }
    }
    return -1;
}

// Past its limit the file starts again, the one before kept as korvana.log.1 (replacing the
// older one). Only the line that took this very file past its limit moves it.
void start_again_when_full(LogFile& file, int fd) {
    struct stat written{};
    if (::fstat(fd, &written) != 0 || static_cast<std::uintmax_t>(written.st_size) <= max_log_file_bytes) return;
    std::lock_guard lock{file.moving};
    struct stat now{};
    if (::lstat(file.path.c_str(), &now) != 0 || now.st_ino != written.st_ino || now.st_dev != written.st_dev) return;
    if (::rename(file.path.c_str(), file.older.c_str()) != 0) {
        // The older name cannot be replaced (a directory there): the bound holds all the same.
        if (::ftruncate(fd, 0) != 0) return;
    }
    file.open_line = false;
}

void append_to_file(LogFile& file, int fd, std::string_view text) {
    std::string begun;
    const bool open_line = file.open_line.load();
    if (open_line) {
        begun.reserve(text.size() + 1);
        begun += '\n';
        begun += text;
        text = begun;
    }
    const std::size_t written = write_all(fd, text);
    if (written == text.size()) {
        if (open_line) file.open_line = false;
    } else if (written > 0) {
        file.open_line = true;
    }
    start_again_when_full(file, fd);
}

constexpr char hex_digits[] = "0123456789ABCDEF";

// Appends the visible form of the message to `out` while it fits in `room` bytes, and answers how
// many of the message's bytes went in. It stops between characters: never inside an escape or a
// UTF-8 sequence.
std::size_t escape_into(std::string& out, std::string_view message, std::size_t room) {
    const std::size_t start = out.size();
    std::size_t i = 0;
    while (i < message.size()) {
        const auto c = static_cast<unsigned char>(message[i]);
        char escaped[4] = {'\\', 'x', 0, 0};
        std::string_view piece;
        std::size_t used = 1;
        auto as_hex = [&](unsigned char b) {
            escaped[2] = hex_digits[b >> 4];
            escaped[3] = hex_digits[b & 0xF];
            piece = {escaped, 4};
        };
        auto continues = [&](std::size_t at) {
            return at < message.size() && (static_cast<unsigned char>(message[at]) & 0xC0) == 0x80;
        };
        if (c == '\n') {
            piece = "\\n";
        } else if (c == '\r') {
            piece = "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            as_hex(c);
        } else if (c == 0xC2 && continues(i + 1) && static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            // U+0080..U+009F: terminals act on these (NEL ends a line, CSI starts a sequence).
            as_hex(static_cast<unsigned char>(message[i + 1]));
            used = 2;
        } else if (c >= 0xC0) {
            // A sequence's lead takes its continuation bytes along.
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            while (used < length && continues(i + used)) ++used;
            piece = message.substr(i, used);
        } else {
            piece = message.substr(i, 1);
        }
        if (out.size() - start + piece.size() > room) break;
        out += piece;
        i += used;
    }
    return i;
}

}  // namespace

void LogRing::push(std::string line) {
    std::lock_guard lock{m_mutex};
    m_bytes += line.size();
    m_lines.push_back(std::move(line));
    while (m_lines.size() > max_lines || (m_bytes > max_bytes && m_lines.size() > 1)) {
        m_bytes -= m_lines.front().size();
        m_lines.pop_front();
    }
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
    escape_into(out, message, std::numeric_limits<std::size_t>::max());
    return out;
}

std::string bounded_log_text(std::string_view message) {
    std::string out;
    out.reserve(std::min(message.size(), max_log_message_bytes));
    // Only what the bound can show is escaped: a 10 MB message costs no more than a short one.
    const std::size_t shown = escape_into(out, message, max_log_message_bytes);
    if (shown < message.size()) out += fmt::format(" [cut: {} more bytes]", message.size() - shown);
    return out;
}

std::string format_log_line(std::chrono::system_clock::time_point now, std::string_view message) {
    std::string line = log_time_of_day(now);
    line += ' ';
    line += bounded_log_text(message);
    return line;
}

void write_log(const std::shared_ptr<LogRing>& ring, std::string_view message) {
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> lines;
    LogFile* file = g_log_file.load(std::memory_order_acquire);
    std::optional<std::string> set_aside;
    const int fd = file != nullptr ? open_for_append(*file, set_aside) : -1;
    if (set_aside) {
        lines.push_back(format_log_line(
            now, fmt::format("log: {} was not a plain file of its own (a link?); kept aside as {}, and the log "
                             "starts anew", file->path.filename().string(), *set_aside)));
    }
    lines.push_back(format_log_line(now, message));

    std::string out;
    for (const auto& line : lines) {
        out += "[korvana] ";
        out += line;
        out += '\n';
    }
    write_all(STDERR_FILENO, out);
    if (fd >= 0) {
        std::string text;
        for (const auto& line : lines) {
            text += line;
            text += '\n';
        }
        append_to_file(*file, fd, text);
        ::close(fd);
    }
    if (ring)
        for (auto& line : lines) ring->push(std::move(line));
}

std::vector<std::string> log_snapshot(const std::shared_ptr<LogRing>& ring) {
    if (!ring) return {};
    return ring->snapshot();
}

namespace {

struct PreparedFile {
    std::filesystem::path path;
    bool open_line = false;  // the file ends inside a line
};

bool ends_inside_a_line(const std::filesystem::path& path, off_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char last = '\n';
    const bool read = ::pread(fd, &last, 1, size - 1) == 1;
    ::close(fd);
    return read && last != '\n';
}

Result<PreparedFile> prepare(const std::filesystem::path& dir) {
    if (auto made = platform::create_private_directories(dir); !made) return std::unexpected(made.error());
    PreparedFile out{dir / "korvana.log"};
    const auto& path = out.path;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::error_code ec;
        if (static_cast<std::uintmax_t>(st.st_size) > max_log_file_bytes) std::filesystem::remove(path, ec);
        else if (st.st_size > 0) out.open_line = ends_inside_a_line(path, st.st_size);
    }
    // A directory that exists but takes no file would lose every line without a word. The file is
    // not created here: the first line does that, and sets aside what is not a plain file.
    int fd = ::open(path.c_str(), append_flags);
    if (fd >= 0) {
        ::close(fd);
    } else {
        const int err = errno;
        const bool replaced_by_first_line = err == ENOENT || err == ELOOP || err == ENXIO || err == EISDIR;
        if (!replaced_by_first_line || ::access(dir.c_str(), W_OK | X_OK) != 0)
            return make_error(ErrorCode::denied, fmt::format("cannot write {}: {}", path.string(),
                                                             std::strerror(replaced_by_first_line ? errno : err)));
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> prepare_log_file(const std::filesystem::path& dir) {
    auto prepared = prepare(dir);
    if (!prepared) return std::nullopt;
    return std::move(prepared->path);
}

Result<void> init_log_file(const std::filesystem::path& dir) {
    auto prepared = TRY(prepare(dir));
    if (g_log_file.load(std::memory_order_acquire) != nullptr) return {};
    LogFile* cell = keep_cell(std::move(prepared.path), prepared.open_line);
    LogFile* expected = nullptr;
    g_log_file.compare_exchange_strong(expected, cell, std::memory_order_acq_rel);
    return {};
}

std::optional<std::filesystem::path> log_file_path() {
    if (const auto* f = g_log_file.load(std::memory_order_acquire)) return f->path;
    return std::nullopt;
}

void forget_log_file_for_tests() {
    g_log_file.store(nullptr, std::memory_order_release);
}

}  // namespace korvana
