// Automatic fault reports against the dev account service: exact bodies, no identity at all, one
// attempt with one line for each outcome, and a watchdog that never waits for the network.
#include "account/fault_report/fault_report.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/token/session_token.h"
#include "dev_service.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/fake_task_runtime.h"
#include "platform/tasks.h"
#include "tests/support/loopback.h"

namespace korvana {
namespace {

using nlohmann::json;
using hotkey::FaultReason;
using namespace std::chrono_literals;

constexpr const char* key = "00112233445566778899aabbccddeeff0011223344556677";

std::vector<std::string> messages(const std::shared_ptr<LogRing>& ring) {
    std::vector<std::string> out;
    for (const auto& line : log_snapshot(ring)) out.push_back(line.substr(9));  // after "HH:MM:SS "
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::string closed_port_url() {
    auto l = testing::listen_on();
    const int port = l.port;
    ::close(l.fd);
    return fmt::format("http://127.0.0.1:{}", port);
}

TEST(FaultReport, bodies_are_exact_six_keys_and_no_diagnostics) {
    EXPECT_EQ(fault_report_body(FaultReason::hotkey_dead),
              R"j({"app_version":"0.6.4","body":"[automatic] hotkey listener stopped receiving input (watchdog alarm, repair did not restore it)","email":null,"kind":"diagnostics","name":null,"platform":"linux"})j");
    EXPECT_EQ(fault_report_body(FaultReason::hotkey_recovered),
              R"({"app_version":"0.6.4","body":"[automatic] hotkey listener recovered after a watchdog alarm","email":null,"kind":"diagnostics","name":null,"platform":"linux"})");
    EXPECT_EQ(fault_reason_text(FaultReason::hotkey_dead), "hotkey_dead");
    EXPECT_EQ(fault_reason_text(FaultReason::hotkey_recovered), "hotkey_recovered");
}

TEST(FaultReport, each_outcome_is_one_line_and_one_attempt) {
    devservice::DevService service{key};
    ASSERT_GT(service.start(0), 0);
    // A service that answers gets a limit it cannot miss on a busy machine; the stall holds its answer
    // for several times the limit it is given, so only the limit can end that call.
    struct Case { const char* name; std::string backend; json script; std::string line_start; std::chrono::milliseconds limit; };
    const Case cases[] = {
        {"accepted", service.base_url(), json::object(), "fault report: hotkey_dead sent", 30s},
        {"a 2xx with a body", service.base_url(), json{{"status", 201}}, "fault report: hotkey_dead sent", 30s},
        {"refused", service.base_url(), json{{"status", 401}}, "fault report: hotkey_dead HTTP 401", 30s},
        {"rate limited", service.base_url(), json{{"status", 429}}, "fault report: hotkey_dead HTTP 429", 30s},
        {"unreachable", closed_port_url(), json::object(), "fault report: hotkey_dead failed: ", 30s},
        {"a stall past the limit", service.base_url(), json{{"delay_ms", 3000}}, "fault report: hotkey_dead failed: ", 400ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.reset();
        ASSERT_EQ(service.set_feedback_script(c.script), std::nullopt);
        auto ring = new_log_ring();
        send_fault_report(c.backend + "/v1/feedback", fault_report_body(FaultReason::hotkey_dead), ring, "hotkey_dead",
                          c.limit);
        const auto lines = messages(ring);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
        if (c.line_start.ends_with(": ")) {
            EXPECT_GT(lines[0].size(), c.line_start.size()) << "the client's words follow";
        }
        // A call that ended at its limit may have been given up before the service read it.
        const std::size_t want = c.backend == service.base_url() ? 1u : 0u;
        EXPECT_TRUE(wait_for([&] { return service.requests().size() >= want; }));
        EXPECT_EQ(service.requests().size(), want) << "exactly one attempt";
    }
}

// Signed in or not, the report names no one: no client key, no bearer, no device id.
TEST(FaultReport, no_identity_while_signed_in_and_the_watchdog_is_back_at_once) {
    platform::FakeCredentialStore store;
    auto cache = std::make_shared<TokenCache>(store, "app.korvana.faulttest");
    cache->store_session_token("tok-signed-in");
    set_session_token_cache(cache);
    ASSERT_EQ(read_session_token(), std::optional<std::string>{"tok-signed-in"});

    devservice::DevService service{key};
    ASSERT_GT(service.start(0), 0);
    ASSERT_EQ(service.set_feedback_script(json{{"delay_ms", 2000}}), std::nullopt);
    auto runtime = platform::make_thread_pool_runtime(2, 4);
    auto ring = new_log_ring();
    const WatchdogContext context{service.base_url(), ring, runtime.get()};

    const auto start = std::chrono::steady_clock::now();
    queue_hotkey_fault_report(context, FaultReason::hotkey_dead);
    const auto took = std::chrono::steady_clock::now() - start;
    // Waiting for the service would take its 2 s; half of that leaves a busy machine room to queue.
    EXPECT_LT(took, 1s) << "the watchdog's thread must not wait for the service";
    EXPECT_EQ(messages(ring), std::vector<std::string>{"fault report: queued (hotkey_dead)"});

    ASSERT_TRUE(wait_for([&] { return messages(ring).size() == 2; })) << ::testing::PrintToString(messages(ring));
    EXPECT_EQ(messages(ring)[1], "fault report: hotkey_dead sent");
    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/v1/feedback");
    EXPECT_EQ(sent[0].body, fault_report_body(FaultReason::hotkey_dead));
    EXPECT_EQ(sent[0].header("Content-Type"), std::optional<std::string>{"application/json"});
    for (const char* name : {"x-api-key", "Authorization", "x-device-id", "Cookie"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sent[0].header(name), std::nullopt);
    }
    set_session_token_cache(nullptr);
}

// A failed alarm report does not stop the recovery's: each is sent on its own.
TEST(FaultReport, a_recovery_is_sent_after_a_failed_alarm) {
    devservice::DevService service{key};
    ASSERT_GT(service.start(0), 0);
    platform::FakeTaskRuntime tasks;
    auto ring = new_log_ring();
    queue_fault_report(tasks, closed_port_url(), ring, FaultReason::hotkey_dead, 2s);
    queue_fault_report(tasks, service.base_url(), ring, FaultReason::hotkey_recovered, 2s);
    EXPECT_EQ(tasks.spawned_blocking(), 2) << "the send goes to the blocking pool";
    EXPECT_EQ(messages(ring), (std::vector<std::string>{"fault report: queued (hotkey_dead)",
                                                       "fault report: queued (hotkey_recovered)"}));
    tasks.run_all();
    const auto lines = messages(ring);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].starts_with("fault report: hotkey_dead failed: ")) << lines[2];
    EXPECT_EQ(lines[3], "fault report: hotkey_recovered sent");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].body, fault_report_body(FaultReason::hotkey_recovered));
}

}  // namespace
}  // namespace korvana
