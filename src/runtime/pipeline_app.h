#pragma once
// The pipeline's environment as the application provides it.
#include "core/base/app_ctx.h"
#include "runtime/pipeline.h"

namespace korvana {

// Fills what AppCtx holds: the account-service address and keys, the run generation, the log writer
// and the prefer_local reader (under the settings mutex, held for the read only). The caller adds
// the session-token reader, the event emitter to the popover, the installed agents, the receipt
// recorder and the local step runner.
PipelineEnv pipeline_env_from_app(AppCtx& ctx);

}  // namespace korvana
