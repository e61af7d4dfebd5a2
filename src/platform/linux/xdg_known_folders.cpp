#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/known_folders.h"

namespace korvana::platform {

namespace {

bool is_absolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string{v} : std::string{};
}

// An identifier names one directory; anything that could climb out of the base is refused.
bool is_plain_name(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

// Our own directory: a real directory (not a symlink) owned by us with no access for others.
bool is_private_dir(const std::filesystem::path& dir, uid_t uid) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

class XdgKnownFolders final : public KnownFolders {
public:
    explicit XdgKnownFolders(XdgDirs dirs) : m_dirs{std::move(dirs)} {}

    Result<std::filesystem::path> app_data_dir(std::string_view identifier) const override {
        if (!is_plain_name(identifier)) return make_error(ErrorCode::invalid_argument, "bad application identifier");
        auto base = base_dir(m_dirs.data_home, ".local/share");
        if (!base) return std::unexpected(base.error());
        return *base / std::string{identifier};
    }

    Result<std::filesystem::path> app_log_dir(std::string_view identifier) const override {
        if (!is_plain_name(identifier)) return make_error(ErrorCode::invalid_argument, "bad application identifier");
        auto base = base_dir(m_dirs.state_home, ".local/state");
        if (!base) return std::unexpected(base.error());
        return *base / std::string{identifier} / "logs";
    }

    std::filesystem::path private_fallback_dir() const override {
        std::filesystem::path root = is_absolute(m_dirs.temp_root) ? m_dirs.temp_root : "/tmp";
        // A fixed per-user name is reused across starts; it counts only when it is really ours,
        // since anyone can create names in a shared temporary directory.
        std::filesystem::path fixed = root / ("korvana-" + std::to_string(m_dirs.uid));
        if (::mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
            if (is_private_dir(fixed, m_dirs.uid)) return fixed;
        }
        // Someone else holds that name. A directory in our home is ours and the same at every
        // start, which the single-instance lock needs; a random name would be a new one each time.
        if (is_absolute(m_dirs.home)) {
            std::filesystem::path cache = std::filesystem::path{m_dirs.home} / ".cache";
            std::filesystem::path own = cache / ("korvana-" + std::to_string(m_dirs.uid));
            (void)::mkdir(cache.c_str(), 0700);
            if ((::mkdir(own.c_str(), 0700) == 0 || errno == EEXIST) && is_private_dir(own, m_dirs.uid)) return own;
        }
        std::string templ = (root / ("korvana-" + std::to_string(m_dirs.uid) + "-XXXXXX")).string();
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr) return std::filesystem::path{name.data()};
        // Nothing could be created: hand back the fixed name; writes into it will fail quietly.
        return fixed;
    }

private:
    Result<std::filesystem::path> base_dir(const std::string& xdg, const char* under_home) const {
        if (is_absolute(xdg)) return std::filesystem::path{xdg};
        if (is_absolute(m_dirs.home)) return std::filesystem::path{m_dirs.home} / under_home;
        return make_error(ErrorCode::not_found, "no home directory");
    }
    XdgDirs m_dirs;
};

}  // namespace

XdgDirs xdg_dirs_from_environment() {
    XdgDirs d;
    d.uid = ::getuid();
    d.home = env_or_empty("HOME");
    if (!is_absolute(d.home)) {
        std::vector<char> buf(16384);
        struct passwd pw{};
        struct passwd* out = nullptr;
        if (::getpwuid_r(d.uid, &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir)
            d.home = out->pw_dir;
    }
    d.data_home = env_or_empty("XDG_DATA_HOME");
    d.state_home = env_or_empty("XDG_STATE_HOME");
    d.temp_root = env_or_empty("TMPDIR");
    if (!is_absolute(d.temp_root)) d.temp_root = "/tmp";
    return d;
}

std::unique_ptr<KnownFolders> make_xdg_known_folders(XdgDirs dirs) {
    return std::make_unique<XdgKnownFolders>(std::move(dirs));
}

KnownFolders& xdg_known_folders() {
    static XdgKnownFolders folders{xdg_dirs_from_environment()};
    return folders;
}

}  // namespace korvana::platform
