#pragma once
// A local account service on loopback speaking the protocol the application speaks to the real one.
// Besides a few demo actions it takes scripted answers per action from tests (tokens with delays,
// audio, receipts, error statuses and bodies, a held or cut stream) and keeps a log of the requests it
// served, so tests can check exactly what the client sent.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "update_releases.h"

namespace httplib {
class Server;
}

namespace korvana::devservice {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names as received
    std::string body;            // at most the first max_recorded_body bytes
    std::size_t body_size = 0;   // the whole body's length
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
};

struct DevServiceOptions {
    // Serves the /_test control routes (scripts, artifacts, the request log, reset). Off, they do not
    // exist: a developer run must not be scriptable by whatever else runs on the machine.
    bool test_control = false;
};

class DevService {
public:
    static constexpr std::size_t max_recorded_requests = 1000;
    static constexpr std::size_t max_recorded_body = 64 * 1024;

    explicit DevService(std::string api_key, DevServiceOptions options = {});
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // Binds 127.0.0.1 (port 0: a free one) and serves on a thread. Returns the port, or -1 (a port
    // in use is an error: the socket does not share its port with another listener).
    int start(int port);
    void stop();
    int port() const { return port_; }
    std::string base_url() const;

    // A script answers segment requests of one action until reset; a script set for
    // "{action}#{segment}" wins for that segment ordinal. Keys of a script (all optional):
    //   status (200), body (raw text for other statuses), lines ([{line, delay_ms}], sent as is),
    //   tokens ([text]), token_delay_ms, stamp (token texts become send times in steady-clock ns),
    //   audio ({b64, mime}), receipt (any JSON), end ("done", "eof", "cut", "hold"), hold_ms,
    //   after_hold ("eof", or "done" when the hold was ended by release_holds).
    // Scripts and artifacts are also set over HTTP when test_control is on: POST /_test/script/{key}
    // (the script as JSON), POST /_test/artifact/{name}[?status=N] (the raw bytes as the body).
    // A script whose keys have the wrong types or a status outside 100-599 is refused: the answer
    // says why (and the HTTP route answers 400 with it); none when stored.
    std::optional<std::string> set_script(const std::string& key, nlohmann::json script);
    // How "/v1/usage/events" answers until reset. Keys (all optional): status (200), body (raw text
    // for other statuses), delay_ms (waits before answering), hold (waits until release_holds, at
    // most hold_ms). Without a script every well-formed upload is accepted. Refused like set_script.
    std::optional<std::string> set_usage_script(nlohmann::json script);
    // The usage events accepted so far, each the parsed value of its "payload_json", in order.
    std::vector<nlohmann::json> usage_events() const;
    // Ends every held stream now and every later hold at once, until reset.
    void release_holds();
    // Module bytes answered at GET /v1/artifacts/{name}, under any name a test picks (so it can also
    // serve bytes that do not hash to their name) and with any status; other statuses send no module.
    void set_artifact(const std::string& name, std::string bytes, int status = 200);
    void reset();
    // The last max_recorded_requests requests, oldest first, as received (tests check what the
    // client sent). GET /_test/requests answers them with x-api-key and Authorization redacted.
    std::vector<RecordedRequest> requests() const;

    // Accounts by bearer token: "/v1/settings" answers 401 for any other. A token given out by the
    // sign-in start page is accepted from then on, as the callback's value decodes to.
    void add_account(const std::string& token);
    // Makes the token an account holding this settings document (any JSON, extra members too).
    void set_account_settings(const std::string& token, nlohmann::json document);
    // The account's document (last written), none for an unknown token or one never written.
    std::optional<nlohmann::json> account_settings(const std::string& token) const;
    // How "/v1/settings" answers until reset. Keys (all optional): status (200; another status is
    // answered with `body`), body (raw text answered instead of the document, with the status: not
    // JSON, "null"), delay_ms, hold (waits until release_holds, at most hold_ms), method (the script
    // holds only for "GET" or "PUT"; the other is answered normally). Also over HTTP:
    // POST /_test/settings-script, POST and GET /_test/account-settings/{token}.
    void set_settings_script(nlohmann::json script);
    // How "/auth/{provider}/start?port=P&state=S" ("google", "github") answers until reset. Keys (all
    // optional): token (the raw text put into the callback; a fresh token by default), target (the
    // callback target with {token}, {state} and {STATE} (upper case) filled in; default
    // "/cb?token={token}&state={state}"), delay_ms, redirect (false: a 200 page, no redirect).
    // Also over HTTP: POST /_test/auth-script.
    void set_auth_script(nlohmann::json script);

    // The web site's update endpoint: releases, their packages and their signatures.
    UpdateReleases& updates() { return updates_; }

private:
    void install_routes();
    void install_control_routes();
    void install_account_routes();

    std::string api_key_;
    DevServiceOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);

    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> scripts_;
    nlohmann::json usage_script_ = nlohmann::json::object();
    std::vector<nlohmann::json> usage_events_;
    std::deque<RecordedRequest> requests_;
    std::map<std::string, std::pair<int, std::string>> artifacts_;  // name -> status, bytes
    std::map<std::string, std::optional<nlohmann::json>> accounts_;  // bearer token -> settings document
    nlohmann::json settings_script_ = nlohmann::json::object();
    nlohmann::json auth_script_ = nlohmann::json::object();
    std::uint64_t issued_ = 0;
    UpdateReleases updates_;
};

// The request as GET /_test/requests shows it: credential header values redacted.
nlohmann::json to_json(const RecordedRequest& request);

}  // namespace korvana::devservice
