#include "runtime/pipeline_app.h"

#include <gtest/gtest.h>

namespace korvana {
namespace {

TEST(PipelineEnvFromApp, SharesTheGenerationAndReadsPreferLocalEachRun) {
    AppCtx ctx;
    ctx.backend_url = "http://127.0.0.1:9";
    ctx.api_key = "k";
    ctx.device_id = "d";
    ctx.log_ring = new_log_ring();
    PipelineEnv env = pipeline_env_from_app(ctx);
    EXPECT_EQ(env.backend_url, "http://127.0.0.1:9");
    EXPECT_EQ(env.api_key, "k");
    EXPECT_EQ(env.device_id, "d");
    pipeline_cancel(env);
    EXPECT_EQ(ctx.run_generation->load(), 1u);
    EXPECT_FALSE(env.read_prefer_local());
    {
        std::lock_guard lock(ctx.settings_mutex);
        ctx.settings.prefer_local = true;
    }
    EXPECT_TRUE(env.read_prefer_local());
    env.write_log("pipeline: hello");
    const auto lines = log_snapshot(ctx.log_ring);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("pipeline: hello"), std::string::npos);
}

}  // namespace
}  // namespace korvana
