#include "dev_service.h"

#include "control_route.h"

#include <httplib.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <sstream>

namespace korvana::devservice {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One line of a streamed answer. The text carries no newline, as the stream adds it when sending,
// and delay_ms is waited out before the line goes, not after it.
struct Line {
    std::string text;
    int delay_ms = 0;
};

// How one run is answered. A status outside 200 to 299 sends error_body and ignores the lines; any
// other status streams the lines in order and then finishes the way `end` says.
struct Plan {
    int status = 200;
    std::string error_body;
    std::vector<Line> lines;
    // "done" writes a closing done event, "cut" drops the connection, and "hold" waits up to
    // hold_ms before ending. Any other text ends the stream properly but without a done event.
    std::string end = "done";
    int hold_ms = 10'000;
    // Replaces the text of each line with the steady clock's reading at the moment of sending, so
    // a reader on the same machine can measure how long a line took to arrive.
    bool stamp = false;
    // Looked at only when `end` is "hold" and the hold was released: "done" then adds the done
    // event. A hold that runs out of time ends the stream without one, whatever this says.
    std::string after_hold = "eof";
};

// Without an indent, dump() writes the value on a single line and escapes line breaks inside
// strings, so a token holding a newline still takes up one line of the stream.
std::string data_line(const json& value) { return "data: " + value.dump(); }

// Cuts after each space, so joining the pieces gives the text back unchanged: "a  b" becomes "a ",
// " " and "b". Only the ASCII space counts; a newline stays inside its piece. That byte never
// occurs within a longer UTF-8 sequence, so no character is split.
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
    // GLib allocated the result, so it is copied into the string before g_free() gives it back.
    std::string out{upper};
    g_free(upper);
    return out;
}

// Counts characters, not bytes: "straße" is 6 although it takes 7 bytes. Text that fails the
// check, including text with a NUL byte in it, is counted in bytes instead.
std::size_t utf8_length(const std::string& text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text.size();
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// Prices that follow the text's length, so a developer sees the three forms: free, flat, a range.
json demo_quotes(std::uint64_t chars) {
    // Whole-number division, so the price steps up at every 500 characters: 499 give 1, 500 give
    // 2. At 1200 characters the typical price is 3, and the table action is quoted 3, 6 and 9.
    const std::uint64_t typical = 1 + chars / 500;
    return json::array({
        json{{"id", "uppercase"}, {"p50", 0}},
        json{{"id", "word_count"}, {"credits", 1}},
        json{{"id", "table"}, {"p50", typical}, {"p95", typical * 2}, {"ceiling", typical * 3}},
        json{{"id", "diagram"}, {"credits", 1}},
    });
}

// What a demo run bills: what its quote for the same text said (the flat price, else the typical
// one), so a run quoted "Free" is not billed a credit.
long long demo_billed(const std::string& action, const std::string& inputs) {
    // A flat price is under "credits"; the other entries have "p50". For 1200 characters "diagram"
    // bills 1, "table" bills 3 and "uppercase" bills 0. demo_plan() counts the same text the quote
    // was asked for, so the two agree when the client sent its length in characters.
    for (const auto& q : demo_quotes(utf8_length(inputs)))
        if (q["id"] == action) return q.contains("credits") ? q["credits"].get<long long>() : q["p50"].get<long long>();
    return 0;
}

// The built-in actions, so a developer run has something real to do.
std::optional<Plan> demo_plan(const std::string& action, const std::string& inputs) {
    // Only the lines are filled in here. The defaults of Plan supply the rest: status 200, and a
    // done event after the last line.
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
    } else if (action == "diagram") {
        // The input's words as a chain of boxes; quotes would end a label, so they are dropped.
        std::string chart = "Your words as a flow:\n\n```mermaid\nflowchart LR\n";
        std::istringstream in(inputs);
        std::size_t i = 0;
        // The word is read before the count is tested, so a thirteenth word is read and dropped
        // and the chart stops at twelve boxes, w0 to w11.
        for (std::string word; in >> word && i < 12;) {
            std::erase_if(word, [](char c) { return c == '"' || c == '`'; });
            chart += fmt::format("  w{}[\"{}\"]\n", i, word);
            // The arrow is written after the box it points to, and the first box has none before
            // it: "a b" gives w0, then w1, then w0 --> w1.
            if (i > 0) chart += fmt::format("  w{} --> w{}\n", i - 1, i);
            ++i;
        }
        if (i == 0) chart += "  empty[\"(no words)\"]\n";
        pieces.push_back(chart + "```\n");
    } else {
        // No demo action has this name; the run route turns this into a 400.
        return std::nullopt;
    }
    // Each piece becomes its own "t" event, so a client sees the text arrive in parts. The receipt
    // follows as an event line and a data line, which must stay next to each other in this order.
    for (const auto& p : pieces) plan.lines.push_back({data_line(json{{"t", p}}), 0});
    plan.lines.push_back({"event: receipt", 0});
    plan.lines.push_back({data_line(json{{"action_id", action}, {"credits", demo_billed(action, inputs)}}), 0});
    return plan;
}

// Turns a stored script into a plan, from either of two forms: "lines" gives the stream word for
// word, while "tokens", "audio" and "receipt" are wrapped into events here. value() throws when a
// key holds the wrong type, so this relies on set_script() having checked the script against
// segment_script_keys before storing it.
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
                // Both keys may be left out: {"delay_ms": 50} waits 50 ms and then sends an empty
                // line.
                plan.lines.push_back({l.value("line", std::string()), l.value("delay_ms", 0)});
            }
        }
        // Once "lines" is an array it is the whole stream, and tokens, audio and receipt in the
        // same script are not looked at.
        return plan;
    }
    // Waited before each token but not before the audio or the receipt: three tokens with a delay
    // of 20 take about 60 ms in all.
    const int delay = s.value("token_delay_ms", 0);
    if (const auto tokens = s.find("tokens"); tokens != s.end() && tokens->is_array()) {
        // The elements were not checked when the script was stored, so a token may be any JSON
        // value; it is sent as it stands under "t".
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

// Returns the reason a value does not fit its kind, or none when it fits. The text goes back to
// the test as the message of a 400, so it names the key.
std::optional<std::string> kind_problem(const std::string& key, const json& v, Kind kind) {
    switch (kind) {
    case Kind::any: return std::nullopt;
    case Kind::string: if (v.is_string()) return std::nullopt; return key + " must be a string";
    case Kind::boolean: if (v.is_boolean()) return std::nullopt; return key + " must be a boolean";
    case Kind::array: if (v.is_array()) return std::nullopt; return key + " must be an array";
    case Kind::count:
        // The upper bound is INT_MAX because the routes read these values as int. A fraction such
        // as 1.5 is not an integer to the JSON library and is refused. An unsigned value beyond
        // the range of long long turns negative in the conversion, so the test against zero
        // refuses it too.
        if (v.is_number_integer() && v.get<long long>() >= 0 && v.get<long long>() <= INT_MAX) return std::nullopt;
        return key + " must be a whole number of milliseconds";
    case Kind::status:
        if (v.is_number_integer() && v.get<long long>() >= 100 && v.get<long long>() <= 599) return std::nullopt;
        return key + " must be an HTTP status from 100 to 599";
    case Kind::lines:
        if (!v.is_array()) return key + " must be an array";
        // A line is either plain text or an object whose two keys are both optional. The delay
        // goes through the count check again, so it has the same limits as the other waits.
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
    // The cases above all return, so this is reached only by a value that is none of the
    // enumerators; it also gives the function a return on its last path.
    return std::nullopt;
}

// Reports the first problem found, in the order of the table. A body that was not JSON arrives
// here as a discarded value, which is not an object, and is refused by the first test. Missing
// keys are fine, and a key that the table does not list is let through unchecked.
std::optional<std::string> script_problem(const json& s, const std::vector<std::pair<const char*, Kind>>& keys) {
    if (!s.is_object()) return "script must be an object";
    for (const auto& [key, kind] : keys) {
        if (auto it = s.find(key); it != s.end()) {
            if (auto p = kind_problem(key, *it, kind)) return p;
        }
    }
    return std::nullopt;
}

// Must agree with what plan_from_script() reads: a key it reads with value() but that is missing
// here would be stored unchecked, and a wrong type would then throw during the run.
const std::vector<std::pair<const char*, Kind>> segment_script_keys = {
    {"status", Kind::status}, {"body", Kind::string},          {"lines", Kind::lines},
    {"tokens", Kind::array},  {"token_delay_ms", Kind::count}, {"stamp", Kind::boolean},
    {"audio", Kind::any},     {"receipt", Kind::any},          {"end", Kind::string},
    {"hold_ms", Kind::count}, {"after_hold", Kind::string},
};
// Shared by the action list and the quote. "actions" and "balance" may be any JSON value, as the
// routes pass them on as they are; only the quote route reads "balance".
const std::vector<std::pair<const char*, Kind>> listing_script_keys = {
    {"status", Kind::status}, {"body", Kind::string}, {"actions", Kind::any}, {"balance", Kind::any},
    {"delay_ms", Kind::count}, {"hold", Kind::boolean}, {"hold_ms", Kind::count},
};
// No hold and no body here: the feedback route reads just these two.
const std::vector<std::pair<const char*, Kind>> feedback_script_keys = {
    {"status", Kind::status},
    {"delay_ms", Kind::count},
};
// Also the table for the account, wallet, redeem, share and takedown scripts, so a key added here
// is accepted for those as well.
const std::vector<std::pair<const char*, Kind>> usage_script_keys = {
    {"status", Kind::status}, {"body", Kind::string}, {"delay_ms", Kind::count},
    {"hold", Kind::boolean},  {"hold_ms", Kind::count},
};

// Header names are compared without regard to case, so "X-API-Key" matches. Letters are folded by
// hand as ASCII, which keeps the result independent of the process locale.
bool is_credential_header(const std::string& name) {
    auto lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower == "x-api-key" || lower == "authorization";
}

// "Bearer abc" shows as "Bearer <redacted>": whether a token was sent stays visible, not the token.
std::string redacted(const std::string& value) {
    // A value without a space has no scheme to show, so it is hidden whole; that is how a bare
    // x-api-key value comes out.
    const auto space = value.find(' ');
    return space == std::string::npos ? "<redacted>" : value.substr(0, space) + " <redacted>";
}

// Sleeps up to ms, returning early when the service stops.
void nap(int ms, const std::atomic<bool>& stopping, const std::atomic<bool>* released = nullptr) {
    // The steady clock keeps the length of the wait right when the system's time of day is changed
    // meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The flags are polled, not signalled, so a stop or release is noticed within roughly one 2 ms
    // step. With ms at 0 the loop does not run. Callers that pass no `released` flag keep their
    // full delay even when holds are released.
    while (!stopping.load() && (released == nullptr || !released->load()) &&
           std::chrono::steady_clock::now() < until) {
        // The last step is cut to the time left, so a wait does not overshoot by a whole step. The
        // time left may already be negative here, and sleep_for() then returns at once. The type
        // is spelled out because std::min needs both durations to be the same one.
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(
            2ms, until - std::chrono::steady_clock::now()));
    }
}

// A scripted hold: until released, the service stops or ms pass, counted while it waits.
void hold(int ms, const std::atomic<bool>& stopping, const std::atomic<bool>& released, std::atomic<int>& holding) {
    // Counted before the wait starts, so a test can poll the counter until its request is truly
    // held and only then act. If `released` is already set the wait is over at once, though the
    // counter still goes up and down.
    ++holding;
    nap(ms, stopping, &released);
    --holding;
}

// Copies what the log keeps, so the entry outlives the request. The body is cut to
// max_recorded_body bytes while body_size keeps the full length, which is how a reader can tell
// that something was cut.
RecordedRequest recorded(const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, {}, req.body.substr(0, DevService::max_recorded_body), req.body.size()};
    for (const auto& [name, value] : req.headers) {
        // Added by the server itself, not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        r.headers.emplace_back(name, value);
    }
    return r;
}

// Replaces one scripted answer under the service's lock once it passes its key check; a script that
// does not is refused with the reason and the answer already set stays.
std::optional<std::string> replace_script(std::mutex& mutex, json& slot, json script,
                                          const std::vector<std::pair<const char*, Kind>>& keys) {
    // Checked before the lock is taken: this looks only at the caller's own script, so other
    // requests need not wait for it. `slot` is shared and may be written only once the lock is
    // held.
    if (auto problem = script_problem(script, keys)) return problem;
    std::lock_guard lock(mutex);
    slot = std::move(script);
    return std::nullopt;
}

// Returns nothing, which lets a handler finish with `return send_json(...)`. It takes no lock, so
// it may be called with or without mutex_ held.
void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // A recorded body may be cut inside a UTF-8 sequence, or not be UTF-8 at all.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

// Headers become an array of [name, value] pairs rather than an object, so a header sent twice
// shows up twice. Credentials are hidden only here: requests() hands out the values as they came,
// for tests that run in the same process.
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

// Destroying a std::thread that is still joinable ends the program, so the listening thread has to
// be joined before the members go.
DevService::~DevService() { stop(); }

// Has a usable port only after start() has succeeded.
std::string DevService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Port 0 lets the system choose a free port. Returns the port in use, or -1 when binding failed;
// in that case no thread is running.
int DevService::start(int port) {
    server_ = std::make_unique<httplib::Server>();
    // A worker serves one connection until it closes, and a browser keeps several open between
    // requests (each up to the keep-alive time-out) while held requests keep theirs busy: the
    // library's default of one worker per core left a page's next request waiting for one to free.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The library's default adds SO_REUSEPORT: a second service on the same port would bind too and
    // take half of the requests. Only SO_REUSEADDR, so a port in use fails to bind.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Before binding and listening, so the first connection already finds the full set of routes.
    install_routes();
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
    } else {
        // bind_to_port() only says whether it worked; this turns that into the same
        // port-or-minus-one result as the branch above.
        port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ < 0) return -1;
    // listen_after_bind() blocks until the server is stopped, so it gets a thread of its own.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that already runs its accept loop; wait for it so a quick
    // start-stop cannot leave the loop running forever.
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    return port_;
}

// The order matters. The flag comes first, so that handlers inside a nap or a hold return;
// otherwise the join would wait for their scripted time to run out. The server is destroyed last,
// because the thread uses it until it has been joined. A second call, such as the destructor's
// after an explicit stop, finds no server and no thread and does nothing more.
void DevService::stop() {
    stopping_->store(true);
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

// The key is an action id, or an id and a segment such as "table#1". A refused script leaves the
// one already stored in place. replace_script() does not fit here, because scripts_[key] may
// insert an entry and so has to be evaluated under the lock.
std::optional<std::string> DevService::set_script(const std::string& key, json script) {
    if (auto problem = script_problem(script, segment_script_keys)) return problem;
    std::lock_guard lock(mutex_);
    scripts_[key] = std::move(script);
    return std::nullopt;
}

std::optional<std::string> DevService::set_usage_script(json script) {
    return replace_script(mutex_, usage_script_, std::move(script), usage_script_keys);
}

// Returns a copy made under the lock, so the caller can walk through it while requests keep adding
// events.
std::vector<json> DevService::usage_events() const {
    std::lock_guard lock(mutex_);
    return usage_events_;
}

// The flag stays set until reset(), so holds that begin after this call do not wait either. It
// needs no lock and does not wait for the held requests to finish.
void DevService::release_holds() { released_->store(true); }

int DevService::holding() const { return holding_->load(); }

// Replaces an earlier artifact of the same name. With a status outside 200 to 299 the route
// answers that status and a message, and the bytes are not sent.
void DevService::set_artifact(const std::string& name, std::string bytes, int status) {
    std::lock_guard lock(mutex_);
    artifacts_[name] = {status, std::move(bytes)};
}

// Gives the first header whose name matches, ignoring ASCII case, and its value unredacted. The
// sizes are compared first because std::equal is told only where `name` begins and would otherwise
// read past its end.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : headers) {
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [&](char a, char b) { return lower(a) == lower(b); }))
            return v;
    }
    return std::nullopt;
}

// Brings the service back to its unscripted state between tests; a new script or record member
// needs a line here, or it carries over into the next test. The server keeps running, and a
// request that is being held keeps waiting. issued_ is not reset, so its count of minted tokens
// goes on. updates_.reset() runs with mutex_ held, and that mutex cannot be locked twice by one
// thread, so nothing it calls may take it.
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
    feedback_script_ = json::object();
    updates_.reset();
    actions_script_ = json::object();
    quote_script_ = json::object();
    secrets_script_ = json::object();
    account_records_.clear();
    wallets_.clear();
    credits_.clear();
    documents_.clear();
    me_script_ = json::object();
    wallet_script_ = json::object();
    redeem_script_ = json::object();
    share_script_ = json::object();
    takedown_script_ = json::object();
}

std::vector<RecordedRequest> DevService::requests() const {
    std::lock_guard lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void DevService::install_routes() {
    install_account_routes();
    install_feedback_routes();
    install_action_routes();
    install_secret_routes();
    install_identity_routes();
    auto record = [this](const httplib::Request& req) { record_request(req); };
    // The address is passed as a function because the port is not known yet: routes are installed
    // before start() binds.
    updates_.install(*server_, record, [this] { return base_url(); }, *stopping_, options_.test_control);

    server_->Post("/v1/runs/segment", [this, record](const httplib::Request& req,
                                                    httplib::Response& res) {
        // Recorded before any check, so refused requests show up in the log too.
        record(req);
        if (req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "missing or wrong client key"}});
        }
        // With exceptions turned off, text that is not JSON gives a discarded value. That is not
        // an object, so the test below answers it with 400.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("action_id") || !body["action_id"].is_string() ||
            !body.contains("inputs") || !body["inputs"].is_string()) {
            return send_json(res, 400, json{{"message", "bad request body"}});
        }
        const std::string action = body["action_id"].get<std::string>();
        // The segment is used in its JSON form: the number 2 gives "2", while the string "2" keeps
        // its quotation marks and so matches a different key.
        const std::string segment = body.contains("segment") ? body["segment"].dump() : "0";
        std::optional<Plan> plan;
        {
            std::lock_guard lock(mutex_);
            // The script for this very segment goes first, then the one for the whole action. With
            // "table#1" and "table" both set, segment 1 gets the former and segment 0 the latter.
            // The plan is built under the lock because it reads the stored script in place.
            auto it = scripts_.find(action + "#" + segment);
            if (it == scripts_.end()) it = scripts_.find(action);
            if (it != scripts_.end()) plan = plan_from_script(it->second);
        }
        // The demo runs only when nothing is scripted, so a script can give life to an action the
        // demo does not know, or replace one that it does.
        if (!plan) plan = demo_plan(action, body["inputs"].get<std::string>());
        if (!plan) {
            return send_json(res, 400, json{{"message", fmt::format("unknown action: {}", action)}});
        }
        if (plan->status < 200 || plan->status > 299) {
            res.status = plan->status;
            if (plan->end == "cut") {
                // Promises more body than it sends, then drops the connection.
                auto body = std::make_shared<std::string>(plan->error_body);
                // The provider runs after this handler has returned, so it shares ownership of the
                // body. A 20-byte body is announced as 120 bytes; returning false then makes the
                // library give up on the connection.
                res.set_content_provider(body->size() + 100, "application/json",
                                         [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                             if (offset == 0 && !body->empty()) sink.write(body->data(), body->size());
                                             return false;
                                         });
                return;
            }
            res.set_content(plan->error_body, "application/json");
            return;
        }
        res.status = plan->status;
        // The library calls the provider below after this handler has returned, and calls it
        // repeatedly. Whatever it needs, including the position in the lines, therefore lives in
        // shared objects or copied pointers, and it does not use `this`.
        auto shared = std::make_shared<Plan>(std::move(*plan));
        auto next = std::make_shared<std::size_t>(0);
        auto stopping = stopping_;
        auto released = released_;
        auto holding = holding_;
        res.set_chunked_content_provider(
            "text/event-stream",
            [shared, next, stopping, released, holding](std::size_t, httplib::DataSink& sink) {
                // One line per call, so each is written on its own instead of being gathered with
                // the next. The position moves on before the write, and a failed write returns
                // false, which ends the stream.
                if (*next < shared->lines.size()) {
                    const Line& line = shared->lines[(*next)++];
                    nap(line.delay_ms, *stopping);
                    std::string text = line.text;
                    if (shared->stamp) {
                        // Read after the delay, so the stamp tells when the line was sent and not
                        // when its wait began.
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
                    hold(shared->hold_ms, *stopping, *released, *holding);
                    // Asks whether a release happened, not why the hold ended: running out of time
                    // or a stopping service leads to a stream without the done event.
                    if (released->load() && shared->after_hold == "done") {
                        sink.write(done.data(), done.size());
                    }
                }
                // Sends the closing chunk, so the client sees a complete body even where the done
                // event is missing. Only "cut" leaves this out.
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
            // The bytes are copied out under the lock, so the answer is built without it and a
            // later set_artifact() cannot change it halfway.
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
            // Copied so that the waits below run without the lock; holding it would block every
            // other route that logs a request.
            script = usage_script_;
        }
        // Both waits come before the key check, so here even a request that will get a 401 is held
        // and delayed first.
        if (script.value("hold", false)) {
            hold(script.value("hold_ms", 10'000), *stopping_, *released_, *holding_);
        }
        nap(script.value("delay_ms", 0), *stopping_);
        if (req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "missing or wrong client key"}});
        }
        const int status = script.value("status", 200);
        // A scripted failure answers before the body is looked at, so none of its events are kept.
        if (status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return;
        }
        const json body = json::parse(req.body, nullptr, false);
        // Events are gathered here first and stored only when the whole batch has passed: if the
        // second of three is malformed, the answer is 400 and usage_events() gains nothing.
        std::vector<json> events;
        bool ok = body.is_object() && body.contains("events") && body["events"].is_array();
        if (ok) {
            for (const auto& e : body["events"]) {
                if (!e.is_object() || !e.contains("payload_json") || !e["payload_json"].is_string()) {
                    ok = false;
                    break;
                }
                // payload_json is JSON inside a JSON string, so it is parsed a second time; what
                // is kept is the object, not its text.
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
        // A 204 answer must not have a body, so the count is left out. The events have been stored
        // all the same.
        if (status == 204) {
            res.status = 204;
            return;
        }
        send_json(res, status, json{{"accepted", accepted}});
    });

    // Without this option the server has no such routes at all, so a plain development run cannot
    // be scripted over HTTP.
    if (options_.test_control) {
        install_control_routes();
        install_action_control_routes();
        install_identity_control_routes();
    }
}

// These routes go through the same public setters that a test in the same process calls, so both
// ways get the same checks. For a script of a single segment, the # in the key has to be written
// %23 in the URL, since a bare # begins the fragment, which clients do not send.
void DevService::install_control_routes() {
    // Test control: scripts, artifacts, usage, the request log, a reset. Not recorded in the log.
    post_control_script(*server_, R"(/_test/script/(.+))", [this](const httplib::Request& req, json script) {
        return set_script(req.matches[1], std::move(script));
    });
    post_control(*server_, R"(/_test/artifact/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        int status = 200;
        if (req.has_param("status")) {
            const std::string text = req.get_param_value("status");
            // atoi() gives 0 for text that does not start with a number, and the range check below
            // refuses that.
            const int parsed = std::atoi(text.c_str());
            if (parsed < 100 || parsed > 599) return send_json(res, 400, json{{"message", "bad status"}});
            status = parsed;
        }
        set_artifact(req.matches[1], std::move(body), status);
        send_json(res, 200, json::object());
    });
    post_control_script(*server_, "/_test/usage-script", [this](const httplib::Request&, json script) {
        return set_usage_script(std::move(script));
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
    server_->Get("/_test/holding", [this](const httplib::Request&, httplib::Response& res) {
        // Meant to be polled: once this shows the expected number, the requests are inside their
        // hold and can be released.
        send_json(res, 200, json{{"holding", holding()}});
    });
    post_control(*server_, "/_test/release", [this](const httplib::Request&, std::string, httplib::Response& res) {
        release_holds();
        send_json(res, 200, json::object());
    });
    post_control(*server_, "/_test/reset", [this](const httplib::Request&, std::string, httplib::Response& res) {
        reset();
        send_json(res, 200, json::object());
    });
}

// The account exists from here on but has no settings document, which GET /v1/settings answers
// with an empty object. An account that is already known keeps its document.
void DevService::add_account(const std::string& token) {
    std::lock_guard lock(mutex_);
    accounts_.try_emplace(token);
}

// Creates the account when it is missing, so the token counts as signed in afterwards. An earlier
// document is replaced as a whole.
void DevService::set_account_settings(const std::string& token, json document) {
    std::lock_guard lock(mutex_);
    accounts_[token] = std::move(document);
}

// None stands for two cases: the token is unknown, or its account has no document yet.
std::optional<json> DevService::account_settings(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto it = accounts_.find(token);
    if (it == accounts_.end()) return std::nullopt;
    return it->second;
}

// The script must be an object, because the route reads it with value(), which throws on other
// kinds. The control route tests for that before it calls this.
void DevService::set_settings_script(json script) {
    std::lock_guard lock(mutex_);
    settings_script_ = std::move(script);
}

void DevService::set_auth_script(json script) {
    std::lock_guard lock(mutex_);
    auth_script_ = std::move(script);
}

void DevService::install_account_routes() {
    auto record = [this](const httplib::Request& req) { record_request(req); };

    // The sign-in start page: the provider's own pages are skipped, the browser goes straight back.
    server_->Get(R"(/auth/([^/]+)/start)", [this, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        const std::string provider = req.matches[1];
        if (provider != "google" && provider != "github") {
            return send_json(res, 404, json{{"message", "unknown provider"}});
        }
        const std::string port = req.get_param_value("port");
        // Digits and range are both needed: "80a" would convert to 80 but fails the digit test,
        // while "70000" passes that and fails the range.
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
            // Without a scripted token one is minted from the provider, a counter and the clock.
            // The counter is raised under the lock, so two sign-ins at the same moment get
            // different tokens.
            token = script.contains("token") && script["token"].is_string()
                        ? script["token"].get<std::string>()
                        : fmt::format("dev-{}-{}", ++issued_, std::chrono::steady_clock::now().time_since_epoch().count());
            // The account is the token as the client reads it back from the callback's query: its
            // percent escapes decoded, "+" kept.
            accounts_.try_emplace(httplib::detail::decode_url(token, false));
        }
        nap(script.value("delay_ms", 0), *stopping_);
        // With "redirect" false the browser stays on a plain page and the client gets no callback.
        // The account has been added by then all the same.
        if (!script.value("redirect", true)) {
            res.status = 200;
            res.set_content("<!doctype html><p>Sign in with " + provider + "</p>", "text/html; charset=utf-8");
            return;
        }
        // For the {STATE} placeholder: a script can send the state back in capitals, which lets a
        // test see how the client treats a state that differs only in case.
        std::string upper = state;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string target = script.value("target", std::string("/cb?token={token}&state={state}"));
        // Replaces each occurrence of one placeholder. With the token "abc" and the state "x1",
        // the default target becomes "/cb?token=abc&state=x1". Values go in without any escaping,
        // so a scripted token has to be written the way it should appear in the query.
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
        // A script that names a method applies to that method alone; for the other one it is
        // treated as empty, waits included. So a test can fail the PUT and leave the GET working.
        if (script.contains("method") && script["method"] != req.method) script = json::object();
        if (script.value("hold", false)) hold(script.value("hold_ms", 10'000), *stopping_, *released_, *holding_);
        nap(script.value("delay_ms", 0), *stopping_);
        const std::string auth = req.get_header_value("Authorization");
        const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
        // Taken after the waits and kept to the end, because `account` points into accounts_. The
        // token is looked up only now, so an account revoked while its request was held gets a
        // 401.
        std::lock_guard lock(mutex_);
        auto account = accounts_.find(token);
        if (token.empty() || account == accounts_.end()) {
            return send_json(res, 401, json{{"message", "unknown session token"}});
        }
        const int status = script.value("status", 200);
        // A scripted body is sent even with a success status, and a PUT answered this way does not
        // change the stored document.
        if (script.contains("body") || status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return;
        }
        if (req.method == "PUT") {
            json document = json::parse(req.body, nullptr, false);
            if (!document.is_object()) return send_json(res, 400, json{{"message", "settings must be an object"}});
            // The new document replaces the old one whole; nothing is merged.
            account->second = std::move(document);
            return send_json(res, status, json::object());
        }
        send_json(res, status, account->second.value_or(json::object()));
    };
    server_->Get("/v1/settings", settings);
    server_->Put("/v1/settings", settings);

    // Test control of the above, only when asked for. Not recorded in the log.
    if (!options_.test_control) return;
    // The script checks here name std::optional<std::string> in both returns, because a lambda
    // without a declared return type needs them to be the same type.
    post_control_script(*server_, "/_test/settings-script", [this](const httplib::Request&, json script) {
        if (!script.is_object()) return std::optional<std::string>{"script must be an object"};
        set_settings_script(std::move(script));
        return std::optional<std::string>{};
    });
    post_control_script(*server_, "/_test/auth-script", [this](const httplib::Request&, json script) {
        if (!script.is_object()) return std::optional<std::string>{"script must be an object"};
        set_auth_script(std::move(script));
        return std::optional<std::string>{};
    });
    post_control_script(*server_, R"(/_test/account-settings/(.+))", [this](const httplib::Request& req, json document) {
        // Any JSON value is taken here, unlike in the PUT above, so a test can store a document
        // the application itself could not have saved.
        if (document.is_discarded()) return std::optional<std::string>{"document must be JSON"};
        set_account_settings(req.matches[1], std::move(document));
        return std::optional<std::string>{};
    });
    server_->Get(R"(/_test/account-settings/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto document = account_settings(req.matches[1]);
        if (!document) return send_json(res, 404, json{{"message", "no such account document"}});
        send_json(res, 200, *document);
    });
}

std::optional<std::string> DevService::set_actions_script(json script) {
    return replace_script(mutex_, actions_script_, std::move(script), listing_script_keys);
}

std::optional<std::string> DevService::set_quote_script(json script) {
    return replace_script(mutex_, quote_script_, std::move(script), listing_script_keys);
}

// A bearer token decides alone: when it is unknown, a correct client key in the same request does
// not help. An empty configured key matches nothing, otherwise a request without the header would
// pass. This takes mutex_ itself, so a caller must not hold it.
bool DevService::identified(const std::string& api_key_header, const std::string& authorization) const {
    if (authorization.starts_with("Bearer ")) {
        const std::string token = authorization.substr(7);
        std::lock_guard lock(mutex_);
        return !token.empty() && accounts_.contains(token);
    }
    return !api_key_.empty() && api_key_header == api_key_;
}

namespace {

json demo_actions() {
    auto action = [](const char* id, const char* name, const char* icon, json extra) {
        json a = {{"id", id},
                  {"name", name},
                  {"icon", icon},
                  {"status", "active"},
                  {"plan", json::array({json{{"venue", "server"}}})},
                  {"def_hash", fmt::format("dev-{}-1", id)},
                  {"author", "korvana"},
                  {"pack_name", "Dev tools"},
                  {"config_schema", json::array()},
                  {"hooks", json::array()},
                  {"sort_order", nullptr},
                  {"auto_order", false}};
        // Keys in `extra` are added to the common ones or replace them, so an action states only
        // what sets it apart.
        a.update(extra);
        return a;
    };
    return json::array({
        action("uppercase", "Uppercase", "⇧", json::object()),
        action("word_count", "Count words", "#", json{{"primary_action", "copy"}}),
        action("table", "Words as a table", "▦", json{{"render", "markdown"}, {"result_width", "wide"}}),
        action("diagram", "Words as a diagram", "⇢", json{{"render", "markdown"}, {"result_width", "wide"}}),
    });
}

}  // namespace

void DevService::install_action_routes() {
    // The pages call these from the korvana://app origin: the browser engine asks first (OPTIONS)
    // and reads an answer only when it allows any origin.
    server_->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Runs when an answer is about to be sent, after the route has filled it in, so a page can
        // read errors such as a 401 as well.
        if (req.path.starts_with("/v1/")) res.set_header("Access-Control-Allow-Origin", "*");
    });
    server_->Options(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers",
                       "authorization, content-type, x-api-key, x-device-id, x-korvana-local, x-korvana-agents");
        // A browser may reuse this answer for 600 seconds, so the log need not show an OPTIONS
        // request before every call.
        res.set_header("Access-Control-Max-Age", "600");
    });

    // The script of one of the two routes, after its wait; answers the status and body itself and
    // returns none when the script says so.
    auto scripted = [this](const json& script, httplib::Response& res) -> std::optional<json> {
        // Called after the identity check in both routes, so a request with a wrong key is refused
        // at once and does not count as held.
        if (script.value("hold", false)) hold(script.value("hold_ms", 10'000), *stopping_, *released_, *holding_);
        nap(script.value("delay_ms", 0), *stopping_);
        const int status = script.value("status", 200);
        if (script.contains("body") || status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return std::nullopt;
        }
        return script;
    };
    auto record = [this](const httplib::Request& req) { record_request(req); };

    server_->Get("/v1/actions", [this, scripted, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json script;
        {
            std::lock_guard lock(mutex_);
            script = actions_script_;
        }
        if (!identified(req.get_header_value("x-api-key"), req.get_header_value("Authorization")))
            return send_json(res, 401, json{{"message", "missing or wrong client key or session token"}});
        const auto plan = scripted(script, res);
        if (!plan) return;
        send_json(res, plan->value("status", 200), json{{"actions", plan->value("actions", demo_actions())}});
    });

    server_->Post("/v1/credits/quote", [this, scripted, record](const httplib::Request& req, httplib::Response& res) {
        record(req);
        json script;
        {
            std::lock_guard lock(mutex_);
            script = quote_script_;
        }
        // A caller with only the client key must also send a device id, because the balance in the
        // answer belongs to one identity.
        const std::string auth = req.get_header_value("Authorization");
        if (!identified(req.get_header_value("x-api-key"), auth) ||
            (!auth.starts_with("Bearer ") && req.get_header_value("x-device-id").empty()))
            return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        const json body = json::parse(req.body, nullptr, false);
        // The parser stores a whole number without a sign as unsigned, so 12 passes while -1, 12.5
        // and "12" are refused.
        if (!body.is_object() || !body.contains("chars") || !body["chars"].is_number_unsigned())
            return send_json(res, 400, json{{"message", "chars must be a whole number"}});
        const auto plan = scripted(script, res);
        if (!plan) return;
        json answer = {{"actions", plan->value("actions", demo_quotes(body["chars"].get<std::uint64_t>()))}};
        // Three cases: no "balance" in the script gives the caller's own balance, null leaves the
        // key out of the answer, and any other value is sent as it is. identity_of() has let go of
        // the lock before credit_balance() takes it. If the account was revoked during the wait,
        // the empty name leads to the starting balance.
        if (const auto balance = plan->find("balance"); balance == plan->end()) {
            answer["balance"] = credit_balance(identity_of(req).value_or(""));
        } else if (!balance->is_null()) {
            answer["balance"] = *balance;
        }
        send_json(res, plan->value("status", 200), answer);
    });
}

void DevService::install_action_control_routes() {
    // One route per pair of path and setter, so the setters must share one signature. `set` is
    // captured by value, because the handler runs long after this loop has ended.
    for (const auto& [path, set] : {std::pair{"/_test/actions-script", &DevService::set_actions_script},
                                    std::pair{"/_test/quote-script", &DevService::set_quote_script},
                                    std::pair{"/_test/secrets-script", &DevService::set_secrets_script}})
        post_control_script(*server_, path, [this, set](const httplib::Request&, json script) {
            return (this->*set)(std::move(script));
        });
}

namespace {
// The secrets route has no hold, so the hold keys of the other tables are absent.
const std::vector<std::pair<const char*, Kind>> secrets_script_keys = {
    {"status", Kind::status}, {"body", Kind::string}, {"delay_ms", Kind::count},
};
}  // namespace

std::optional<std::string> DevService::set_secrets_script(json script) {
    return replace_script(mutex_, secrets_script_, std::move(script), secrets_script_keys);
}

void DevService::install_secret_routes() {
    // The account's write-only store: nothing is kept but the request log's copy of the body.
    server_->Post("/v1/secrets", [this](const httplib::Request& req, httplib::Response& res) {
        json script;
        {
            // The entry is built before the lock, then stored under the same lock that copies the
            // script, so the script used is the one in force when the request was logged.
            auto r = recorded(req);
            std::lock_guard lock(mutex_);
            if (requests_.size() >= max_recorded_requests) requests_.pop_front();
            requests_.push_back(std::move(r));
            script = secrets_script_;
        }
        const std::string auth = req.get_header_value("Authorization");
        if (!identified(req.get_header_value("x-api-key"), auth) ||
            (!auth.starts_with("Bearer ") && req.get_header_value("x-device-id").empty()))
            return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        const json body = json::parse(req.body, nullptr, false);
        // Tells whether a key is there and holds a string. An empty string passes.
        const auto text = [&](const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); };
        if (!text("host") || !text("name") || !text("value"))
            return send_json(res, 400, json{{"message", "host, name and value must be texts"}});
        // Waits only after the checks, so a refused request is answered without the scripted
        // delay.
        nap(script.value("delay_ms", 0), *stopping_);
        const int status = script.value("status", 200);
        if (script.contains("body") || status < 200 || status > 299) {
            res.status = status;
            res.set_content(script.value("body", std::string()), "application/json");
            return;
        }
        send_json(res, status, json{{"stored", true}});
    });
}

void DevService::record_request(const httplib::Request& req) {
    // Copied before the lock, so a large body does not keep the other workers waiting.
    auto r = recorded(req);
    std::lock_guard lock(mutex_);
    // A long developer run must not keep every body it was ever sent.
    if (requests_.size() >= max_recorded_requests) requests_.pop_front();
    requests_.push_back(std::move(r));
}

// Names the caller "account:" plus the token, or "device:" plus the device id; the prefix keeps
// the two from ever colliding. These names are the keys of wallets_ and credits_ and the owner of
// a shared document. A bearer header settles the matter even when its token is unknown. Takes
// mutex_, so a caller must not hold it.
std::optional<std::string> DevService::identity_of(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    if (auth.starts_with("Bearer ")) {
        const std::string token = auth.substr(7);
        std::lock_guard lock(mutex_);
        if (token.empty() || !accounts_.contains(token)) return std::nullopt;
        return "account:" + token;
    }
    const std::string device = req.get_header_value("x-device-id");
    if (api_key_.empty() || req.get_header_value("x-api-key") != api_key_ || device.empty()) return std::nullopt;
    return "device:" + device;
}

// Adds the account too, so the token is signed in afterwards; a settings document it already has
// stays.
void DevService::set_account_record(const std::string& token, json record) {
    std::lock_guard lock(mutex_);
    accounts_.try_emplace(token);
    account_records_[token] = std::move(record);
}

// The settings document goes along with the account. Its wallet, credits and shared documents
// stay, as they are kept under the identity name.
void DevService::revoke_account(const std::string& token) {
    std::lock_guard lock(mutex_);
    accounts_.erase(token);
    account_records_.erase(token);
}

// The identity has the form identity_of() returns, or is "*" for everyone without a wallet of
// their own. A null record means the identity has no wallet, which the routes answer with 404.
void DevService::set_wallet(const std::string& identity, json record) {
    std::lock_guard lock(mutex_);
    wallets_[identity] = std::move(record);
}

void DevService::set_credit_balance(const std::string& identity, long long credits) {
    std::lock_guard lock(mutex_);
    credits_[identity] = credits;
}

long long DevService::credit_balance(const std::string& identity) const {
    std::lock_guard lock(mutex_);
    auto it = credits_.find(identity);
    // An identity that was never given a balance starts with 250. The redeem route starts from the
    // same number, and the two must stay equal, or a first redemption would not add up with the
    // balance quoted before it.
    return it == credits_.end() ? 250 : it->second;
}

std::vector<DevService::SharedDocument> DevService::shared_documents() const {
    std::lock_guard lock(mutex_);
    return documents_;
}

std::optional<std::string> DevService::set_me_script(json script) {
    return replace_script(mutex_, me_script_, std::move(script), usage_script_keys);
}

std::optional<std::string> DevService::set_wallet_script(json script) {
    return replace_script(mutex_, wallet_script_, std::move(script), usage_script_keys);
}

std::optional<std::string> DevService::set_redeem_script(json script) {
    return replace_script(mutex_, redeem_script_, std::move(script), usage_script_keys);
}

std::optional<std::string> DevService::set_share_script(json script) {
    return replace_script(mutex_, share_script_, std::move(script), usage_script_keys);
}

std::optional<std::string> DevService::set_takedown_script(json script) {
    return replace_script(mutex_, takedown_script_, std::move(script), usage_script_keys);
}

namespace {

// An amount of USDC in millionths (the token's own precision): a whole number or a decimal with at
// most six places, as a JSON string or number. None for anything else.
std::optional<long long> usdc_micros(const json& amount) {
    // A JSON number is read through its printed form, so 1.5 is treated like "1.5". One that
    // prints with an exponent or a minus sign fails the digit test below.
    std::string text = amount.is_number() ? amount.dump() : amount.is_string() ? amount.get<std::string>() : "";
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const auto dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    auto digits = [](const std::string& t) { return std::all_of(t.begin(), t.end(), ::isdigit); };
    // Digits are required on both sides of a dot, so ".5" and "5." are refused. Twelve whole
    // digits keep the product below 10 to the 18th, which fits a long long.
    if (whole.empty() || whole.size() > 12 || !digits(whole) || fraction.size() > 6 || !digits(fraction) ||
        (dot != std::string::npos && fraction.empty()))
        return std::nullopt;
    long long micros = std::stoll(whole) * 1'000'000;
    // Zeros fill the fraction up to six places before it is read: "12.5" gives 12000000 plus
    // 500000, and "0.05" gives 50000.
    if (!fraction.empty()) micros += std::stoll(fraction + std::string(6 - fraction.size(), '0'));
    return micros;
}

// The reverse of usdc_micros() for amounts of zero or more. 1500000 is first "1.500000" and then
// "1.5"; 10000000 becomes "10", because the dot stops the trimming before it reaches the zeros of
// the whole part.
std::string usdc_text(long long micros) {
    std::string text = fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000);
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text;
}

// Thirty-two lower-case hexadecimal characters from the system's random source.
std::string document_id() {
    std::random_device random;
    std::string id;
    // Four draws of 32 bits, each padded to eight digits, so the length is always the 32 that the
    // patterns of the /s/ and delete routes ask for.
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
    return id;
}

std::string in_ninety_days() {
    // Rounded down to whole seconds, so no fraction can appear before the Z.
    const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::days(90);
    return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", at);
}

}  // namespace

// The caller must hold mutex_: this reads wallets_ without taking it, and taking it here would
// block the routes that already have it. The identity's own wallet goes first, then the one for
// "*", then a made-up empty one that is not stored. The result may be null.
json DevService::wallet_of(const std::string& identity) const {
    if (auto own = wallets_.find(identity); own != wallets_.end()) return own->second;
    if (auto every = wallets_.find("*"); every != wallets_.end()) return every->second;
    // A stable address per identity, shaped like the chain's: "0x" and forty hexadecimal digits.
    gchar* digest = g_compute_checksum_for_string(G_CHECKSUM_SHA256, identity.c_str(), -1);
    // The checksum text has 64 digits, of which the first 40 are used. The same identity gets the
    // same address on every run.
    const std::string address = "0x" + std::string(digest).substr(0, 40);
    g_free(digest);
    return json{{"address", address}, {"usdc_balance", "0"}, {"redeemable", "0"}};
}

void DevService::install_identity_routes() {
    // A script's wait, then its status and body when it has its say; true when it answered.
    auto scripted = [this](json DevService::*script, httplib::Response& res) {
        // The script is named by a pointer to member, so that it can be read here under the lock;
        // a reference to its value would be used outside it. This takes mutex_, so the routes
        // below lock only after calling it.
        json plan;
        {
            std::lock_guard lock(mutex_);
            plan = this->*script;
        }
        if (plan.value("hold", false)) hold(plan.value("hold_ms", 10'000), *stopping_, *released_, *holding_);
        nap(plan.value("delay_ms", 0), *stopping_);
        const int status = plan.value("status", 200);
        // A success status without a body counts as having no say: the route goes on and answers
        // with its own status.
        if (!plan.contains("body") && status >= 200 && status <= 299) return false;
        res.status = status;
        res.set_content(plan.value("body", std::string()), "application/json");
        return true;
    };

    server_->Get("/v1/me", [this, scripted](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const std::string auth = req.get_header_value("Authorization");
        const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
        {
            // In a block of its own, because scripted() below takes the same lock and waits
            // without it.
            std::lock_guard lock(mutex_);
            if (token.empty() || !accounts_.contains(token))
                return send_json(res, 401, json{{"message", "unknown or expired session token"}});
        }
        if (scripted(&DevService::me_script_, res)) return;
        std::lock_guard lock(mutex_);
        auto record = account_records_.find(token);
        send_json(res, 200,
                  record != account_records_.end()
                      ? record->second
                      : json{{"name", "Dev User"}, {"email", "dev@localhost"}, {"provider", "github"}, {"is_tester", false}});
    });

    server_->Get("/v1/wallet", [this, scripted](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const auto identity = identity_of(req);
        if (!identity) return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        if (scripted(&DevService::wallet_script_, res)) return;
        std::lock_guard lock(mutex_);
        const json wallet = wallet_of(*identity);
        if (wallet.is_null()) return send_json(res, 404, json{{"message", "no wallet for this identity"}});
        send_json(res, 200, wallet);
    });

    server_->Post("/v1/wallet/redeem", [this, scripted](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const auto identity = identity_of(req);
        if (!identity) return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        // Checked before the script, so a malformed body gets its 400 whatever is scripted.
        if (!json::parse(req.body, nullptr, false).is_object())
            return send_json(res, 400, json{{"message", "the body must be a JSON object"}});
        if (scripted(&DevService::redeem_script_, res)) return;
        // Held from reading the wallet to storing it, so two redemptions at the same moment cannot
        // both turn the same amount into credits.
        std::lock_guard lock(mutex_);
        json wallet = wallet_of(*identity);
        if (wallet.is_null()) return send_json(res, 404, json{{"message", "no wallet for this identity"}});
        const auto redeemable = usdc_micros(wallet.value("redeemable", json("0")));
        const auto seen = usdc_micros(wallet.value("usdc_balance", json("0")));
        if (!redeemable || !seen) return send_json(res, 409, json{{"message", "the wallet's amounts are not decimals"}});
        // Whole credits only; a fraction of a credit stays redeemable.
        const long long credited = *redeemable * credits_per_usdc / 1'000'000;
        const long long used = credited * 1'000'000 / credits_per_usdc;
        auto balance = credits_.try_emplace(*identity, 250).first;
        balance->second += credited;
        wallet["redeemable"] = usdc_text(*redeemable - used);
        // A test may set a balance smaller than the redeemable amount, so the result is kept from
        // going below zero, which usdc_text() does not handle.
        wallet["usdc_balance"] = usdc_text(std::max(0LL, *seen - used));
        // Stored under the identity itself, so someone who was using the "*" wallet has a changed
        // copy from now on and the others still see the original.
        wallets_[*identity] = wallet;
        send_json(res, 200, json{{"balance", balance->second}, {"credited", credited}});
    });

    server_->Post("/v1/artifacts", [this, scripted](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const auto identity = identity_of(req);
        if (!identity) return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        if (scripted(&DevService::share_script_, res)) return;
        // Keeps the body in full, unlike the request log, which cuts it. Without a filename
        // parameter the document is called "note.md".
        SharedDocument document{document_id(), req.has_param("filename") ? req.get_param_value("filename") : "note.md",
                                req.body, *identity, in_ninety_days(), false};
        // Built before the document is moved into the list, as its id and expiry are read here.
        const json answer = {{"id", document.id}, {"url", base_url() + "/s/" + document.id},
                             {"expires_at", document.expires_at}};
        {
            std::lock_guard lock(mutex_);
            documents_.push_back(std::move(document));
        }
        send_json(res, 200, answer);
    });

    // Only the owner may delete; to anybody else a document is as absent as an unknown one.
    server_->Delete(R"(/v1/artifacts/([0-9a-f]{32}))", [this, scripted](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        const auto identity = identity_of(req);
        if (!identity) return send_json(res, 401, json{{"message", "missing or wrong client key, device id or session token"}});
        if (scripted(&DevService::takedown_script_, res)) return;
        std::lock_guard lock(mutex_);
        for (auto& d : documents_) {
            // A document that was already deleted no longer matches, so deleting it a second time
            // gives the 404 below.
            if (d.id == req.matches[1] && d.owner == *identity && !d.revoked) {
                // Marked instead of removed, so /_test/shares can still show it while the public
                // link answers 404.
                d.revoked = true;
                res.status = 204;
                return;
            }
        }
        send_json(res, 404, json{{"message", "no such document"}});
    });

    // The public link: no identity, as anyone the link was given to reads it.
    server_->Get(R"(/s/([0-9a-f]{32}))", [this](const httplib::Request& req, httplib::Response& res) {
        record_request(req);
        std::lock_guard lock(mutex_);
        for (const auto& d : documents_) {
            if (d.id == req.matches[1] && !d.revoked) {
                res.status = 200;
                // Tells the browser to keep to text/plain, so a shared text that looks like HTML
                // is shown and not run as a page.
                res.set_header("X-Content-Type-Options", "nosniff");
                res.set_content(d.text, "text/plain; charset=utf-8");
                return;
            }
        }
        res.status = 404;
        res.set_content("This link was deleted or never existed.\n", "text/plain; charset=utf-8");
    });
}

void DevService::install_identity_control_routes() {
    // The same table of paths and setters as for the action scripts; each setter checks its script
    // and gives the reason when it refuses.
    for (const auto& [path, set] : {std::pair{"/_test/me-script", &DevService::set_me_script},
                                    std::pair{"/_test/wallet-script", &DevService::set_wallet_script},
                                    std::pair{"/_test/redeem-script", &DevService::set_redeem_script},
                                    std::pair{"/_test/share-script", &DevService::set_share_script},
                                    std::pair{"/_test/takedown-script", &DevService::set_takedown_script}})
        post_control_script(*server_, path, [this, set](const httplib::Request&, json script) {
            return (this->*set)(std::move(script));
        });
    post_control(*server_, R"(/_test/account-record/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        json record = json::parse(body, nullptr, false);
        if (record.is_discarded()) return send_json(res, 400, json{{"message", "the record must be JSON"}});
        set_account_record(req.matches[1], std::move(record));
        send_json(res, 200, json::object());
    });
    post_control(*server_, R"(/_test/revoke/(.+))", [this](const httplib::Request& req, std::string, httplib::Response& res) {
        revoke_account(req.matches[1]);
        send_json(res, 200, json::object());
    });
    post_control(*server_, R"(/_test/wallet/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        json record = json::parse(body, nullptr, false);
        // Null is let through on purpose of the wallet routes, which take it as "no wallet". Text
        // that is not JSON is neither an object nor null, so it is refused.
        if (!record.is_object() && !record.is_null())
            return send_json(res, 400, json{{"message", "the wallet must be an object or null"}});
        set_wallet(req.matches[1], std::move(record));
        send_json(res, 200, json::object());
    });
    post_control(*server_, R"(/_test/credits/(.+))", [this](const httplib::Request& req, std::string body, httplib::Response& res) {
        const json credits = json::parse(body, nullptr, false);
        // A number with a decimal point is refused, even 5.0; a negative whole number is accepted.
        if (!credits.is_number_integer()) return send_json(res, 400, json{{"message", "credits must be a whole number"}});
        set_credit_balance(req.matches[1], credits.get<long long>());
        send_json(res, 200, json::object());
    });
    // Lists deleted documents as well, with "revoked" set, and gives the owner in the form
    // identity_of() returns.
    server_->Get("/_test/shares", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const auto& d : shared_documents())
            out.push_back({{"id", d.id}, {"filename", d.filename}, {"text", d.text}, {"owner", d.owner},
                           {"expires_at", d.expires_at}, {"revoked", d.revoked}});
        send_json(res, 200, out);
    });
}

std::optional<std::string> DevService::set_feedback_script(json script) {
    return replace_script(mutex_, feedback_script_, std::move(script), feedback_script_keys);
}

void DevService::install_feedback_routes() {
    // User feedback and the automatic fault reports. The request log is what tests read back.
    server_->Post("/v1/feedback", [this](const httplib::Request& req, httplib::Response& res) {
        json script;
        {
            // Logged under the same lock that copies the script, and before the wait, so a test
            // can see the report while its answer is still delayed.
            auto r = recorded(req);
            std::lock_guard lock(mutex_);
            if (requests_.size() >= max_recorded_requests) requests_.pop_front();
            requests_.push_back(std::move(r));
            script = feedback_script_;
        }
        nap(script.value("delay_ms", 0), *stopping_);
        // The key is optional here: a report without one is accepted, but one that is sent has to
        // be right.
        if (req.has_header("x-api-key") && req.get_header_value("x-api-key") != api_key_) {
            return send_json(res, 401, json{{"message", "wrong client key"}});
        }
        if (!json::parse(req.body, nullptr, false).is_object()) {
            return send_json(res, 400, json{{"message", "feedback must be a JSON object"}});
        }
        // Success without a body is the default. Any other scripted status is sent with a small
        // object that repeats it.
        const int status = script.value("status", 204);
        if (status == 204) {
            res.status = 204;
            return;
        }
        send_json(res, status, json{{"status", status}});
    });

    if (!options_.test_control) return;
    post_control_script(*server_, "/_test/feedback-script", [this](const httplib::Request&, json script) {
        return set_feedback_script(std::move(script));
    });
}

}  // namespace korvana::devservice
