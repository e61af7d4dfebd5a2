// Signing in while the keyring is locked, against a real gnome-keyring on a session bus of the test's
// own: the write fails (at once when no unlock prompt can be shown, at the store's time limit when a
// prompt waits for an answer that never comes), the sign-in still answers the token and the log says
// it was not stored. One process, one bus: the Secret Service client stays on the bus it first met.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "account/sign_in.h"
#include "core/token/session_token.h"
#include "net/query.h"
#include "platform/credential_store.h"
#include "platform/fake/keyring_control.h"
#include "platform/fake/private_session_bus.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;

// The browser coming straight back with a token and the sign-in's own state.
class ReturningBrowser final : public platform::UrlOpener {
public:
    explicit ReturningBrowser(std::string token) : m_token{std::move(token)} {}
    ~ReturningBrowser() override {
        if (m_thread.joinable()) m_thread.join();
    }
    Result<void> open(std::string_view url) override {
        const int port = std::atoi(net::query_value(url, "port").value_or("0").c_str());
        const std::string target = "/cb?token=" + m_token + "&state=" + net::query_value(url, "state").value_or("");
        if (m_thread.joinable()) m_thread.join();
        m_thread = std::thread([this, port, target] {
            const auto answer = testing::raw_request(port, "GET", target);
            std::lock_guard lock{m_mutex};
            m_status = answer.status;
        });
        return {};
    }
    int status() {
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard lock{m_mutex};
        return m_status;
    }

private:
    std::string m_token;
    std::thread m_thread;
    std::mutex m_mutex;
    int m_status = 0;
};

// The lines of the sign-in that speak of the token, without their time of day.
std::vector<std::string> token_lines(const std::shared_ptr<LogRing>& ring) {
    std::vector<std::string> out;
    for (const auto& line : log_snapshot(ring))
        if (line.substr(9).starts_with("sign-in: session token")) out.push_back(line.substr(9));
    return out;
}

TEST(sign_in_with_a_locked_keyring, the_token_serves_this_run_and_the_log_says_it_was_not_stored) {
    platform::PrivateSessionBus bus;
    if (!bus.start_keyring("locked-run")) GTEST_SKIP() << "no dbus-daemon and gnome-keyring for a keyring of its own";
    platform::KeyringControl keyring{bus.address()};
    const std::string service = "app.korvana.test-locked";
    auto store = platform::make_secret_service_store(1500ms);
    // An entry put in while the keyring was open shows that a locked one still lists its items.
    ASSERT_TRUE(store->set(service, "client-secrets", "[]").has_value());
    ASSERT_TRUE(keyring.lock_default_collection()) << keyring.error();
    ASSERT_EQ(keyring.items_under(service, "client-secrets"), 1u) << keyring.error();

    auto sign_in_once = [&](const std::string& token) {
        set_session_token_cache(std::make_shared<TokenCache>(*store, service));
        auto ring = new_log_ring();
        ReturningBrowser browser{token};
        const auto got = loopback_sign_in("github", "http://127.0.0.1:1", ring, browser);
        EXPECT_EQ(got ? got->token : "<" + got.error() + ">", token);
        EXPECT_FALSE(got && got->kept) << "the page is told it serves this run only";
        EXPECT_EQ(browser.status(), 200) << "the page is answered as after any sign-in";
        EXPECT_EQ(read_session_token(), token);
        EXPECT_EQ(keyring.items_under(service, "session"), 0u) << "nothing was stored " << keyring.error();
        for (const auto& line : log_snapshot(ring)) EXPECT_EQ(line.find(token), std::string::npos) << line;
        return token_lines(ring);
    };

    {
        SCOPED_TRACE("no unlock prompt can be shown");
        const auto said = sign_in_once("tok-locked-1");
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_TRUE(said[0].starts_with(
            "sign-in: session token not stored in keychain (credential store write failed: "))
            << said[0];
        EXPECT_TRUE(said[0].ends_with("); signed in for this run only")) << said[0];
    }
    {
        SCOPED_TRACE("an unlock prompt that nobody answers");
        auto xvfb = testing::Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"});
        korvana::testing::StopAtScopeEnd stop_xvfb{xvfb};
        const auto display = xvfb.line_with("", 10'000ms);
        ASSERT_TRUE(display) << "Xvfb did not start";
        ASSERT_TRUE(keyring.show_prompts_on(":" + *display)) << keyring.error();
        const auto start = std::chrono::steady_clock::now();
        const auto said = testing::returns_within(30s, "the sign-in", [&] { return sign_in_once("tok-locked-2"); });
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(said.has_value());
        EXPECT_EQ(*said, (std::vector<std::string>{"sign-in: session token not stored in keychain (credential store "
                                                  "write failed: no answer within 1500 ms); signed in for this run "
                                                  "only"}));
        EXPECT_GE(took, 1500ms) << "the write waited for the prompt";
    }
}

}  // namespace
}  // namespace korvana
