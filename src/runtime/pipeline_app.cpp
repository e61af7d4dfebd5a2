#include "runtime/pipeline_app.h"

#include "agents/local_agents.h"
#include "core/base/log.h"

namespace korvana {

PipelineEnv pipeline_env_from_app(AppCtx& ctx) {
    PipelineEnv env;
    env.backend_url = ctx.backend_url;
    env.api_key = ctx.api_key;
    env.device_id = ctx.device_id;
    env.run_generation = ctx.run_generation;
    env.agents_installed = [] { return agents::agents_installed(); };
    env.write_log = [ring = ctx.log_ring](std::string_view message) { write_log(ring, message); };
    env.read_prefer_local = [&ctx] {
        std::lock_guard lock(ctx.settings_mutex);
        return ctx.settings.prefer_local;
    };
    return env;
}

}  // namespace korvana
