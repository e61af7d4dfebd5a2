// The receipts commands that write: receipt_ingest records a receipt of the account service in the
// history; receipts_flush uploads the pending receipts of wholly local runs.
#include "core/commands/commands.h"
#include "runtime/receipts_store.h"
#include "runtime/receipts_upload.h"

namespace korvana::commands {

CommandResult receipt_ingest(const RuntimeContext& runtime, const std::string& action_id, const std::string& label,
                             const nlohmann::json& receipt) {
    record_receipt(runtime, build_ingested_receipt(action_id, label, receipt), nullptr);
    return nullptr;
}

void receipts_flush(const RuntimeContext& runtime, platform::TaskRuntime& tasks, shell::Resolver answer) {
    UploadEnv env;
    env.backend_url = runtime.backend_url;
    env.api_key = runtime.api_key;
    env.device_id = runtime.device_id;
    env.read_session_token = runtime.read_session_token;
    env.write_log = [ring = runtime.log_ring](std::string_view message) { write_log(ring, message); };
    env.receipts_path = receipts_path(runtime);
    start_receipts_flush(std::move(env), tasks,
                         [answer](std::expected<std::uint64_t, std::string> outcome) {
                             if (outcome) answer.resolve(*outcome);
                             else answer.reject(std::move(outcome).error());
                         });
}

}  // namespace korvana::commands
