// The run_pipeline command over the runtime's context: the run's environment comes from it, its
// events go to the popover, its tokens paced by the page.
#include <utility>

#include "core/commands/commands.h"
#include "runtime/pipeline.h"
#include "runtime/pipeline_app.h"

namespace korvana::commands {

void run_pipeline(const RuntimeContext& runtime, shell::Shell& app, RunPipelineArgs args, shell::Resolver answer) {
    PipelineEnv env = pipeline_env_of(runtime);
    shell::Shell* shell = &app;  // the shell outlives every run
    env.emit_event = [shell](const nlohmann::json& payload) {
        shell->emit_to("popover", "korvana-pipeline", payload);
    };
    // Tokens wait for the page to take the one before: a fast stream is one event per frame.
    env.emit_paced = [shell](const nlohmann::json& payload, std::function<void()> taken) {
        shell->emit_paced_to("popover", "korvana-pipeline", payload, std::move(taken));
    };
    start_run_pipeline(env, std::move(args), app.tasks(), [answer](std::expected<void, std::string> outcome) {
        if (outcome) answer.resolve(nullptr);
        else answer.reject(std::move(outcome).error());
    });
}

}  // namespace korvana::commands
