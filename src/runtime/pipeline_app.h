#pragma once
// A run's environment over the runtime's context.
#include "runtime/pipeline.h"
#include "runtime/runtime_context.h"

namespace korvana {

// Everything a run takes but the event sink: the context's account-service address, keys and
// device id, its run generation (shared, not copied), its token and prefer_local readers, its log,
// the installed agents, the receipt writer into the context's receipts.json and the local step over
// the same context. The caller adds the emitter to the popover (`emit_event`).
PipelineEnv pipeline_env_of(const RuntimeContext& ctx);

}  // namespace korvana
