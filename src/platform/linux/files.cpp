#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

namespace korvana::platform {

namespace {

Error errno_error(std::string_view what, const std::filesystem::path& path, int err) {
    ErrorCode code = ErrorCode::internal;
    if (err == ENOENT || err == ENOTDIR) code = ErrorCode::not_found;
    else if (err == EACCES || err == EPERM || err == EROFS) code = ErrorCode::denied;
    else if (err == ENOSPC || err == EDQUOT || err == EIO) code = ErrorCode::unavailable;
    std::string message{what};
    message += " ";
    message += path.string();
    message += ": ";
    message += std::strerror(err);
    return Error{code, std::move(message)};
}

// The six characters mkostemp puts in place of "XXXXXX".
bool is_temp_suffix(std::string_view s) {
    return s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

constexpr std::string_view temp_mark = ".tmp-";
constexpr std::string_view damaged_mark = ".bad-";
constexpr std::size_t stamp_size = 16;  // 20260101T120000Z

std::string utc_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// The order of a kept copy's name after "<name>.bad-": its time, then its number (1 without one);
// none for a name of another form.
struct CopyOrder {
    std::string stamp;
    unsigned long number = 1;
    auto operator<=>(const CopyOrder&) const = default;
};

std::optional<CopyOrder> copy_order(std::string_view rest) {
    if (rest.size() < stamp_size || rest[8] != 'T' || rest[stamp_size - 1] != 'Z') return std::nullopt;
    for (std::size_t i = 0; i + 1 < stamp_size; ++i)
        if (i != 8 && (rest[i] < '0' || rest[i] > '9')) return std::nullopt;
    CopyOrder order{std::string{rest.substr(0, stamp_size)}};
    rest.remove_prefix(stamp_size);
    if (rest.empty()) return order;
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), order.number);
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return order;
}

// Renames without ever replacing `to`; false with errno EEXIST when it is taken.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: check, then rename (a race here needs a second writer of
    // our own data folder, which the single instance rules out).
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

Result<std::filesystem::path> keep_damaged_aside(const std::filesystem::path& path, std::size_t keep,
                                                 std::chrono::system_clock::time_point now) {
    if (!path.has_filename()) return make_error(ErrorCode::invalid_argument, "no file name in " + path.string());
    const std::string base = path.filename().string() + std::string{damaged_mark};
    std::vector<std::pair<CopyOrder, std::filesystem::path>> copies;
    std::error_code ec;
    for (std::filesystem::directory_iterator it{path.parent_path(), ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(base)) continue;
        if (auto order = copy_order(std::string_view{name}.substr(base.size())))
            copies.emplace_back(std::move(*order), it->path());
    }
    // A copy made in the same second as earlier ones numbers on past the highest, never into a
    // gap the pruning left, so the names keep the order the copies were made in.
    CopyOrder next{utc_stamp(now)};
    for (const auto& [order, p] : copies)
        if (order.stamp == next.stamp) next.number = std::max(next.number, order.number + 1);
    std::filesystem::path kept;
    for (;; ++next.number) {
        const std::string suffix = next.number == 1 ? next.stamp : next.stamp + "-" + std::to_string(next.number);
        kept = path.parent_path() / (base + suffix);
        if (rename_no_replace(path, kept)) break;
        if (errno != EEXIST || next.number >= 100000) return std::unexpected(errno_error("cannot keep aside", path, errno));
    }
    copies.emplace_back(next, kept);
    // The newest `keep` copies stay; older ones of this file go. Other names are never touched.
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + keep < copies.size(); ++i) {
        if (copies[i].second == kept) continue;
        std::filesystem::remove(copies[i].second, ec);
    }
    return kept;
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir,
                                          const std::function<bool(std::string_view name)>& is_target) {
    std::size_t removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto mark = name.rfind(temp_mark);
        if (mark == std::string::npos || !is_temp_suffix(std::string_view{name}.substr(mark + temp_mark.size())))
            continue;
        if (!is_target(std::string_view{name}.substr(0, mark))) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;  // only files we could have made
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

Result<void> create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty()) return make_error(ErrorCode::invalid_argument, "empty directory path");
    // Walk down from the root so that only the components we create get 0700; existing parents
    // (the user's home, /tmp) keep their own modes.
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::unexpected(errno_error("not a directory:", current, ENOTDIR));
            continue;
        }
        if (errno != ENOENT) return std::unexpected(errno_error("cannot inspect", current, errno));
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
            return std::unexpected(errno_error("cannot create", current, errno));
    }
    return {};
}

Result<void> make_tree_private(const std::filesystem::path& dir) {
    struct stat top{};
    if (::lstat(dir.c_str(), &top) != 0) return std::unexpected(errno_error("cannot inspect", dir, errno));
    if (!S_ISDIR(top.st_mode)) return std::unexpected(errno_error("not a directory:", dir, ENOTDIR));
    (void)::chmod(dir.c_str(), 0700);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it{dir, std::filesystem::directory_options::skip_permission_denied, ec};
    if (ec) return std::unexpected(errno_error("cannot walk", dir, ec.value()));
    for (const std::filesystem::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st{};
        // lstat, not the iterator's cached type: a link must be seen as a link, never followed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) (void)::chmod(it->path().c_str(), 0700);
        else if (S_ISREG(st.st_mode)) (void)::chmod(it->path().c_str(), 0600);
    }
    return {};
}

PrivateCreation::PrivateCreation() : m_previous{::umask(077)} {}

PrivateCreation::~PrivateCreation() { ::umask(static_cast<mode_t>(m_previous)); }

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("cannot open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error("cannot read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    if (!path.has_filename()) return make_error(ErrorCode::invalid_argument, "no file name in " + path.string());
    std::string templ = path.string() + std::string{temp_mark} + "XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("cannot create a file beside", path, errno));
    auto fail = [&](std::string_view what) {
        int err = errno;
        ::close(fd);
        ::unlink(name.data());
        return std::unexpected(errno_error(what, path, err));
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename makes it the file, or a crash can leave it empty.
    if (::fsync(fd) != 0) return fail("cannot flush");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(name.data());
        return std::unexpected(errno_error("cannot close", path, err));
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(name.data());
        return std::unexpected(errno_error("cannot replace", path, err));
    }
    return {};
}

void ignore_sigpipe() {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace korvana::platform
