/*
 * Makes a uniquely named directory on construction and deletes the tree on destruction; if
 * creation throws, no object exists to clean up.
 */
#pragma once
// A fresh directory for one test, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::platform {

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "korvana-test-XXXXXX").string();
        // mkdtemp rewrites the X's in place, so it needs a writable buffer with its own
        // terminator.
        std::vector<char> name(templ.begin(), templ.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = name.data();
    }
    ~TempDir() {
        std::error_code ec;
        // With `ec` a failed removal is ignored instead of throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    // A copy's destructor would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Joins only, creating nothing; an absolute `name` replaces the directory's path.
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

}  // namespace korvana::platform
