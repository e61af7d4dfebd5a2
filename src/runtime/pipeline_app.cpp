/*
 * Binds a run's environment to one runtime context by copying its values and wrapping its services
 * in closures.
 */
#include "runtime/pipeline_app.h"

#include "agents/local_agents.h"
#include "core/base/log.h"
#include "runtime/local_step.h"
#include "runtime/receipts_store.h"

namespace korvana {

PipelineEnv pipeline_env_of(const RuntimeContext& ctx) {
    PipelineEnv env;
    env.backend_url = ctx.backend_url;
    env.api_key = ctx.api_key;
    env.device_id = ctx.device_id;
    env.run_generation = ctx.run_generation;
    env.read_session_token = ctx.read_session_token;
    env.read_prefer_local = ctx.read_prefer_local;
    env.agents_installed = [] { return agents::agents_installed(); };
    env.write_log = [ring = ctx.log_ring](std::string_view message) { write_log(ring, message); };
    // The path is fixed here, once. The held callback runs only if the store returns a count above
    // zero.
    env.record_receipt = [path = receipts_path(ctx), log = env.write_log, held = ctx.receipts_held](
                             const nlohmann::json& run_receipt, const MeasuredInputs* measured) {
        if (record_run_receipt_at(path, run_receipt, measured, log) > 0 && held) held();
    };
    // Captures a copy of the context, so the environment may outlive the caller's reference.
    env.run_local_step = [ctx](const LocalStepCall& call) { return run_local_step(ctx, call); };
    return env;
}

}  // namespace korvana
