#include "platform/files.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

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
    std::string templ = path.string() + ".tmp-XXXXXX";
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
