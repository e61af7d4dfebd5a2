/*
 * Checks that an environment built from a context stays tied to it: cancelling moves the context's
 * own generation, settings are read afresh, and log lines and receipts land in the context's ring
 * and data directory.
 */
#include "runtime/pipeline_app.h"

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "runtime/receipts_store.h"

namespace korvana {
namespace {

TEST(PipelineEnvFromContext, SharesTheGenerationAndReadsPreferLocalEachRun) {
    RuntimeContext ctx;
    ctx.backend_url = "http://127.0.0.1:9";
    ctx.api_key = "k";
    ctx.device_id = "d";
    ctx.log_ring = new_log_ring();
    auto prefer_local = std::make_shared<std::atomic<bool>>(false);
    ctx.read_prefer_local = [prefer_local] { return prefer_local->load(); };
    PipelineEnv env = pipeline_env_of(ctx);
    EXPECT_EQ(env.backend_url, "http://127.0.0.1:9");
    EXPECT_EQ(env.api_key, "k");
    EXPECT_EQ(env.device_id, "d");
    // The counter starts at 0, so reading 1 through the context proves that both hold the same
    // atomic.
    pipeline_cancel(env);
    EXPECT_EQ(ctx.run_generation->load(), 1u);
    EXPECT_FALSE(env.read_prefer_local());
    // Changed after the environment was built: a value captured at build time would still read
    // false.
    prefer_local->store(true);
    EXPECT_TRUE(env.read_prefer_local());
    env.write_log("pipeline: hello");
    const auto lines = log_snapshot(ctx.log_ring);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("pipeline: hello"), std::string::npos);
}

// A run's receipt goes to the receipts.json of the same context its segments and steps read, and a
// receipt the store refuses is said in the context's log.
TEST(PipelineEnvFromContext, RecordsReceiptsInTheContextsDataDirectory) {
    platform::TempDir root;
    RuntimeContext ctx;
    ctx.data_dir = root.path();
    ctx.log_ring = new_log_ring();
    PipelineEnv env = pipeline_env_of(ctx);
    env.record_receipt(nlohmann::json{{"receipt_id", "r-1"}}, nullptr);
    const auto history = receipts_history_at(root.path() / "receipts.json");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["receipt_id"], "r-1");

    // The padding alone is max_receipt_bytes long, so the keys and braces push the receipt over
    // the limit. The history must keep its single entry.
    env.record_receipt(nlohmann::json{{"receipt_id", "r-2"}, {"pad", std::string(max_receipt_bytes, 'x')}}, nullptr);
    EXPECT_EQ(receipts_history_at(root.path() / "receipts.json").size(), 1u);
    const auto lines = log_snapshot(ctx.log_ring);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("receipts: receipt r-2 refused"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace korvana
