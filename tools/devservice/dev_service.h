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
struct Request;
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
    //   after_hold ("eof", or "done" when the hold was ended by release_holds). With another status
    //   than 2xx, end "cut" promises more body than it sends and then drops the connection.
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
    // How many requests wait in a hold now: one counted has read its script, so a test may change the
    // script or release it. GET /_test/holding answers {"holding": n}.
    int holding() const;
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
    // How POST "/v1/feedback" answers until reset. Keys (all optional): status (204), delay_ms (waits
    // before answering). A wrong x-api-key gets 401; a request without one passes, as fault reports
    // send none. A body that is not a JSON object gets 400. Refused like set_script. Also over HTTP:
    // POST /_test/feedback-script.
    std::optional<std::string> set_feedback_script(nlohmann::json script);

    // The web site's update endpoint: releases, their packages and their signatures.
    UpdateReleases& updates() { return updates_; }

    // How GET "/v1/actions" and POST "/v1/credits/quote" answer until reset. Keys (all optional):
    // status (200; another status is answered with `body`), body (raw text answered instead, with
    // the status: not JSON, "null", a listing without "actions"), actions (the records answered as
    // "actions": the listing's action records, or the quote's price records), balance (quote only;
    // null leaves it out), delay_ms, hold (waits until release_holds, at most hold_ms). Without a
    // script the demo actions are listed and priced. Both need the client key or a known account's
    // bearer token (the quote without a token also a device id), else 401. Refused like set_script.
    // Also over HTTP: POST /_test/actions-script, POST /_test/quote-script.
    std::optional<std::string> set_actions_script(nlohmann::json script);
    std::optional<std::string> set_quote_script(nlohmann::json script);

    // How POST "/v1/secrets" answers until reset. Keys (all optional): status (200; another status is
    // answered with `body`), body (raw text answered with the status), delay_ms. It needs a known
    // account's bearer token, or the client key with a device id, else 401; a body that is not an
    // object of text "host", "name" and "value" is refused with 400. The request log keeps the raw
    // body, so a test sees the key order and the untrimmed value. Refused like set_script.
    // Also over HTTP: POST /_test/secrets-script.
    std::optional<std::string> set_secrets_script(nlohmann::json script);
    // Identities. A request speaks for "account:{token}" when it carries a bearer token the service
    // knows, else for "device:{device id}" when it carries the client key and a device id; "/v1/me"
    // takes the bearer only.
    //
    // The record GET "/v1/me" answers for an account (the account is added when new); an account
    // without one gets a developer record. Also over HTTP: POST /_test/account-record/{token}.
    void set_account_record(const std::string& token, nlohmann::json record);
    // The token is refused from now on (401) by every route that takes a bearer token, as the real
    // service refuses a stale one. Also over HTTP: POST /_test/revoke/{token}.
    void revoke_account(const std::string& token);
    // The wallet of an identity, or of "*" (every identity without one of its own): the record
    // GET "/v1/wallet" answers as it stands ({address, usdc_balance, redeemable}, amounts as strings
    // or numbers), or null for no wallet (404). Without either, an identity has an empty wallet at
    // an address derived from it. Also over HTTP: POST /_test/wallet/{identity} (the record as JSON).
    void set_wallet(const std::string& identity, nlohmann::json record);
    // The identity's credits: the quote's balance and what a redeem adds to (250 until set).
    // Also over HTTP: POST /_test/credits/{identity} (a whole number).
    void set_credit_balance(const std::string& identity, long long credits);
    long long credit_balance(const std::string& identity) const;
    // Redeeming turns each USDC into this many credits.
    static constexpr long long credits_per_usdc = 100;

    // A document published through POST "/v1/artifacts", readable by anyone at "/s/{id}" until its
    // owner deletes it.
    struct SharedDocument {
        std::string id;         // 32 lower-case hexadecimal characters
        std::string filename;
        std::string text;
        std::string owner;      // the identity that published it
        std::string expires_at;
        bool revoked = false;
    };
    // Every document published since the last reset, in order. Also over HTTP: GET /_test/shares.
    std::vector<SharedDocument> shared_documents() const;

    // How "/v1/me", "/v1/wallet", "/v1/wallet/redeem", POST "/v1/artifacts" and DELETE
    // "/v1/artifacts/{id}" answer until reset, before their own work: status (200; another status is
    // answered with `body`, and a body given with a 2xx status replaces the answer), body, delay_ms,
    // hold, hold_ms. The identity check comes first. Refused like set_script. Also over HTTP: POST
    // /_test/me-script, /_test/wallet-script, /_test/redeem-script, /_test/share-script,
    // /_test/takedown-script.
    std::optional<std::string> set_me_script(nlohmann::json script);
    std::optional<std::string> set_wallet_script(nlohmann::json script);
    std::optional<std::string> set_redeem_script(nlohmann::json script);
    std::optional<std::string> set_share_script(nlohmann::json script);
    std::optional<std::string> set_takedown_script(nlohmann::json script);

private:
    void install_routes();
    void install_secret_routes();
    void install_control_routes();
    void install_account_routes();
    void install_feedback_routes();
    void install_action_routes();
    void install_action_control_routes();
    void install_identity_routes();
    void install_identity_control_routes();
    void record_request(const httplib::Request& req);
    // "account:{token}" or "device:{id}" as described above; none when the request names neither.
    std::optional<std::string> identity_of(const httplib::Request& req) const;
    nlohmann::json wallet_of(const std::string& identity) const;  // the caller holds mutex_
    // The request names the client key, or a bearer token the service knows.
    bool identified(const std::string& api_key_header, const std::string& authorization) const;

    std::string api_key_;
    DevServiceOptions options_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = -1;
    std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> holding_ = std::make_shared<std::atomic<int>>(0);

    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> scripts_;
    nlohmann::json usage_script_ = nlohmann::json::object();
    std::vector<nlohmann::json> usage_events_;
    std::deque<RecordedRequest> requests_;
    std::map<std::string, std::pair<int, std::string>> artifacts_;  // name -> status, bytes
    std::map<std::string, std::optional<nlohmann::json>> accounts_;  // bearer token -> settings document
    nlohmann::json settings_script_ = nlohmann::json::object();
    nlohmann::json auth_script_ = nlohmann::json::object();
    nlohmann::json actions_script_ = nlohmann::json::object();
    nlohmann::json quote_script_ = nlohmann::json::object();
    nlohmann::json secrets_script_ = nlohmann::json::object();
    std::map<std::string, nlohmann::json> account_records_;  // bearer token -> "/v1/me" record
    std::map<std::string, nlohmann::json> wallets_;          // identity or "*" -> record or null
    std::map<std::string, long long> credits_;               // identity -> credit balance
    std::vector<SharedDocument> documents_;
    nlohmann::json me_script_ = nlohmann::json::object();
    nlohmann::json wallet_script_ = nlohmann::json::object();
    nlohmann::json redeem_script_ = nlohmann::json::object();
    nlohmann::json share_script_ = nlohmann::json::object();
    nlohmann::json takedown_script_ = nlohmann::json::object();
    nlohmann::json feedback_script_ = nlohmann::json::object();
    std::uint64_t issued_ = 0;
    UpdateReleases updates_;
};

// The request as GET /_test/requests shows it: credential header values redacted.
nlohmann::json to_json(const RecordedRequest& request);

}  // namespace korvana::devservice
