#pragma once
// The web site's update endpoint of the dev service: a release document for the newest registered
// release and its package, signed the way releases are (minisign, prehashed or legacy, with the
// trusted comment "korvana {version} linux-x86_64"), or deliberately wrong for tests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
}

namespace korvana::devservice {

class UpdateReleases {
public:
    // The text of a minisign secret-key file made without a password (minisign -G -W). Answers why
    // it cannot be used, none when loaded. Without a key no release can be registered.
    std::optional<std::string> load_secret_key(const std::string& file_text);
    bool has_key() const;
    // Registers `bytes` as release `version`, answered from then on by "/updates/latest.json" and
    // served at "/updates/pkg/korvana-{version}". Options (all optional):
    //   sign: "key" (the loaded key, the default), "other-key" (a key of its own), "flipped" (a
    //         correct signature, one byte of the served package flipped), "other-comment" (the
    //         trusted comment of release 0.6.3)
    //   legacy: true for a legacy "Ed" signature over the whole file
    //   trickle_bps: bytes per second the package is sent at (0: at once)
    //   status: the package route's status (200)
    //   stall_ms: a pause after the first piece of the package
    // Answers why the release was refused, none when registered.
    std::optional<std::string> register_release(const std::string& version, std::string bytes,
                                                const nlohmann::json& options = nlohmann::json::object());
    // How "/updates/latest.json" answers instead of the release document: status (a 204 has no
    // body), body (raw text, so not necessarily JSON). Refused (answer: why) on a wrong shape.
    std::optional<std::string> set_manifest_script(const nlohmann::json& script);
    // The signature text (not base64) of the registered release, for tests.
    std::optional<std::string> signature_text(const std::string& version) const;

    struct Download {
        std::string name;
        std::uint64_t sent = 0;
        bool completed = false;
        bool aborted = false;  // the client went away before the end
    };
    std::vector<Download> downloads() const;
    void reset();
    // Called with the path of each update request before it is answered (tests move a virtual
    // clock or look at what the client did before it asked). Survives reset.
    void on_request(std::function<void(const std::string& path)> observer);

    // Routes on `server`; `record` logs a request, `base_url` is where packages are fetched from.
    void install(httplib::Server& server, std::function<void(const httplib::Request&)> record,
                 std::function<std::string()> base_url, const std::atomic<bool>& stopping, bool test_control);

private:
    struct Package {
        std::string bytes;
        int status = 200;
        int trickle_bps = 0;
        int stall_ms = 0;
    };
    void observe(const std::string& path) const;
    std::function<void(const std::string&)> m_observer;
    mutable std::mutex m_mutex;
    std::string m_secret;  // libsodium's 64-byte secret key
    std::string m_key_id;  // 8 bytes
    std::optional<std::string> m_latest;
    std::map<std::string, Package> m_packages;                // by name
    std::map<std::string, std::string> m_signatures;          // version -> signature text
    nlohmann::json m_manifest_script = nlohmann::json::object();
    std::vector<Download> m_downloads;
};

}  // namespace korvana::devservice
