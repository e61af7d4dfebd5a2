// The receipts upload against the dev account service on a free loopback port, with receipts.json in
// a fresh directory.
#include "runtime/receipts_upload.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "dev_service.h"
#include "platform/fake/fake_task_runtime.h"
#include "platform/fake/temp_dir.h"
#include "platform/files.h"
#include "runtime/receipts_store.h"
#include "tests/support/permissions.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the receipts upload end to end: the fixture points an UploadEnv at a dev service and at a
// temporary receipts.json, and its tests compare what the service recorded, what is left in the
// file and what was logged. Some tests call flush_receipts_blocking directly, where a failed
// upload (none) differs from an accepted one that removed nothing (0). Others go through
// flush_command, which runs the queued task itself and sees both as 0. The environment's callbacks
// read fixture members, so a test can change the token or clear the log between flushes.
constexpr const char* client_key = "test-client-key";

json item(int n) {
    return json{{"v", 2}, {"receipt_id", "id-" + std::to_string(n)}, {"runtime", json::array()},
                {"label", "caf\xC3\xA9"}};
}

class ReceiptsUpload : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so base_url can only be read after the start.
        ASSERT_GT(service.start(0), 0);
        env.backend_url = service.base_url();
        env.api_key = client_key;
        env.device_id = "5c1e0f7a-0000-4000-8000-000000000001";
        // Captures the fixture, not the token's value: a test may set token after SetUp and the
        // next request built picks it up, even through a copy of env.
        env.read_session_token = [this] { return token; };
        env.write_log = [this](std::string_view m) {
            // Tests that flush through std::async log from another thread than the one reading the
            // lines, hence the lock here and in log_lines.
            std::lock_guard lock(mutex);
            log.emplace_back(m);
        };
        env.receipts_path = path;
        env.timeout = 5s;
    }
    void TearDown() override { service.stop(); }

    // Replaces the whole file, so whatever was pending before is gone. The single history entry is
    // there to show that a flush leaves history alone.
    void pending(std::vector<int> ns) {
        json doc = new_receipts_document();
        doc["history"].push_back(json{{"h", 1}});
        for (int n : ns) doc["pending"].push_back(item(n));
        ASSERT_TRUE(platform::write_file_atomic(path, doc.dump()).has_value());
    }
    std::vector<std::string> pending_ids() {
        std::vector<std::string> out;
        // Reads the file afresh, so the ids are those actually saved, not those a flush reported.
        const json doc = load_receipts_from(path);
        for (const auto& p : doc["pending"]) out.push_back(p["receipt_id"]);
        return out;
    }
    // True once the service holds an upload's answer: it has the whole request. The limit is one
    // only a failure reaches, however slow the machine.
    bool upload_held(std::chrono::seconds limit = 30s) {
        // A steady clock keeps the limit right even if the system time is changed during the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (service.holding() < 1) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::vector<devservice::RecordedRequest> uploads() {
        std::vector<devservice::RecordedRequest> out;
        for (auto& r : service.requests())
            if (r.path == "/v1/usage/events") out.push_back(std::move(r));
        return out;
    }
    std::vector<std::string> log_lines() {
        std::lock_guard lock(mutex);
        // The returned copy is made before the guard is destroyed, so no writer can change the
        // vector halfway.
        return log;
    }
    // start_receipts_flush over a queue the test runs itself.
    std::expected<std::uint64_t, std::string> flush_command() {
        // The outer optional separates an answer that never came from one that came as an error.
        std::optional<std::expected<std::uint64_t, std::string>> answer;
        start_receipts_flush(env, tasks, [&](std::expected<std::uint64_t, std::string> a) { answer = std::move(a); });
        // With something pending, the answer arrives during this call. With nothing pending or
        // another upload in flight, it has already arrived inside start_receipts_flush. Either way
        // the captured reference is still alive.
        tasks.run_all();
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    devservice::DevService service{client_key};
    platform::FakeTaskRuntime tasks;
    platform::TempDir dir;
    // Has to stay below dir: members are initialised in declaration order and this initialiser
    // reads dir.
    std::filesystem::path path = dir / "receipts.json";
    UploadEnv env;
    std::optional<std::string> token;
    std::mutex mutex;
    std::vector<std::string> log;
};

TEST_F(ReceiptsUpload, one_request_carries_every_pending_item_and_success_removes_them) {
    service.set_usage_script(json{{"status", 204}});
    pending({1, 2, 3});
    // Taken before the flush, because success empties the list that the body is compared with.
    const auto sent_items = pending_receipts_at(path);
    EXPECT_EQ(flush_command(), 3u);

    const auto requests = uploads();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    // The expected body is put together by hand, so a change in spacing or order shows. Each item
    // is dumped twice, once to text and once as a string value, which is why its inner quotes
    // arrive escaped.
    std::string want_body = R"({"events":[)";
    for (std::size_t i = 0; i < sent_items.size(); ++i) {
        if (i != 0) want_body += ',';
        want_body += json{{"payload_json", sent_items[i].dump()}}.dump();
    }
    want_body += "]}";
    EXPECT_EQ(r.body, want_body) << "compact, keys sorted, items in list order";
    // One parse yields the item as text, not as an object. Its keys come out sorted, label first,
    // although item() names v first.
    EXPECT_EQ(json::parse(r.body)["events"][0]["payload_json"],
              R"({"label":"café","receipt_id":"id-1","runtime":[],"v":2})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(service.usage_events(), sent_items);

    EXPECT_TRUE(pending_ids().empty());
    EXPECT_EQ(load_receipts_from(path)["history"], json::array({json{{"h", 1}}}));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"receipts: flushed 3 measured wisps"});
}

TEST_F(ReceiptsUpload, headers_carry_the_keys_and_the_bearer_only_when_signed_in) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {
        {"signed out", std::nullopt, std::nullopt},
        {"an empty token is no token", std::string(), std::nullopt},
        {"signed in", std::string("tok-9"), std::string("Bearer tok-9")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round expects exactly one recorded upload, so those of the earlier rounds must go
        // first.
        service.reset();
        token = c.token;
        pending({1});
        EXPECT_EQ(flush_receipts_blocking(pending_receipts_at(path), env), 1u);
        const auto requests = uploads();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("x-api-key"), client_key);
        EXPECT_EQ(requests[0].header("x-device-id"), env.device_id);
        // Compares optionals, so the two signed-out rows require the header to be absent, not
        // merely empty.
        EXPECT_EQ(requests[0].header("authorization"), c.authorization);
    }
}

TEST_F(ReceiptsUpload, failures_keep_every_item_pending) {
    struct Case {
        const char* name;
        json script;
        std::string backend;  // empty: the dev service
        std::chrono::milliseconds timeout;
        std::vector<std::string> log;
    };
    // A refusal has a status and is logged with it. The last two rows end with no status at all,
    // which returns before the log call, so they expect no lines. In the time-out row the client
    // gives up after 200 ms of a 3000 ms delay.
    const Case cases[] = {
        {"refused with 402", json{{"status", 402}, {"body", R"({"message":"no glint"})"}}, "", 5s,
         {"receipts: flush refused (402) — kept for next open"}},
        {"refused with 401", json{{"status", 401}}, "", 5s, {"receipts: flush refused (401) — kept for next open"}},
        {"nothing listens", json::object(), "http://127.0.0.1:1", 5s, {}},
        // Last: the service still answers this one after the client gave up.
        {"no answer within the time-out", json{{"delay_ms", 3000}}, "", 200ms, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        service.set_usage_script(c.script);
        {
            std::lock_guard lock(mutex);
            // SetUp runs once per test, not per row, so lines of the previous row would still be
            // here.
            log.clear();
        }
        env.backend_url = c.backend.empty() ? service.base_url() : c.backend;
        env.timeout = c.timeout;
        pending({1, 2});
        // Keeps the raw bytes, so even a rewrite with equal content but other formatting would be
        // noticed.
        const std::string before = *platform::read_file(path);
        EXPECT_EQ(flush_command(), 0u);
        EXPECT_EQ(*platform::read_file(path), before) << "receipts.json untouched";
        EXPECT_EQ(log_lines(), c.log);
        EXPECT_TRUE(service.usage_events().empty());
    }
}

TEST_F(ReceiptsUpload, a_wrong_client_key_is_a_refusal) {
    env.api_key = "not-the-key";
    pending({1});
    // None, not 0: a 0 would mean that the service accepted the items but they could not be taken
    // off the list.
    EXPECT_EQ(flush_receipts_blocking(pending_receipts_at(path), env), std::nullopt);
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"id-1"});
    EXPECT_EQ(log_lines(), std::vector<std::string>{"receipts: flush refused (401) — kept for next open"});
}

TEST_F(ReceiptsUpload, nothing_pending_sends_nothing) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"no file", std::nullopt},
        {"empty pending", R"({"history":[{"h":1}],"pending":[]})"},
        {"pending not an array", R"({"pending":{"a":1}})"},
        {"a document that is an array", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a file left in place would be read by the row that wants none.
        std::filesystem::remove(path);
        if (c.file) {
            ASSERT_TRUE(platform::write_file_atomic(path, *c.file).has_value());
        }
        EXPECT_EQ(flush_command(), 0u);
        EXPECT_EQ(tasks.spawned_blocking(), 0) << "no upload task";
    }
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(ReceiptsUpload, an_item_recorded_during_the_upload_stays_pending) {
    service.set_usage_script(json{{"hold", true}, {"hold_ms", 10'000}});
    pending({1, 2, 3});
    // The flush blocks until the service answers, so it needs its own thread; on this one,
    // release_holds would never be reached.
    auto result = std::async(std::launch::async, [&] { return flush_receipts_blocking(pending_receipts_at(path), env); });
    // The service has the request and holds its answer; a run finishes meanwhile.
    ASSERT_TRUE(upload_held());
    ASSERT_EQ(uploads().size(), 1u);
    const json fourth = item(4);
    // Written after the sent items were read and before they are removed. Removal must therefore
    // work on the file as it is now: writing back the earlier list minus items 1 to 3 would lose
    // id-4 and the second history entry.
    record_receipt_at(path, json{{"h", 2}}, &fourth);
    service.release_holds();
    EXPECT_EQ(result.get(), 3u);
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"id-4"});
    EXPECT_EQ(load_receipts_from(path)["history"].size(), 2u);
}

TEST_F(ReceiptsUpload, an_accepted_upload_whose_list_cannot_be_reread_answers_zero_and_keeps_every_item) {
    // The service takes the upload; before it answers, receipts.json becomes unreadable, so the sent
    // items cannot be taken off the list. They stay pending, go out again next open, and nothing
    // claims they were flushed.
    service.set_usage_script(json{{"status", 204}, {"hold", true}, {"hold_ms", 10'000}});
    pending({1, 2});
    const std::string before = *platform::read_file(path);
    auto answered = std::async(std::launch::async, [&] {
        // Starts as an error, so a callable that was never run cannot pass for an answer of 0.
        std::expected<std::uint64_t, std::string> answer = std::unexpected(std::string("not run"));
        // A privileged process ignores file modes, and the chmod below would then not stop the
        // file from being read again.
        testing::without_permission_bypass([&] { answer = flush_command(); });
        return answer;
    });
    ASSERT_TRUE(upload_held());
    ASSERT_EQ(uploads().size(), 1u);
    // Has to fall between the held request and its release: earlier, the pending list itself could
    // not be read and nothing would be sent.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    service.release_holds();
    const auto answer = answered.get();
    // Restored before the checks, since they read the file again.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, 0u) << "nothing left the list";
    EXPECT_EQ(service.usage_events().size(), 2u) << "the service did take them";
    EXPECT_EQ(*platform::read_file(path), before) << "receipts.json untouched";
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"id-1", "id-2"}));
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The 2 is the number of items sent, not a count taken from the file, which could not be
    // opened.
    EXPECT_EQ(lines[0], fmt::format("receipts: flush accepted but cannot open {}: Permission denied — 2 measured "
                                    "wisps kept for next open",
                                    path.string()));
}

TEST_F(ReceiptsUpload, a_second_flush_while_one_is_in_flight_sends_nothing) {
    pending({1, 2});
    std::optional<std::expected<std::uint64_t, std::string>> first, second, third;
    start_receipts_flush(env, tasks, [&](auto a) { first = a; });
    ASSERT_EQ(tasks.pending(), 1u) << "the first upload waits on the pool";
    // Finds the mark set by the first call, which its queued task still holds. This call creates
    // no holder of its own, so returning early does not clear the first one's mark.
    start_receipts_flush(env, tasks, [&](auto a) { second = a; });
    EXPECT_EQ(second, 0u) << "answered at once";
    EXPECT_EQ(tasks.pending(), 1u);
    tasks.run_all();
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(uploads().size(), 1u);
    // Once it ended, the next call uploads again.
    pending({5});
    start_receipts_flush(env, tasks, [&](auto a) { third = a; });
    tasks.run_all();
    EXPECT_EQ(third, 1u);
}

TEST_F(ReceiptsUpload, a_failing_upload_task_rejects_and_keeps_the_items) {
    // Thrown while the task builds the request, so nothing has been sent yet.
    env.read_session_token = []() -> std::optional<std::string> { throw std::runtime_error("token store broke"); };
    pending({1});
    EXPECT_EQ(flush_command(), std::unexpected(std::string("task failed: token store broke")));
    EXPECT_EQ(pending_ids(), std::vector<std::string>{"id-1"});
    // The failed task let go of its in-flight mark.
    env.read_session_token = [] { return std::optional<std::string>(); };
    // The 1 is the proof: with the mark still set, this call would answer 0 without queuing a
    // task.
    EXPECT_EQ(flush_command(), 1u);
}

TEST(UploadEvents, wrap_each_item_as_compact_text) {
    EXPECT_EQ(wrap_upload_events({}), json::array());
    // The byte FF is never valid in UTF-8, and a plain dump() would throw on it. The wanted text
    // has U+FFFD, bytes EF BF BD, in its place.
    const auto events = wrap_upload_events({json{{"b", 1}, {"a", json::array({1, 2})}}, json{{"x", "\xFF"}}});
    EXPECT_EQ(events.dump(), R"([{"payload_json":"{\"a\":[1,2],\"b\":1}"},{"payload_json":"{\"x\":\")"
                             "\xEF\xBF\xBD"
                             R"(\"}"}])");
}

}  // namespace
}  // namespace korvana
