#include "runtime/pipeline.h"

#include <fmt/format.h>

#include "net/utf8.h"
#include "runtime/receipts_store.h"

namespace korvana {
namespace {

using nlohmann::json;

void log(const PipelineEnv& env, std::string_view message) {
    if (env.write_log) env.write_log(message);
}

}  // namespace

std::string failure_log_line(std::string_view action_id, const PipelineError& error, long status) {
    using namespace pipeline_errors;
    std::string line = fmt::format("pipeline: {} failed: {}", action_id, pipeline_error_kind(error));
    if (status != 0) line += fmt::format(" (status {})", status);
    // Only what this program or the transport says; a service's or a module's own text may quote
    // the user's.
    if (const auto* e = std::get_if<Offline>(&error)) line += " — " + e->message;
    if (const auto* e = std::get_if<Unreadable>(&error)) line += " — " + e->message;
    if (const auto* e = std::get_if<Incomplete>(&error); e && e->code) line += " — code " + *e->code;
    return line;
}

std::expected<std::string, PipelineError> local_step_unavailable(const LocalStepCall&) {
    return std::unexpected(pipeline_errors::Other{
        "local steps are not available in this build (no WebAssembly step runner)"});
}

void emit_pipeline_event(const PipelineEnv& env, const std::string& run_id, json payload) {
    if (payload.is_object()) payload["runId"] = run_id;
    if (env.emit_event) env.emit_event(payload);
}

void emit_token_event(const PipelineEnv& env, const std::string& run_id, std::string_view text) {
    emit_pipeline_event(env, run_id, json{{"ev", "token"}, {"t", text}});
}

void pipeline_cancel(const PipelineEnv& env) { env.run_generation->fetch_add(1); }

std::expected<PreparedRun, std::string> prepare_run(const PipelineEnv& env, RunArgs args) {
    auto steps = parse_steps(args.steps);
    if (!steps) return std::unexpected(fmt::format("bad steps: {}", steps.error()));
    if (steps->empty()) return std::unexpected(std::string("empty pipeline"));

    PreparedRun run;
    run.generation = env.run_generation->fetch_add(1) + 1;
    log(env, fmt::format("pipeline: start {} ({} steps, input {} chars)", args.action_id,
                         steps->size(), net::count_scalars(args.input)));
    run.run_id = std::move(args.run_id);
    run.label = args.label ? std::move(*args.label) : args.action_id;
    run.action_id = std::move(args.action_id);
    run.def_hash = std::move(args.def_hash);
    run.steps = std::move(*steps);
    run.input = std::move(args.input);
    run.config = args.config && !args.config->is_null() ? std::move(*args.config) : json::object();
    return run;
}

void start_run_pipeline(const PipelineEnv& env, RunArgs args, platform::TaskRuntime& tasks,
                        std::function<void(std::expected<void, std::string>)> answer) {
    auto prepared = prepare_run(env, std::move(args));
    if (!prepared) {
        answer(std::unexpected(std::move(prepared).error()));
        return;
    }
    // The run's task owns the answer: a run that throws (a step's runner out of memory, a poisoned
    // lock) answers with the runtime's description, and a task dropped unrun answers too.
    tasks.spawn_blocking(platform::answering_task(
        platform::TaskAnswer<void>{std::move(answer)},
        [env, run = std::move(*prepared)](const platform::TaskAnswer<void>& owed) {
            run_pipeline_blocking(env, run);
            owed({});
        }));
}

void run_pipeline_blocking(const PipelineEnv& env, const PreparedRun& run) {
    const auto& generation = *env.run_generation;
    const std::uint64_t g = run.generation;
    auto current = [&] { return generation.load() == g; };

    RunSnapshot snapshot;
    snapshot.prefer_local = env.read_prefer_local ? env.read_prefer_local() : false;
    snapshot.session_token = env.read_session_token ? env.read_session_token() : std::nullopt;
    if (env.agents_installed) snapshot.agents = env.agents_installed();
    const auto run_start = std::chrono::steady_clock::now();
    const std::vector<bool> flags = step_server_flags(run.steps);
    const auto& run_local_step = env.run_local_step ? env.run_local_step : local_step_unavailable;
    // The last step's pieces: paced by the page when the sink can pace them, else one event each.
    std::optional<TokenCoalescer> paced;
    if (env.emit_paced) paced.emplace(env.emit_paced, run.run_id, env.run_generation, g);
    const std::function<void(std::string_view)> emit_token = [&](std::string_view text) {
        if (paced) paced->push(text);
        else emit_token_event(env, run.run_id, text);
    };

    std::string current_text = run.input;
    std::optional<net::StreamAudio> audio;
    json server_receipts = json::array();
    json lines = json::array();
    std::uint64_t total_glint = 0;
    std::vector<ornavel::CastReceipt> cast_receipts;  // one per local cast, for the upload record
    std::uint64_t segment_index = 0;
    bool server_ran = false;
    bool client_ran = false;

    // An answer's status outside 200-299 goes with a failure of kind "error", whose message alone
    // would not tell the page a failing service (retried) from a refusal (not).
    auto fail = [&](const PipelineError& error, long status = 0) {
        if (!current()) return;
        // A module's download carries the status of its refusal in the error itself.
        if (const auto* other = std::get_if<pipeline_errors::Other>(&error); other && other->status && status == 0)
            status = *other->status;
        // The page keeps what streamed of a broken answer: all of it goes ahead of the failure.
        if (paced) paced->flush();
        log(env, failure_log_line(run.action_id, error, status));
        json payload = pipeline_error_json(error);
        payload["ev"] = "fail";
        if (std::holds_alternative<pipeline_errors::Other>(error) && status != 0 && (status < 200 || status > 299)) {
            payload["status"] = status;
        }
        emit_pipeline_event(env, run.run_id, std::move(payload));
    };

    const std::size_t n = run.steps.size();
    for (std::size_t pos = 0; pos < n;) {
        if (!current()) return;
        std::size_t end = pos + 1;
        while (end < n && flags[end] == flags[pos]) ++end;

        if (!flags[pos]) {
            client_ran = true;
            for (std::size_t i = pos; i < end; ++i) {
                if (!current()) return;
                emit_pipeline_event(env, run.run_id, json{{"ev", "status"}, {"venue", "client"}});
                const bool last = i == n - 1;
                LocalStepCall call{run.steps[i],
                                   last ? std::optional(run.run_id) : std::nullopt,
                                   i == 0,
                                   run.input,
                                   run.config,
                                   current_text,
                                   lines,
                                   total_glint,
                                   cast_receipts,
                                   env.write_log,
                                   {},
                                   [&current] { return !current(); }};
                if (last) call.emit_token = emit_token;
                auto output = run_local_step(call);
                if (!output) return fail(output.error());
                // Bytes a module emits are not promised to be text; the page needs text.
                current_text = net::to_valid_utf8(*output);
            }
        } else {
            emit_pipeline_event(env, run.run_id,
                                json{{"ev", "status"}, {"kind", "segment"}, {"venue", "server"}});
            const SegmentCall call{env,          snapshot,      run.action_id, run.def_hash,
                                   run.run_id,   g,             segment_index, current_text,
                                   run.config,   end == n,      end == n ? emit_token : nullptr};
            long status = 0;
            auto result = run_server_segment(call, &status);
            if (!result) return fail(result.error(), status);
            if (result->server_receipt) server_receipts.push_back(std::move(*result->server_receipt));
            if (result->audio) {
                audio = std::move(result->audio);
            } else {
                current_text = std::move(result->text);
            }
            ++segment_index;
            server_ran = true;
        }
        pos = end;
    }
    if (!current()) return;

    const char* venue = server_ran && client_ran ? "mixed" : server_ran ? "server" : "client";
    const std::string receipt_id = new_receipt_id();
    const std::uint64_t ts = receipt_unix_seconds();
    const json receipt = {
        {"receipt_id", receipt_id},     {"ts", ts},
        {"action_id", run.action_id},   {"label", run.label},
        {"venue", venue},               {"settlement", server_ran ? "settled" : "measured"},
        {"lines", lines},               {"total_glint", total_glint},
        {"server_receipts", server_receipts},
    };
    if (env.record_receipt) {
        if (server_ran) {
            env.record_receipt(receipt, nullptr);
        } else {
            const MeasuredInputs measured{receipt_id, ts, run.action_id, run_start, run.input,
                                          std::move(cast_receipts)};
            env.record_receipt(receipt, &measured);
        }
    }
    log(env, fmt::format("pipeline: {} done ({}, {} glint measured)", run.action_id, venue,
                         total_glint));
    if (audio) {
        if (paced) paced->drop();
        emit_pipeline_event(env, run.run_id,
                            json{{"ev", "done"},
                                 {"audio", {{"mime", audio->mime}, {"b64", audio->b64}}},
                                 {"receiptId", receipt_id}});
    } else {
        // Paced, an answer that goes on from what streamed arrives as its tokens, and the done event
        // says only that it ended: the page never takes a long answer in one event.
        json done = {{"ev", "done"}, {"receiptId", receipt_id}};
        if (!paced || !paced->finish(current_text)) done["text"] = current_text;
        emit_pipeline_event(env, run.run_id, done);
    }
}

}  // namespace korvana
