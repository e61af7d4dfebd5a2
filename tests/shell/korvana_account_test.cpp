// Korvana itself, started with a session token already in the keyring and an account document on
// the dev service at the build's own account-service address: the account's action configuration is
// in settings.json after start-up, and the log says it was adopted.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dev_service.h"
#include "platform/credential_store.h"
#include "tests/shell/test_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using korvana::shell::testing::read_all;

// Tests the condition about every 100 ms on the calling thread, and once more after the limit, so
// a change during the last sleep still counts. The condition runs many times and must bear
// repeating.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A file that is missing, empty or caught half-written gives nullopt rather than an exception: the
// false argument makes the parser return a discarded value. A polling caller can then simply try
// again.
std::optional<json> read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

TEST(korvana_account, the_accounts_action_config_is_adopted_at_start_up) {
    ::unsetenv("DISPLAY");
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana-account");
    // The real keyring, as Korvana reads it: without a Secret Service there is nothing to start with.
    auto store = korvana::platform::make_secret_service_store(10s);
    // The process id sets this run's token apart, so the header and log checks below can't match
    // one left by another run.
    const std::string token = "tok-account-run-" + std::to_string(::getpid());
    if (auto put = store->set(KORVANA_APP_ID, "session", token); !put)
        GTEST_SKIP() << "no Secret Service on this bus: " << put.error().message;
    // Runs on every way out, including a failed ASSERT, which returns from the test body. Being
    // declared before the process guard, it is destroyed after it, so the entry outlives Korvana.
    struct ForgetToken {
        korvana::platform::CredentialStore& store;
        ~ForgetToken() { (void)store.remove(KORVANA_APP_ID, "session"); }
    } forget{*store};

    // Taken before the service binds the fixed port and, as locals go in reverse order, given up
    // only after the service is destroyed.
    korvana::shell::testing::BackendPortLock port_lock;
    korvana::devservice::DevService service{KORVANA_CLIENT_KEY_FOR_TESTS};
    ASSERT_EQ(service.start(KORVANA_BACKEND_PORT), KORVANA_BACKEND_PORT)
        << "something else listens on the build's account-service port";
    const json config = {{"word_count", {{"lang", "de"}, {"limit", 3}}}, {"uppercase", json::object()}};
    service.set_account_settings(token, json{{"action_config", config}, {"theme", "not taken: only action_config travels"}});

    const std::string log = dir + "/korvana.log";
    const std::string settings = dir + "/data/" KORVANA_APP_ID "/settings.json";
    // Started last, because the token, the document and the listening service must be in place
    // before start-up looks for them.
    const pid_t pid = korvana::shell::testing::spawn_logged(KORVANA_EXE, {}, log);
    ASSERT_GT(pid, 0);
    // Asks with SIGTERM first; if no exit is seen within 10 s, it kills the child and reaps it so
    // no zombie stays.
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            if (!korvana::shell::testing::wait_exit(pid, 10s)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } stop{pid};

    // The file and the log line are written separately, so both must hold in the same poll.
    const bool adopted = wait_for([&] {
        auto doc = read_json(settings);
        return doc && doc->contains("action_config") && (*doc)["action_config"] == config &&
               read_all(log).find("settings sync: adopted account settings") != std::string::npos;
    }, 90s);
    ASSERT_TRUE(adopted) << read_all(log) << "\nsettings.json: " << read_all(settings);
    const auto doc = read_json(settings);
    // A missing theme reads as "" and passes too; only the account's marker text fails.
    EXPECT_NE((*doc).value("theme", ""), "not taken: only action_config travels");
    EXPECT_EQ(read_all(log).find(token), std::string::npos) << "the token never reaches the log";

    std::size_t gets = 0;
    for (const auto& r : service.requests()) {
        if (r.path != "/v1/settings") continue;
        EXPECT_EQ(r.method, "GET") << "nothing local to push: the account's copy wins";
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>{"Bearer " + token});
        ++gets;
    }
    EXPECT_EQ(gets, 1u);
}

}  // namespace
