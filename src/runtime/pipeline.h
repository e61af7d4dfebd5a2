#pragma once
// A pipeline run: consecutive client steps go one by one to the local step, consecutive server steps
// go as one segment to the account service; progress and the outcome reach the popover as
// "korvana-pipeline" events. Only the newest run is current.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/event_stream.h"
#include "ornavel/src/evidence/receipt.h"
#include "platform/tasks.h"
#include "runtime/pipeline_error.h"
#include "runtime/step.h"
#include "runtime/token_coalescer.h"

namespace korvana {

// What one local step is handed: its inputs, and the run's meter it adds its cast to.
struct LocalStepCall {
    const Step& step;
    std::optional<std::string> run_id;  // only for the pipeline's last step: it streams tokens
    bool first = false;                 // the step at index 0 of the whole pipeline
    const std::string& input;           // the run's input (the selection)
    const nlohmann::json& run_config;
    const std::string& current_text;
    nlohmann::json& lines;                              // the run's receipt lines, appended to
    std::uint64_t& total_glint;                         // the run's glint, added to
    std::vector<ornavel::CastReceipt>& cast_receipts;   // the run's casts, appended to
    std::function<void(std::string_view)> write_log;    // the run's log writer; may be empty
    std::function<void(std::string_view)> emit_token;   // a token of this run; set with run_id
    // True once the run is no longer current; the cast gives up at its next tick. May be empty.
    std::function<bool()> cancelled;
};

// Inputs of the upload record of a run done wholly on this machine.
struct MeasuredInputs {
    std::string receipt_id;
    std::uint64_t ts = 0;
    std::string action_id;
    std::chrono::steady_clock::time_point run_start;
    std::string input;
    std::vector<ornavel::CastReceipt> cast_receipts;  // the run's casts, in the order they ran
};

// Everything a run takes from the application. The dispatcher builds it from AppCtx; tests build it
// with their own values and sinks.
struct PipelineEnv {
    std::string backend_url;  // no trailing slash
    std::string api_key;
    std::string device_id;
    std::shared_ptr<std::atomic<std::uint64_t>> run_generation;

    std::function<std::optional<std::string>()> read_session_token;  // none when signed out
    std::function<bool()> read_prefer_local;                          // holds the settings lock briefly
    std::function<std::vector<std::string>()> agents_installed;
    // Emits "korvana-pipeline" to the popover; a failure to emit is the sink's to ignore.
    std::function<void(const nlohmann::json& payload)> emit_event;
    // The token events of a run, paced by the page (TokenCoalescer). Unset: each streamed piece is an
    // event of its own through emit_event.
    PacedEmit emit_paced;
    std::function<void(std::string_view message)> write_log;
    // Stores the run receipt (and the upload record when the run was wholly local).
    std::function<void(const nlohmann::json& run_receipt, const MeasuredInputs* measured)>
        record_receipt;
    // Runs one client step; unset means this build has no local step runner.
    std::function<std::expected<std::string, PipelineError>(const LocalStepCall&)> run_local_step;

    std::chrono::milliseconds segment_timeout{180'000};
};

// The arguments of the run_pipeline command, as the dispatcher read them.
struct RunArgs {
    std::string run_id;
    std::string action_id;
    std::optional<std::string> label;
    std::optional<std::string> def_hash;
    nlohmann::json steps;
    std::string input;
    std::optional<nlohmann::json> config;  // absent or null: {}
};

// A run whose steps were accepted and whose generation was taken.
struct PreparedRun {
    std::string run_id;
    std::string action_id;
    std::string label;
    std::optional<std::string> def_hash;
    std::vector<Step> steps;
    std::string input;
    nlohmann::json config;
    std::uint64_t generation = 0;
};

// Checks the steps and takes the run's generation. Call it on the dispatching thread, in call order,
// so two quick runs take their generations in the order the page sent them. The error is the
// command's rejection text ("bad steps: ...", "empty pipeline"); it leaves the generation alone.
std::expected<PreparedRun, std::string> prepare_run(const PipelineEnv& env, RunArgs args);

// Runs the prepared run to its end (done, failed or superseded); blocks for the whole run.
void run_pipeline_blocking(const PipelineEnv& env, const PreparedRun& run);

// The run_pipeline command: checks the steps and takes the generation here, on the calling
// (dispatching) thread, then runs on the blocking pool and answers once the run has ended. The answer
// is an error text for rejected steps, and the task runtime's description for a run whose task failed
// (it threw, or was dropped unrun); such a run sends no event.
void start_run_pipeline(const PipelineEnv& env, RunArgs args, platform::TaskRuntime& tasks,
                        std::function<void(std::expected<void, std::string>)> answer);

// The body of pipeline_cancel: every run in progress stops at its next check.
void pipeline_cancel(const PipelineEnv& env);

void emit_pipeline_event(const PipelineEnv& env, const std::string& run_id, nlohmann::json payload);
void emit_token_event(const PipelineEnv& env, const std::string& run_id, std::string_view text);

// What the run took at its start and hands to each server segment.
struct RunSnapshot {
    std::optional<std::string> session_token;
    bool prefer_local = false;
    std::vector<std::string> agents;
};

struct SegmentResult {
    std::string text;
    std::optional<net::StreamAudio> audio;
    std::optional<nlohmann::json> server_receipt;
};

struct SegmentCall {
    const PipelineEnv& env;
    const RunSnapshot& snapshot;
    const std::string& action_id;
    const std::optional<std::string>& def_hash;
    const std::string& run_id;
    std::uint64_t generation = 0;
    std::uint64_t segment_index = 0;
    const std::string& inputs;
    const nlohmann::json& config;
    bool last = false;
    std::function<void(std::string_view)> emit_token;  // the run's token path; set with last
};

// The segment's request, exactly as sent: headers in order and the JSON body.
struct SegmentRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
SegmentRequest build_segment_request(const SegmentCall& call);

// The segment's text, all its pieces together, past which the stream ends offline.
inline constexpr std::size_t max_segment_text_bytes = std::size_t{64} << 20;

// `answered_status`, when given, receives the answer's HTTP status (0 when none came).
std::expected<SegmentResult, PipelineError> run_server_segment(const SegmentCall& call,
                                                               long* answered_status = nullptr);

// The segment's outcome once its stream stopped (by "done", by error data or by its end).
std::expected<SegmentResult, PipelineError> finish_segment_stream(net::SegmentStreamState state,
                                                                  bool last);

// The log's one line for a failed run: its kind, the answer's status when one came (0: none), and
// for the transport's and the stream's own failures their reason; never a token or the user's text.
std::string failure_log_line(std::string_view action_id, const PipelineError& error, long status);

// What the run does when this build has no local step runner.
std::expected<std::string, PipelineError> local_step_unavailable(const LocalStepCall& call);

}  // namespace korvana
