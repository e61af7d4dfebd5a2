// The receipts commands through the dispatcher, over the started application, with the dev account
// service on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/test_app.h"
#include "dev_service.h"
#include "platform/files.h"
#include "runtime/receipts_store.h"
#include "tests/support/permissions.h"

namespace korvana {
namespace {

using nlohmann::json;
using testing_support::TestApp;

// Each test starts with a fresh application pointed at a local service, invokes commands through
// the headless shell and then runs the task queue by hand, so the test decides when the work
// happens. Results are checked in three places: the command's answer, the receipts file at path
// and the requests the service recorded. The service must be started before the application, which
// is given its URL, and path can be read only once the application has a context.
struct ReceiptCommands : ::testing::Test {
    TestApp app;
    devservice::DevService service{testing_support::test_key};
    std::filesystem::path path;

    void SetUp() override {
        ASSERT_GT(service.start(0), 0);
        app.backend_url = service.base_url();
        ASSERT_TRUE(app.start().has_value());
        app.tasks.run_all();  // the background tasks start-up queued
        path = receipts_path(app.context().runtime);
    }
    void TearDown() override { service.stop(); }

    // Runs every queued task; the call must then have answered exactly once.
    shell::HeadlessShell::Answer answer_of(const std::shared_ptr<shell::HeadlessShell::Call>& call) {
        // The queue is drained before the count is read, since a command such as receipts_flush
        // answers from a task and not from invoke.
        app.tasks.run_all();
        EXPECT_EQ(call->answers, 1);
        // A call left unanswered yields a failed answer, so the test goes on to report it instead
        // of reading an empty optional.
        return call->answer.value_or(shell::HeadlessShell::Answer{false, "<no answer>", ""});
    }
    json list() {
        auto a = answer_of(app.shell->invoke("receipts_list"));
        EXPECT_TRUE(a.ok);
        return a.value;
    }
};

TEST_F(ReceiptCommands, ingested_receipts_join_the_history_newest_first) {
    EXPECT_EQ(list(), json::array());
    struct Case {
        json receipt;
        const char* settlement;
    };
    // The settlement is kept when it is a string such as "pending"; the number 7 is not one, and
    // the entry is expected to be listed as "settled".
    const Case cases[] = {
        {json{{"settlement", "pending"}, {"credits", 2}}, "pending"},
        {json{{"settlement", 7}}, "settled"},
    };
    for (const auto& c : cases) {
        auto a = answer_of(app.shell->invoke("receipt_ingest",
                                             json{{"actionId", "act"}, {"label", "Act"}, {"receipt", c.receipt}}));
        EXPECT_TRUE(a.ok);
        EXPECT_TRUE(a.value.is_null());
    }
    const json history = list();
    ASSERT_EQ(history.size(), 2u);
    // The list is newest first: index 0 is the second case, index 1 the first.
    EXPECT_EQ(history[0]["settlement"], "settled");
    EXPECT_EQ(history[0]["server_receipts"], json::array({cases[1].receipt}));
    EXPECT_EQ(history[1]["settlement"], "pending");
    EXPECT_EQ(history[1]["label"], "Act");
    EXPECT_EQ(history[1]["venue"], "server");
    // The settlement "pending" of the first case is only a field of its history entry; the file's
    // "pending" list is the upload queue, which ingesting leaves empty.
    EXPECT_EQ(load_receipts_from(path)["pending"], json::array()) << "an ingested receipt is settled elsewhere";
}

TEST_F(ReceiptCommands, a_completed_run_is_listed_with_the_done_events_receipt_id) {
    auto run = app.shell->invoke("run_pipeline", json{{"runId", "p1"}, {"actionId", "uppercase"},
                                                      {"steps", json::array({json{{"venue", "server"}}})},
                                                      {"input", "ab"}});
    ASSERT_TRUE(answer_of(run).ok);
    std::string receipt_id;
    // The run has finished by now, because answer_of drained the queue, so its "done" event is
    // among those emitted.
    for (const auto& e : app.shell->emitted())
        if (e.event == "korvana-pipeline" && e.payload.value("ev", "") == "done") receipt_id = e.payload["receiptId"];
    ASSERT_FALSE(receipt_id.empty());
    const json history = list();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["receipt_id"], receipt_id);
    // The run was sent without a label, so the action id takes its place.
    EXPECT_EQ(history[0]["label"], "uppercase");
    EXPECT_EQ(history[0]["settlement"], "settled");
}

TEST_F(ReceiptCommands, flush_answers_from_its_task_with_the_count_uploaded) {
    auto nothing = app.shell->invoke("receipts_flush");
    EXPECT_EQ(nothing->answers, 0) << "the main thread returns before the answer";
    auto a = answer_of(nothing);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, 0);
    // With nothing pending the flush answers 0 without contacting the service.
    EXPECT_TRUE(service.requests().empty());

    json doc = new_receipts_document();
    // The queue is filled by writing the file directly, since receipt_ingest adds nothing to it.
    doc["pending"] = json::array({json{{"receipt_id", "a"}}, json{{"receipt_id", "b"}}});
    ASSERT_TRUE(platform::write_file_atomic(path, doc.dump()).has_value());
    store_session_token("tok-7");
    a = answer_of(app.shell->invoke("receipts_flush"));
    // The token is needed only for the flush above; it is cleared at once so that it does not
    // carry over into later calls.
    clear_session_token();
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, 2);
    EXPECT_EQ(service.usage_events(), (std::vector<json>{json{{"receipt_id", "a"}}, json{{"receipt_id", "b"}}}));
    const auto requests = service.requests();
    // Both receipts travel in a single request.
    ASSERT_EQ(requests.size(), 1u);
    bool bearer = false, device = false;
    // Headers are matched by value alone, whatever their names.
    for (const auto& [k, v] : requests[0].headers) {
        bearer = bearer || v == "Bearer tok-7";
        device = device || v == app.ctx->device_id;
    }
    EXPECT_TRUE(bearer);
    EXPECT_TRUE(device);
    EXPECT_EQ(load_receipts_from(path)["pending"], json::array());
    EXPECT_EQ(app.log_messages().back(), "receipts: flushed 2 measured wisps");

    // A refusal keeps the items and answers 0.
    ASSERT_TRUE(platform::write_file_atomic(path, doc.dump()).has_value());
    // The queue was written again just before, as the successful flush had emptied it; otherwise
    // there would be nothing to refuse.
    service.set_usage_script(json{{"status", 402}});
    a = answer_of(app.shell->invoke("receipts_flush"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(load_receipts_from(path)["pending"].size(), 2u);
    EXPECT_EQ(app.log_messages().back(), "receipts: flush refused (402) — kept for next open");
}

// With the data folder full, a receipt is held in memory; once space returns it reaches the file
// without a further run: at the tray's Quit, or by the retry start-up arms, whichever comes first.
TEST_F(ReceiptCommands, receipts_held_through_a_full_folder_are_written_at_quit_or_by_the_retry) {
    for (const bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "the tray's Quit" : "the retry");
        // Both passes share one application, so the file is removed first; otherwise the second
        // pass would find four history entries instead of two.
        std::filesystem::remove(path);
        const std::filesystem::path data = path.parent_path();
        // Mode 0500 lets the folder be read and entered but refuses new files in it, which makes
        // the write of the receipts fail.
        ASSERT_EQ(::chmod(data.c_str(), 0500), 0);
        auto first = app.shell->invoke("receipt_ingest", json{{"actionId", "a1"}, {"label", "A"}, {"receipt", json::object()}});
        auto second = app.shell->invoke("receipt_ingest", json{{"actionId", "a2"}, {"label", "B"}, {"receipt", json::object()}});
        // Both ingests run where the folder's mode counts (the test runs as root); the retry they arm waits.
        testing::without_permission_bypass([&] {
            // One task is run per ingest. run_all would go on to the retry as well, while the
            // folder still refuses writes. A failed ASSERT here leaves only the lambda, so the
            // mode is still restored below.
            ASSERT_TRUE(app.tasks.run_one());
            ASSERT_TRUE(app.tasks.run_one());
        });
        ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
        EXPECT_EQ(first->answers, 1);
        EXPECT_EQ(second->answers, 1);
        EXPECT_EQ(held_receipts_at(path), 2u);
        // The second failed write finds a retry already armed and adds no other.
        EXPECT_EQ(app.tasks.pending(), 1u) << "one retry armed";
        if (quit) {
            // The test runs no queued task between the click and the checks below, so quitting
            // itself has to write the held receipts.
            app.shell->click_tray_item("main", "quit");
            EXPECT_EQ(app.shell->exit_code(), std::optional<int>{0});
        } else {
            const auto before = app.clock.now();
            // run_all moves the test clock forward to reach the delayed retry, the only task left.
            EXPECT_EQ(app.tasks.run_all(), 1);
            EXPECT_GT(app.clock.now(), before) << "the retry waits its interval";
        }
        const json doc = load_receipts_from(path);
        ASSERT_EQ(doc["history"].size(), 2u) << doc.dump();
        // The file keeps the history oldest first, the reverse of what receipts_list answers.
        EXPECT_EQ(doc["history"][0]["action_id"], "a1");
        EXPECT_EQ(doc["history"][1]["action_id"], "a2");
        EXPECT_EQ(app.log_messages().back(), "receipts: recorded 2 receipts held since a failed write");
        // After the quit pass the retry is still queued; draining it here keeps it out of the next
        // pass's count of pending tasks.
        app.tasks.run_all();  // a retry still armed finds nothing left
        EXPECT_EQ(held_receipts_at(path), 0u);
    }
}

}  // namespace
}  // namespace korvana
