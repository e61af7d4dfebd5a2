#pragma once
// Upload of the pending receipts of wholly local runs to the account service's usage endpoint, in one
// request; only what the service accepted leaves the pending list, and a failed upload loses nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/tasks.h"

namespace korvana {

// What one upload takes from the application.
struct UploadEnv {
    std::string backend_url;  // no trailing slash
    std::string api_key;
    std::string device_id;
    std::function<std::optional<std::string>()> read_session_token;  // read when the request is built
    std::function<void(std::string_view message)> write_log;
    std::filesystem::path receipts_path;
    std::chrono::milliseconds timeout{20'000};
};

// [{"payload_json": compact text of the item}] per item, in order.
nlohmann::json wrap_upload_events(const std::vector<nlohmann::json>& items);

// The request exactly as sent: headers in order and the compact JSON body.
struct UploadRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
UploadRequest build_upload_request(const UploadEnv& env, const std::vector<nlohmann::json>& items);

// Sends the items; on a 2xx answer removes them from the pending list and answers how many were
// removed (0 when the list could not be re-read or saved: then every item stays pending and the log
// says so). Transport failures and refusals answer none and leave receipts.json untouched. Blocks.
std::optional<std::uint64_t> flush_receipts_blocking(const std::vector<nlohmann::json>& items,
                                                     const UploadEnv& env);

// The receipts_flush command: takes the pending list, and when anything is pending uploads it on
// the blocking pool. `answer` gets the count uploaded (0 for nothing pending or a failed upload), or
// the task runtime's description when the upload task itself failed. One upload at a time: a call made while
// another is in flight answers 0 at once, so the same items are never sent twice.
void start_receipts_flush(UploadEnv env, platform::TaskRuntime& tasks,
                          std::function<void(std::expected<std::uint64_t, std::string>)> answer);

}  // namespace korvana
