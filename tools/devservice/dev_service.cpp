#include "dev_service.h"

#include "net/query.h"

#include <httplib.h>

#include <fmt/format.h>
#include <glib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

namespace korvana::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Line {
    std::string text;
    int delay_ms = 0;
};

struct Plan {
    int status = 200;
    std::string error_body;
    std::vector<Line> lines;
    std::string end = "done";
    int hold_ms = 10'000;
    bool stamp = false;
    std::string after_hold = "eof";
};

std::string data_line(const json& value) { return "data: " + value.dump(); }

std::vector<std::string> split_words_keeping_spaces(const std::string& text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (c == ' ') {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    return pieces;
}

// Unicode upper case ("straße" is "STRASSE"); the text is valid UTF-8, as it came out of JSON.
std::string utf8_upper(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* upper = g_utf8_strup(text.data(), static_cast<gssize>(text.size()));
    std::string out{upper};
    g_free(upper);
    return out;
}

std::size_t utf8_length(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text.size();
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// The built-in actions, so a developer run has something real to do.
std::optional<Plan> demo_plan(const std::string& action, const std::string& inputs) {
    Plan plan;
    std::vector<std::string> pieces;
    if (action == "uppercase") {
        pieces = split_words_keeping_spaces(utf8_upper(inputs));
    } else if (action == "word_count") {
        std::istringstream in(inputs);
        std::size_t count = 0;
        for (std::string word; in >> word;) ++count;
        pieces.push_back(fmt::format("{} {}", count, count == 1 ? "word" : "words"));
    } else if (action == "table") {
        pieces.push_back("| # | word | letters |\n|---|---|---|\n");
        std::istringstream in(inputs);
        std::size_t i = 0;
        for (std::string word; in >> word;) {
            pieces.push_back(fmt::format("| {} | {} | {} |\n", ++i, word, utf8_length(word)));
        }
    } else {
        return std::nullopt;
    }
    for (const auto& p : pieces) plan.lines.push_back({data_line(json{{"t", p}}), 0});
    plan.lines.push_back({"event: receipt", 0});
    plan.lines.push_back({data_line(json{{"action_id", action}, {"credits", 1}}), 0});
    return plan;
}

Plan plan_from_script(const json& s) {
    Plan plan;
    plan.status = s.value("status", 200);
    plan.error_body = s.value("body", std::string());
    plan.end = s.value("end", std::string("done"));
    plan.hold_ms = s.value("hold_ms", 10'000);
    plan.stamp = s.value("stamp", false);
    plan.after_hold = s.value("after_hold", std::string("eof"));
    if (const auto lines = s.find("lines"); lines != s.end() && lines->is_array()) {
        for (const auto& l : *lines) {
            if (l.is_string()) {
                plan.lines.push_back({l.get<std::string>(), 0});
            } else {
                plan.lines.push_back({l.value("line", std::string()), l.value("delay_ms", 0)});
            }
        }
        return plan;
    }
    const int delay = s.value("token_delay_ms", 0);
    if (const auto tokens = s.find("tokens"); tokens != s.end() && tokens->is_array()) {
        for (const auto& t : *tokens) plan.lines.push_back({data_line(json{{"t", t}}), delay});
    }
    if (const auto audio = s.find("audio"); audio != s.end()) {
        plan.lines.push_back({data_line(json{{"audio", *audio}}), 0});
    }
    if (const auto receipt = s.find("receipt"); receipt != s.end()) {
        plan.lines.push_back({"event: receipt", 0});
        plan.lines.push_back({data_line(*receipt), 0});
    }
    return plan;
}

// What a script key must hold. Scripts come from tests over HTTP; a wrong type is refused when the
// script is stored, so the run it scripts does not fail later with nothing to say why.
enum class Kind { any, string, boolean, array, count, status, lines };

std::optional<std::string> kind_problem(const std::string& key, const json& v, Kind kind) {
    switch (kind) {
    case Kind::any: return std::nullopt;
    case Kind::string: if (v.is_string()) return std::nullopt; return key + " must be a string";
    case Kind::boolean: if (v.is_boolean()) return std::nullopt; return key + " must be a boolean";
    case Kind::array: if (v.is_array()) return std::nullopt; return key + " must be an array";
    case Kind::count:
        if (v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= INT_MAX) return std::nullopt;
        return key + " must be a whole number of milliseconds";
    case Kind::status:
        if (v.is_number_integer() && v.get<long long>() >= 100 && v.get<long long>() <= 599) return std::nullopt;
        return key + " must be an HTTP status from 100 to 599";
    case Kind::lines:
        if (!v.is_array()) return key + " must be an array";
        for (const auto& l : v) {
            if (l.is_string()) continue;
            if (!l.is_object()) return "each of lines must be a string or an object";
            if (l.contains("line") && !l["line"].is_string()) return "lines[].line must be a string";
            if (l.contains("delay_ms")) {
                if (auto p = kind_problem("lines[].delay_ms", l["delay_ms"], Kind::count)) return p;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> script_problem(const json& s, const std::vector<std::pair<const char*, Kind>>& keys) {
    if (!s.is_object()) return "script must be an object";
    for (const auto& [key, kind] : keys) {
        if (auto it = s.find(key); it != s.end()) {
            if (auto p = kind_problem(key, *it, kind)) return p;
        }
    }
    return std::nullopt;
}

const std::vector<std::pair<const char*, Kind>> segment_script_keys = {
    {"status", Kind::status}, {"body", Kind::string},          {"lines", Kind::lines},
    {"tokens", Kind::array},  {"token_delay_ms", Kind::count}, {"stamp", Kind::boolean},
    {"audio", Kind::any},     {"receipt", Kind::any},          {"end", Kind::string},
    {"hold_ms", Kind::count}, {"after_hold", Kind::string},
};
const std::vector<std::pair<const char*, Kind>> usage_script_keys = {
    {"status", Kind::status}, {"body", Kind::string}, {"delay_ms", Kind::count},
    {"hold", Kind::boolean},  {"hold_ms", Kind::count},
};

bool is_credential_header(const std::string& name) {
    auto lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower == "x-api-key" || lower == "authorization";
}

// "Bearer abc" shows as "Bearer <redacted>": whether a token was sent stays visible, not the token.
std::string redacted(const std::string& value) {
    const auto space = value.find(' ');
    return space == std::string::npos ? "<redacted>" : value.substr(0, space) + " <redacted>";
}

// Sleeps up to ms, returning early when the service stops.
void nap(int ms, const std::atomic<bool>& stopping, const std::atomic<bool>* released = nullptr) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopping.load() && (released == nullptr || !released->load()) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            2ms, until - std::chrono::steady_clock::now()));
    }
}

RecordedRequest recorded(const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, {}, req.body.substr(0, DevService::max_recorded_body), req.body.size()};
    for (const auto& [name, value] : req.headers) {
        // Added by the server itself, not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        r.headers.emplace_back(name, value);
    }
    return r;
}

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // A recorded body may be cut inside a UTF-8 sequence, or not be UTF-8 at all.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

json to_json(const RecordedRequest& request) {
    json headers = json::array();
    for (const auto& [name, value] : request.headers)
        headers.push_back({name, is_credential_header(name) ? redacted(value) : value});
    return json{{"method", request.method},
                {"path", request.path},
                {"headers", headers},
                {"body", request.body},
                {"body_size", request.body_size}};
}

DevService::DevService(std::string api_key, DevServiceOptions options)
    : api_key_(std::move(api_key)), options_(options) {}

DevService::~DevService() { stop(); }

std::string DevService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

int DevService::start(int port) {
    server_ = std::make_unique<httplib::Server>();
    // The library's default adds SO_REUSEPORT: a second service on the same port would bind too and
    // take half of the requests. Only SO_REUSEADDR, so a port in use fails to bind.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    install_routes();
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ < 0) return -1;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that already runs its accept loop; wait for it so a quick
    // start-stop cannot leave the loop running forever.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    return port_;
}

void DevService::stop() {
    stopping_->store(true);
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::optional<std::string> DevService::set_script(const std::string& key, json script) {
    if (auto problem = script_problem(script, segment_script_keys)) return problem;
    std::lock_guard lock(mutex_);
    scripts_[key] = std::move(script);
    return std::nullopt;
}

std::optional<std::string> DevService::set_usage_script(json script) {
    if (auto problem = script_problem(script, usage_script_keys)) return problem;
    std::lock_guard lock(mutex_);
    usage_script_ = std::move(script);
    return std::nullopt;
}

std::vector<json> DevService::usage_events() const {
    std::lock_guard lock(mutex_);
    return usage_events_;
}

void DevService::release_holds() { released_->store(true); }

void DevService::set_artifact(const std::string& name, std::string bytes, int status) {
    std::lock_guard lock(mutex_);
    artifacts_[name] = {status, std::move(bytes)};
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            return v;
    }
    return std::nullopt;
}

void DevService::reset() {
    released_->store(false);
    std::lock_guard lock(mutex_);
    scripts_.clear();
    requests_.clear();
    artifacts_.clear();
    usage_script_ = json::object();
    usage_events_.clear();
    accounts_.clear();
    settings_script_ = json::object();
    auth_script_ = json::object();
    updates_.reset();
}

std::vector<RecordedRequest> DevService::requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void DevService::install_routes() {
    install_account_routes();
    auto record = [this](const httplib::Request& req) {
        auto r = recorded(req);
        std::lock_guard lock(mutex_);
        // A long developer run must not keep every body it was ever sent.
        if (requests_.size() >= max_recorded_requests) requests_.pop_front();
        requests_.push_back(std::move(r));
    };
    updates_.install(*server_, record, [this] { return base_url(); }, *stopping_, options_.test_control);

    server_->Post("/v1/runs/segment", [this, record](const httplib::Request& req,
                                                    httplib::Response& res) {
        record(req);
        if (req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "missing or wrong client key"}});
        }
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("action_id") || !body["action_id"].is_string() ||
            !body.contains("inputs") || !body["inputs"].is_string()) {
            return send_json(res, 400, json{{"message", "bad request body"}});
        }
        const std::string action = body["action_id"].get<std::string>();
        const std::string segment = body.contains("segment") ? body["segment"].dump() : "0";
        std::optional<Plan> plan;
        {
            std::lock_guard lock(mutex_);
            auto it = scripts_.find(action + "#" + segment);
            if (it == scripts_.end()) it = scripts_.find(action);
            if (it != scripts_.end()) plan = plan_from_script(it->second);
        }
        if (!plan) plan = demo_plan(action, body["inputs"].get<std::string>());
        if (!plan) {
            return send_json(res, 400, json{{"message", fmt::format("unknown action: {}", action)}});
        }
        if (plan->status < 200 || plan->status > 299) {
            res.status = plan->status;
            res.set_content(plan->error_body, "application/json");
            return;
        }
        res.status = plan->status;
        auto shared = std::make_shared<Plan>(std::move(*plan));
        auto next = std::make_shared<std::size_t>(0);
        auto stopping = stopping_;
        auto released = released_;
        res.set_chunked_content_provider(
            "text/event-stream",
            [shared, next, stopping, released](std::size_t, httplib::DataSink& sink) {
                if (*next < shared->lines.size()) {
                    const Line& line = shared->lines[(*next)++];
                    nap(line.delay_ms, *stopping);
                    std::string text = line.text;
                    if (shared->stamp) {
                        const auto now = std::chrono::steady_clock::now().time_since_epoch();
                        text = data_line(json{{"t", std::to_string(now.count())}});
                    }
                    text += '\n';
                    return sink.write(text.data(), text.size());
                }
                static constexpr std::string_view done = "event: done\n";
                if (shared->end == "done") {
                    sink.write(done.data(), done.size());
                } else if (shared->end == "cut") {
                    return false;  // drops the connection without the closing chunk
                } else if (shared->end == "hold") {
                    nap(shared->hold_ms, *stopping, released.get());
                    if (released->load() && shared->after_hold == "done") {
                        sink.write(done.data(), done.size());
                    }
                }
                sink.done();
                return true;
            });
    });

    // The web site's dashboard, so the tray's "Manage actions…" opens a real page in development.
    server_->Get("/dashboard", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><meta charset=\"utf-8\"><title>Korvana dashboard</title>"
                        "<h1>Korvana dashboard</h1><p>Development service: installed actions are the demo actions.</p>",
                        "text/html; charset=utf-8");
    });

    server_->Get(R"(/v1/artifacts/(.+))", [this, record](const httplib::Request& req,
                                                       httplib::Response& res) {
        record(req);
        if (req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "missing or wrong client key"}});
        }
        std::optional<std::pair<int, std::string>> artifact;
        {
            std::lock_guard lock(mutex_);
            if (auto it = artifacts_.find(req.matches[1]); it != artifacts_.end()) artifact = it->second;
        }
        if (!artifact) return send_json(res, 404, json{{"message", "unknown artifact"}});
        if (artifact->first < 200 || artifact->first > 299) {
            return send_json(res, artifact->first, json{{"message", "artifact unavailable"}});
        }
        res.status = artifact->first;
        res.set_content(artifact->second, "application/wasm");
    });

    // Usage records of runs done on the device: {"events": [{"payload_json": text}]}, each text a
    // JSON object. Accepted events are kept for tests; the answer's body is informational.
    server_->Post("/v1/usage/events", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json script;
        {
            std::lock_guard lock(mutex_);
            script = usage_script_;
        }
        if (script.value("hold", false)) {
            nap(script.value("hold_ms", 10'000), *stopping_, released_.get());
        }
        nap(script.value("delay_ms", 0), *stopping_);
        if (req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "missing or wrong client key"}});
        }
        const int status = script.value("status", 200);
        if (status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return;
        }
        const json body = json::parse(req.body, nullptr, false);
        std::vector<json> events;
        bool ok = body.is_object() && body.contains("events") && body["events"].is_array();
        if (ok) {
            for (const auto& e : body["events"]) {
                if (!e.is_object() || !e.contains("payload_json") || !e["payload_json"].is_string()) {
                    ok = false;
                    break;
                }
                json payload = json::parse(e["payload_json"].get<std::string>(), nullptr, false);
                if (!payload.is_object()) {
                    ok = false;
                    break;
                }
                events.push_back(std::move(payload));
            }
        }
        if (!ok) return send_json(res, 400, json{{"message", "bad usage events body"}});
        const std::size_t accepted = events.size();
        {
            std::lock_guard lock(mutex_);
            for (auto& e : events) usage_events_.push_back(std::move(e));
        }
        if (status == 204) {
            res.status = 204;
            return;
        }
        send_json(res, status, json{{"accepted", accepted}});
    });

    if (options_.test_control) install_control_routes();
}

void DevService::install_control_routes() {
    // Test control: scripts, artifacts, usage, the request log, a reset. Not recorded in the log.
    // A POST without Content-Length (curl -X POST) would have the server read a body until the
    // client hangs up, which it does not do while it waits for the answer: only an announced body
    // is read.
    auto control_post = [this](const std::string& pattern,
                               std::function<void(const httplib::Request&, std::string, httplib::Response&)> fn) {
        server_->Post(pattern, [fn](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
            std::string body;
            if (req.has_header("Content-Length") || req.get_header_value("Transfer-Encoding") == "chunked") {
                reader([&](const char* data, std::size_t n) {
                    body.append(data, n);
                    return true;
                });
            }
            fn(req, std::move(body), res);
        });
    };
    control_post(R"(/_test/script/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        json script = json::parse(body, nullptr, false);
        if (auto refused = set_script(req.matches[1], std::move(script)))
            return send_json(res, 400, json{{"message", *refused}});
        send_json(res, 200, json::object());
    });
    control_post(R"(/_test/artifact/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        int status = 200;
        if (req.has_param("status")) {
            const std::string text = req.get_param_value("status");
            const int parsed = std::atoi(text.c_str());
            if (parsed < 100 || parsed > 599) return send_json(res, 400, json{{"message", "bad status"}});
            status = parsed;
        }
        set_artifact(req.matches[1], std::move(body), status);
        send_json(res, 200, json::object());
    });
    control_post("/_test/usage-script", [this](const httplib::Request&, std::string body, httplib::Response& res) {
        if (auto refused = set_usage_script(json::parse(body, nullptr, false)))
            return send_json(res, 400, json{{"message", *refused}});
        send_json(res, 200, json::object());
    });
    server_->Get("/_test/usage", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& e : usage_events()) out.push_back(e);
        send_json(res, 200, out);
    });
    server_->Get("/_test/requests", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& r : requests()) out.push_back(to_json(r));
        send_json(res, 200, out);
    });
    control_post("/_test/release", [this](const httplib::Request&, std::string, httplib::Response& res) {
        release_holds();
        send_json(res, 200, json::object());
    });
    control_post("/_test/reset", [this](const httplib::Request&, std::string, httplib::Response& res) {
        reset();
        send_json(res, 200, json::object());
    });
}

void DevService::add_account(const std::string& token) {
    std::lock_guard lock(mutex_);
    accounts_.try_emplace(token);
}

void DevService::set_account_settings(const std::string& token, json document) {
    std::lock_guard lock(mutex_);
    accounts_[token] = std::move(document);
}

std::optional<json> DevService::account_settings(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(token);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

void DevService::set_settings_script(json script) {
    std::lock_guard lock(mutex_);
    settings_script_ = std::move(script);
}

void DevService::set_auth_script(json script) {
    std::lock_guard lock(mutex_);
    auth_script_ = std::move(script);
}

void DevService::install_account_routes() {
    auto record = [this](const httplib::Request& req) {
        auto r = recorded(req);
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(r));
    };

    // The sign-in start page: the provider's own pages are skipped, the browser goes straight back.
    server_->Get(R"(/auth/([^/]+)/start)", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const std::string provider = req.matches[1];
        if (provider != "google" && provider != "github") {
            return send_json(res, 404, json{{"message", "unknown provider"}});
        }
        const std::string port = req.get_param_value("port");
        const int port_number = std::atoi(port.c_str());
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
            port_number < 1 || port_number > 65535) {
            return send_json(res, 400, json{{"message", "port must be a loopback port number"}});
        }
        const std::string state = req.get_param_value("state");
        json script;
        std::string token;
        {
            std::lock_guard lock(mutex_);
            script = auth_script_;
            token = script.contains("token") && script["token"].is_string()
                        ? script["token"].get<std::string>()
                        : fmt::format("dev-{}-{}", ++issued_, std::chrono::steady_clock::now().time_since_epoch().count());
            accounts_.try_emplace(net::percent_decode_value(token));
        }
        nap(script.value("delay_ms", 0), *stopping_);
        if (!script.value("redirect", true)) {
            res.status = 200;
            res.set_content("<!doctype html><p>Sign in with " + provider + "</p>", "text/html; charset=utf-8");
            return;
        }
        std::string upper = state;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string target = script.value("target", std::string("/cb?token={token}&state={state}"));
        auto fill = [&target](std::string_view name, const std::string& value) {
            for (std::size_t at; (at = target.find(name)) != std::string::npos;) target.replace(at, name.size(), value);
        };
        fill("{token}", token);
        fill("{state}", state);
        fill("{STATE}", upper);
        res.status = 302;
        res.set_header("Location", fmt::format("http://127.0.0.1:{}{}", port_number, target));
    });

    // The account's settings document, per bearer token.
    auto settings = [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json script;
        {
            std::lock_guard lock(mutex_);
            script = settings_script_;
        }
        if (script.contains("method") && script["method"] != req.method) script = json::object();
        if (script.value("hold", false)) nap(script.value("hold_ms", 10'000), *stopping_, released_.get());
        nap(script.value("delay_ms", 0), *stopping_);
        const std::string auth = req.get_header_value("Authorization");
        const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
        std::lock_guard lock(mutex_);
        auto account = accounts_.find(token);
        if (token.empty() || account == accounts_.end()) {
            return send_json(res, 401, json{{"message", "unknown session token"}});
        }
        const int status = script.value("status", 200);
        if (script.contains("body") || status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return;
        }
        if (req.method == "PUT") {
            json document = json::parse(req.body, nullptr, false);
            if (!document.is_object()) return send_json(res, 400, json{{"message", "settings must be an object"}});
            account->second = std::move(document);
            return send_json(res, status, json::object());
        }
        send_json(res, status, account->second.value_or(json::object()));
    };
    server_->Get("/v1/settings", settings);
    server_->Put("/v1/settings", settings);

    // Test control of the above, only when asked for. Not recorded in the log.
    if (!options_.test_control) return;
    server_->Post("/_test/settings-script", [this](const httplib::Request& req, httplib::Response& res) {
        json script = json::parse(req.body, nullptr, false);
        if (!script.is_object()) return send_json(res, 400, json{{"message", "script must be an object"}});
        set_settings_script(std::move(script));
        send_json(res, 200, json::object());
    });
    server_->Post("/_test/auth-script", [this](const httplib::Request& req, httplib::Response& res) {
        json script = json::parse(req.body, nullptr, false);
        if (!script.is_object()) return send_json(res, 400, json{{"message", "script must be an object"}});
        set_auth_script(std::move(script));
        send_json(res, 200, json::object());
    });
    server_->Post(R"(/_test/account-settings/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        json document = json::parse(req.body, nullptr, false);
        if (document.is_discarded()) return send_json(res, 400, json{{"message", "document must be JSON"}});
        set_account_settings(req.matches[1], std::move(document));
        send_json(res, 200, json::object());
    });
    server_->Get(R"(/_test/account-settings/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto document = account_settings(req.matches[1]);
        if (!document) return send_json(res, 404, json{{"message", "no such account document"}});
        send_json(res, 200, *document);
    });
}

}  // namespace korvana::devservice
