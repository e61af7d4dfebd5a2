// The run_pipeline command over the application state: the run's environment comes from AppCtx,
// its events go to the popover and its receipt to receipts.json.
#include <utility>

#include "core/base/client_secrets.h"
#include "core/commands/commands.h"
#include "core/token/session_token.h"
#include "runtime/local_step.h"
#include "runtime/pipeline.h"
#include "runtime/pipeline_app.h"
#include "runtime/receipts_store.h"

namespace korvana::commands {

void run_pipeline(shell::Shell& app, AppCtx& ctx, RunPipelineArgs args, shell::Resolver answer) {
    PipelineEnv env = pipeline_env_from_app(ctx);
    env.read_session_token = [] { return read_session_token(); };
    shell::Shell* shell = &app;  // the shell outlives every run
    env.emit_event = [shell](const nlohmann::json& payload) {
        shell->emit_to("popover", "korvana-pipeline", payload);
    };
    env.record_receipt = [shell, log = env.write_log](const nlohmann::json& run_receipt,
                                                      const MeasuredInputs* measured) {
        record_run_receipt_at(receipts_path(*shell), run_receipt, measured, log);
    };
    env.run_local_step = [shell, &ctx](const LocalStepCall& call) {
        StepSecretStore secrets;
        if (ctx.credentials) {
            const ClientSecrets store{ctx};
            secrets.has_client_secret = [store](std::string_view host, std::string_view name) {
                return store.has_client_secret(host, name);
            };
            secrets.client_secrets_for_host = [store](std::string_view host) {
                return store.client_secrets_for_host(host);
            };
        }
        return run_local_step(*shell, call, secrets);
    };
    start_run_pipeline(env, std::move(args), app.tasks(), [answer](std::expected<void, std::string> outcome) {
        if (outcome) answer.resolve(nullptr);
        else answer.reject(std::move(outcome).error());
    });
}

}  // namespace korvana::commands
