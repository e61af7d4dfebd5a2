#include "runtime/receipts_upload.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "net/http.h"
#include "runtime/receipts_store.h"

namespace korvana {
namespace {

using nlohmann::json;

// Set while an upload is taken or in flight. Two overlapping uploads would send the same items twice
// and each would then remove items on the other's behalf.
std::atomic<bool>& upload_in_flight() {
    static std::atomic<bool> flag{false};
    return flag;
}

struct InFlight {
    ~InFlight() { upload_in_flight().store(false); }
};

void log(const UploadEnv& env, std::string_view message) {
    if (env.write_log) env.write_log(message);
}

}  // namespace

json wrap_upload_events(const std::vector<json>& items) {
    json events = json::array();
    for (const auto& item : items) events.push_back(json{{"payload_json", receipts_json_text(item)}});
    return events;
}

UploadRequest build_upload_request(const UploadEnv& env, const std::vector<json>& items) {
    UploadRequest request;
    request.url = fmt::format("{}/v1/usage/events", env.backend_url);
    request.headers.emplace_back("x-api-key", env.api_key);
    request.headers.emplace_back("x-device-id", env.device_id);
    request.headers.emplace_back("content-type", "application/json");
    const auto token = env.read_session_token ? env.read_session_token() : std::nullopt;
    if (token && !token->empty()) request.headers.emplace_back("authorization", "Bearer " + *token);
    request.body = receipts_json_text(json{{"events", wrap_upload_events(items)}});
    return request;
}

std::optional<std::uint64_t> flush_receipts_blocking(const std::vector<json>& items, const UploadEnv& env) {
    const UploadRequest built = build_upload_request(env, items);
    net::Request request;
    request.method = "POST";
    request.url = built.url;
    for (const auto& [name, value] : built.headers) request.headers.push_back({name, value});
    request.body = built.body;
    request.timeout = env.timeout;

    // The answer's body means nothing to us: stop at the status line rather than read it.
    long status = 0;
    net::ResponseHandler handler;
    handler.on_status = [&status](long code) {
        status = code;
        return net::Flow::stop;
    };
    const auto outcome = net::perform(request, handler);
    if (!outcome || status == 0) return std::nullopt;  // no connection, TLS, time-out: try next open

    if (status < 200 || status > 299) {
        log(env, fmt::format("receipts: flush refused ({}) — kept for next open", status));
        return std::nullopt;
    }
    // The answer counts what really left the list: items the service took but that are still
    // pending (the file could not be re-read or saved) go out again next open, so they are not
    // counted as flushed.
    const auto removal = remove_sent_pending_at(env.receipts_path, items, [&](const PendingRemoval& r) {
        if (r) log(env, fmt::format("receipts: flushed {} measured wisps", *r));
        else log(env, fmt::format("receipts: flush accepted but {} — {} measured wisps kept for next open",
                                  r.error(), items.size()));
    }, [&](std::string_view message) { log(env, message); });
    return removal.value_or(0);
}

void start_receipts_flush(UploadEnv env, platform::TaskRuntime& tasks,
                          std::function<void(std::expected<std::uint64_t, std::string>)> answer) {
    if (upload_in_flight().exchange(true)) {
        answer(0);
        return;
    }
    auto in_flight = std::make_shared<InFlight>();
    std::vector<json> items = pending_receipts_at(env.receipts_path);
    if (items.empty()) {
        answer(0);
        return;
    }
    // The task holds the in-flight mark until it ends, or until the pool drops it unrun; it owns the
    // answer, so a failing upload task rejects with the runtime's description and a dropped one too.
    tasks.spawn_blocking(platform::answering_task(
        platform::TaskAnswer<std::uint64_t>{std::move(answer)},
        [env = std::move(env), items = std::move(items), in_flight](const platform::TaskAnswer<std::uint64_t>& owed) {
            owed(flush_receipts_blocking(items, env).value_or(0));
        }));
}

}  // namespace korvana
