/*
 * Signs update packages in minisign format, keeps them in memory and serves them over HTTP with
 * faults that a test can choose. A secret key has to be loaded first; register_release then signs
 * a package and stores it with its signature as the latest version. The manifest route builds its
 * answer from that state unless a script overrides it, and the package route streams the bytes
 * while logging how far each download got. Server threads and direct callers share this state
 * under m_mutex, which is released while signing, sleeping, writing to a client or calling the
 * observer.
 */
#include "update_releases.h"

#include "control_route.h"

#include <httplib.h>
#include <sodium.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace korvana::devservice {
namespace {

using nlohmann::json;

std::string b64(std::string_view bytes) {
    // The length macro counts the NUL that sodium_bin2base64 writes: 3 bytes need a buffer of 5
    // and leave 4 characters after the resize.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> unb64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    // Decoded data is shorter than its base64 text, so a buffer of text.size() is enough. With no
    // ignore list and no end pointer, a stray character, even a line end, makes the decode fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// The secret's length is not checked here, and libsodium reads 64 bytes from it. Both sources keep
// to that: load_secret_key cuts out 64 bytes and the other-key case allocates
// crypto_sign_SECRETKEYBYTES.
std::string sign_detached(std::string_view message, const std::string& secret) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(secret.data()));
    return sig;
}

// A minisign signature file over `bytes`.
std::string signature_file(std::string_view bytes, const std::string& secret, const std::string& key_id,
                           const std::string& comment, bool legacy) {
    // The legacy form signs the package itself, the other form its 64-byte BLAKE2b hash. The "Ed"
    // or "ED" tag written below tells the verifier which one to check, so the two choices must
    // stay in step.
    std::string signed_over;
    if (legacy) {
        signed_over = std::string{bytes};
    } else {
        signed_over.assign(64, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(signed_over.data()), 64,
                           reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    }
    const std::string sig = sign_detached(signed_over, secret);
    // The second signature covers the first one plus the trusted comment, so neither can be
    // changed without the mismatch showing.
    const std::string global = sign_detached(sig + comment, secret);
    // The signature line holds 2 tag bytes, 8 of key id and 64 of signature: 74 bytes, or 100
    // base64 characters.
    return fmt::format("untrusted comment: signature from the korvana dev service\n{}\ntrusted comment: {}\n{}\n",
                       b64((legacy ? "Ed" : "ED") + key_id + sig), comment, b64(global));
}

}  // namespace

// Returns nullopt on success and a message on refusal. The members are assigned after the last
// check, so a refused file leaves an earlier key in place.
std::optional<std::string> UpdateReleases::load_secret_key(const std::string& text) {
    if (sodium_init() < 0) return "libsodium could not start";
    auto nl = text.find('\n');
    if (nl == std::string::npos) return "not a minisign secret key file";
    // The first line is the file's untrusted comment and is skipped. The rest must be a single
    // base64 line, and its line ends are stripped because unb64 refuses them.
    std::string line = text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto raw = unb64(line);
    // "Ed", kdf "\0\0" (no password), "B2", salt 32, opslimit 8, memlimit 8, key id 8, key 64, checksum 32.
    if (!raw || raw->size() != 158 || raw->compare(0, 2, "Ed") != 0 || raw->compare(2, 2, std::string(2, '\0')) != 0)
        return "not an unencrypted minisign secret key (make it with minisign -G -W)";
    std::lock_guard lock{m_mutex};
    // The fields before the key id take 2+2+2+32+8+8 = 54 bytes. The id therefore fills 54 to 61
    // and the key 62 to 125, with the 32 checksum bytes bringing the total to 158.
    m_key_id = raw->substr(54, 8);
    m_secret = raw->substr(62, 64);
    return std::nullopt;
}

bool UpdateReleases::has_key() const {
    std::lock_guard lock{m_mutex};
    return !m_secret.empty();
}

std::optional<std::string> UpdateReleases::register_release(const std::string& version, std::string bytes,
                                                            const json& options) {
    if (!options.is_object()) return "options must be an object";
    const std::string sign = options.value("sign", "key");
    const bool legacy = options.value("legacy", false);
    const int trickle = options.value("trickle_bps", 0);
    const int status = options.value("status", 200);
    const int stall = options.value("stall_ms", 0);
    if (status < 100 || status > 599 || trickle < 0) return "bad status or trickle";
    // The version becomes part of the package's URL path, where a slash would add a segment and ?
    // or # would cut the name short.
    if (version.empty() || version.find_first_of("/ ?#") != std::string::npos) return "bad version";
    // Copying the key out lets a large package be hashed and signed without holding up requests
    // that need the lock.
    std::string secret, key_id;
    {
        std::lock_guard lock{m_mutex};
        secret = m_secret;
        key_id = m_key_id;
    }
    if (secret.empty()) return "no update key loaded (--update-key)";
    std::string comment = fmt::format("korvana {} linux-x86_64", version);
    if (sign == "other-key") {
        // A fresh key pair and random id give a well-formed signature that does not verify against
        // the loaded key.
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        secret.assign(crypto_sign_SECRETKEYBYTES, '\0');
        crypto_sign_keypair(pk, reinterpret_cast<unsigned char*>(secret.data()));
        key_id.assign(8, '\0');
        randombytes_buf(key_id.data(), key_id.size());
    } else if (sign == "other-comment") {
        // The signature stays valid under the loaded key, but its trusted comment names this fixed
        // version whatever version is being registered.
        comment = "korvana 0.6.3 linux-x86_64";
    } else if (sign != "key" && sign != "flipped") {
        return fmt::format("unknown sign option {}", sign);
    }
    std::string sig = signature_file(bytes, secret, key_id, comment, legacy);
    // The bit is flipped after signing, so the signature no longer fits the bytes. For 10 bytes,
    // index 5 changes; the empty check keeps the index in range.
    if (sign == "flipped" && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x01;
    // Package, signature and latest version change under one lock, so the manifest cannot name a
    // version that has no signature yet. Latest means last registered, not highest: 1.2 followed
    // by 1.1 offers 1.1. Registering a version again replaces it.
    std::lock_guard lock{m_mutex};
    m_packages[fmt::format("korvana-{}", version)] = Package{std::move(bytes), status, trickle, stall};
    m_signatures[version] = std::move(sig);
    m_latest = version;
    return std::nullopt;
}

// Types are checked here because the manifest route reads the fields without further checks. A new
// script replaces the old one whole, and an empty object switches scripting off.
std::optional<std::string> UpdateReleases::set_manifest_script(const json& script) {
    if (!script.is_object()) return "the script must be an object";
    if (script.contains("status") && (!script["status"].is_number_integer() || script["status"].get<int>() < 100 ||
                                      script["status"].get<int>() > 599))
        return "status must be a number from 100 to 599";
    if (script.contains("body") && !script["body"].is_string()) return "body must be a string";
    std::lock_guard lock{m_mutex};
    m_manifest_script = script;
    return std::nullopt;
}

std::optional<std::string> UpdateReleases::signature_text(const std::string& version) const {
    std::lock_guard lock{m_mutex};
    auto it = m_signatures.find(version);
    if (it == m_signatures.end()) return std::nullopt;
    return it->second;
}

void UpdateReleases::on_request(std::function<void(const std::string&)> observer) {
    std::lock_guard lock{m_mutex};
    m_observer = std::move(observer);
}

void UpdateReleases::observe(const std::string& path) const {
    // The observer is copied and called unlocked, so it may itself call methods that take m_mutex.
    // A call already under way can therefore outlast its replacement through on_request.
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard lock{m_mutex};
        observer = m_observer;
    }
    if (observer) observer(path);
}

std::vector<UpdateReleases::Download> UpdateReleases::downloads() const {
    std::lock_guard lock{m_mutex};
    return m_downloads;
}

// The signing key and the observer survive, so new releases can be registered straight away.
void UpdateReleases::reset() {
    std::lock_guard lock{m_mutex};
    m_latest.reset();
    m_packages.clear();
    m_signatures.clear();
    m_manifest_script = json::object();
    m_downloads.clear();
}

// The handlers keep this object and stopping by reference, so both must outlive the server's use
// of them. record and base_url are copied in.
void UpdateReleases::install(httplib::Server& server, std::function<void(const httplib::Request&)> record,
                             std::function<std::string()> base_url, const std::atomic<bool>& stopping,
                             bool test_control) {
    // A package is a whole program; registering one over HTTP must not be refused as too large.
    if (test_control) server.set_payload_max_length(std::size_t{512} << 20);
    server.Get("/updates/latest.json", [this, record, base_url](const httplib::Request& req, httplib::Response& res) {
        record(req);
        observe(req.path);
        std::lock_guard lock{m_mutex};
        // A script takes precedence over a registered release. {"status": 500} gives a 500 with an
        // empty body, while a script with just a body is sent with 200.
        if (!m_manifest_script.empty()) {
            res.status = m_manifest_script.value("status", 200);
            if (res.status != 204) res.set_content(m_manifest_script.value("body", ""), "application/json");
            return;
        }
        if (!m_latest) {
            res.status = 204;  // nothing newer
            return;
        }
        // The reference into m_latest holds because the lock is kept until the reply is built.
        // base_url also runs under that lock, so it must not call back into methods that take it.
        const std::string& version = *m_latest;
        json doc{{"version", version},
                 {"notes", "Development release"},
                 {"pub_date", "2026-12-01T10:00:00Z"},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", fmt::format("{}/updates/pkg/korvana-{}", base_url(), version)},
                     {"signature", b64(m_signatures[version])}}}}}};
        res.set_content(doc.dump(), "application/json");
    });

    server.Get(R"(/updates/pkg/([^/]+))", [this, record, &stopping](const httplib::Request& req, httplib::Response& res) {
        record(req);
        observe(req.path);
        const std::string name = req.matches[1];
        std::shared_ptr<const std::string> bytes;
        int trickle = 0;
        int stall = 0;
        std::size_t index = 0;
        {
            std::lock_guard lock{m_mutex};
            auto it = m_packages.find(name);
            if (it == m_packages.end()) {
                res.status = 404;
                return;
            }
            // A scripted failure returns before the log entry is made, so it does not show up in
            // downloads().
            if (it->second.status != 200) {
                res.status = it->second.status;
                res.set_content("package unavailable", "text/plain");
                return;
            }
            // The provider runs after this handler has returned and the lock is gone. Its own
            // shared copy keeps the bytes steady if the version is registered again meanwhile.
            bytes = std::make_shared<const std::string>(it->second.bytes);
            trickle = it->second.trickle_bps;
            stall = it->second.stall_ms;
            // Slot number and push_back share one lock, so two simultaneous downloads get
            // different entries.
            index = m_downloads.size();
            m_downloads.push_back(Download{name});
        }
        res.set_content_provider(
            bytes->size(), "application/octet-stream",
            [this, bytes, trickle, stall, index, &stopping, paused = std::make_shared<bool>(false)](
                std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // The stall happens once, after the first chunk. An untrickled package of up to 1
                // MiB goes out whole in that chunk and is not stalled.
                if (offset > 0 && stall > 0 && !*paused) {
                    *paused = true;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall);
                    while (!stopping.load() && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // A trickle sends a tenth of its rate every 100 ms.
                std::size_t n = trickle > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(trickle) / 10)
                                            : std::size_t{1} << 20;
                // A trickle of 5000 gives 500 bytes per call, and a trickle of 5 is raised from 0
                // to 1 so that the download still advances. The last chunk shrinks to what
                // remains.
                n = std::min(n, length);
                if (trickle > 0) {
                    // The 100 ms wait is cut into 50 sleeps of 2 ms so that a stop is noticed
                    // quickly.
                    for (int i = 0; i < 50 && !stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                if (stopping.load() || !sink.write(bytes->data() + offset, n)) {
                    std::lock_guard lock{m_mutex};
                    m_downloads[index].aborted = true;
                    return false;
                }
                std::lock_guard lock{m_mutex};
                // This counts bytes handed to the sink, which says nothing about what the client
                // has read.
                m_downloads[index].sent += n;
                if (offset + n == bytes->size()) m_downloads[index].completed = true;
                return true;
            },
            [this, index](bool success) {
                // This catches transfers that end outside the provider's own failure path. A
                // download already marked completed is not turned into an aborted one.
                std::lock_guard lock{m_mutex};
                if (!success && !m_downloads[index].completed) m_downloads[index].aborted = true;
            });
    });

    if (!test_control) return;
    // Control: POST /_test/update-release/{version}?sign=…&legacy=1&trickle_bps=N&status=N with the
    // package as the body; POST /_test/update-manifest with a script; GET /_test/update-downloads.
    post_control(server, R"(/_test/update-release/([^/]+))", [this](const httplib::Request& req, std::string body,
                                                                   httplib::Response& res) {
        // Parameters that are absent stay out of options, so register_release applies its
        // defaults. atoi turns "abc" into 0, which is refused as a status but means no trickle or
        // stall for the other two.
        json options = json::object();
        if (req.has_param("sign")) options["sign"] = req.get_param_value("sign");
        if (req.has_param("legacy")) options["legacy"] = req.get_param_value("legacy") == "1";
        for (const char* key : {"trickle_bps", "status", "stall_ms"})
            if (req.has_param(key)) options[key] = std::atoi(req.get_param_value(key).c_str());
        if (auto refused = register_release(req.matches[1], std::move(body), options)) {
            res.status = 400;
            res.set_content(json{{"message", *refused}}.dump(), "application/json");
            return;
        }
        res.set_content("{}", "application/json");
    });
    post_control_script(server, "/_test/update-manifest", [this](const httplib::Request&, json script) {
        return set_manifest_script(script);
    });
    server.Get("/_test/update-downloads", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        // downloads() returns a copy, so the JSON is built without holding the lock against
        // running transfers.
        for (const auto& d : downloads())
            out.push_back({{"name", d.name}, {"sent", d.sent}, {"completed", d.completed}, {"aborted", d.aborted}});
        res.set_content(out.dump(), "application/json");
    });
}

}  // namespace korvana::devservice
