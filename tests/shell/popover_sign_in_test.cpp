// Signing in from the popover in WebKitGTK, with a browser that comes back late: the page host on a
// dev service, its session token in a real gnome-keyring of the test's own that is locked, and the
// desktop's default browser a recorder. While the browser is away, other requests reach the loopback
// port (the port is readable by any local program); they are refused and end nothing, and the real
// callback then signs the page in. The locked keyring refuses the token: it serves the page all the
// same, the popover says it lasts until Korvana quits, and the log says it was not stored.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "net/query.h"
#include "platform/fake/private_session_bus.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support/locked_keyring.h"
#include "tests/shell/test_support/page_host_stage.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_browser.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::read_all;
using korvana::shell::testing::start_host_on_a_locked_keyring;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;

// The first address the recorder was given, once it has one.
std::optional<std::string> opened(const std::filesystem::path& record, std::chrono::milliseconds limit) {
    std::string line;
    XScene::wait([&] {
        line = read_all(record.string());
        return line.find('\n') != std::string::npos;
    }, limit);
    if (line.find('\n') == std::string::npos) return std::nullopt;
    return line.substr(0, line.find('\n'));
}

TEST(popover_sign_in, stray_requests_end_nothing_and_a_token_the_locked_keyring_refuses_serves_this_run) {
    korvana::platform::PrivateSessionBus bus;  // before the stage's X server and private environment
    if (!bus.start_keyring("sign-in-run")) GTEST_SKIP() << "no dbus-daemon and gnome-keyring for a keyring of its own";
    PageHostStage s("sign-in", StageOptions{.host_args = {"--keyring"}, .reports = true, .start_host = false});
    ASSERT_TRUE(s.ready()) << s.context();
    const auto record = korvana::testing_support::install_recording_browser(s.dir() + "/data", s.dir() + "/config");
    const std::string token = "tok-page-run";
    ASSERT_TRUE(s.control("/_test/auth-script", R"({"token":")" + token + R"("})"));
    ASSERT_TRUE(s.control("/_test/script/uppercase", R"({"status":402,"body":"{\"message\":\"out of credits\"}"})"));
    korvana::platform::KeyringControl keyring{bus.address()};
    ASSERT_TRUE(start_host_on_a_locked_keyring(s, keyring));

    // Signed out, a run the account cannot pay for asks the user to sign in; then the GitHub button.
    ASSERT_TRUE(s.open(1)) << s.context();
    XScene& x = s.scene();
    ASSERT_TRUE(s.start_from_list("upper")) << s.context();
    ASSERT_TRUE(s.wait_report("view", "signin", 20s)) << s.context();
    x.key(XK_Tab);
    x.key(XK_Tab);
    std::this_thread::sleep_for(200ms);
    x.key(XK_Return);
    const auto url = opened(record, 20s);
    ASSERT_TRUE(url) << "no browser was opened\n" << s.context();
    ASSERT_TRUE(url->starts_with(s.url() + "/auth/github/start?port=")) << *url;
    const int port = std::atoi(korvana::net::query_value(*url, "port").value_or("0").c_str());
    const std::string state = korvana::net::query_value(*url, "state").value_or("");

    // What reaches the port before the browser does.
    const std::pair<const char*, std::string> strays[] = {
        {"POST", "/cb?token=evil&state=" + state},
        {"GET", "/cbx?token=evil&state=" + state},
        {"GET", "/cb?token=evil"},
        {"GET", "/cb?token=evil&state=0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"GET", "/favicon.ico"},
    };
    for (const auto& [method, target] : strays) {
        SCOPED_TRACE(std::string{method} + " " + target);
        const auto answer = korvana::testing::raw_request(port, method, target);
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_EQ(s.report("view"), "signin") << "the page still waits for the browser";

    // The browser comes back through the service's redirect.
    const std::string back =
        korvana::testing::run_capture("curl -s -o /dev/null -w '%{redirect_url}' '" + *url + "'");
    ASSERT_TRUE(back.starts_with("http://127.0.0.1:" + std::to_string(port) + "/cb?")) << back;
    EXPECT_EQ(korvana::testing::run_capture("curl -s -o /dev/null -w '%{http_code}' '" + back + "'"), "200");

    // Signed in: the page asks for its account and runs the action again, both with a bearer now (the
    // service's log hides the token itself), the run with the token the native side keeps.
    auto with_bearer = [&](const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : s.requests())
            n += r.value("method", "") == method && r.value("path", "") == path &&
                 r["headers"].dump().find("Bearer <redacted>") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(XScene::wait([&] { return with_bearer("GET", "/v1/me") > 0; }, 20s)) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return with_bearer("POST", "/v1/runs/segment") > 0; }, 20s)) << s.context();
    // The popover says the sign-in lasts only until Korvana quits, not just that the account is signed in.
    EXPECT_TRUE(XScene::wait([&] {
        return s.text_of("account-left").value_or("").find(" · until Korvana quits") != std::string::npos;
    }, 20s)) << s.context();
    const std::string log = read_all(s.dir() + "/host.log");
    EXPECT_NE(log.find("sign-in: session token not stored in keychain (credential store write failed: "),
              std::string::npos) << s.context();
    EXPECT_NE(log.find("); signed in for this run only"), std::string::npos) << s.context();
    EXPECT_EQ(log.find("session token stored in keychain"), std::string::npos) << s.context();
    EXPECT_EQ(log.find(token), std::string::npos) << "the token never reaches the log";
    EXPECT_EQ(keyring.items_under(korvana::testing_support::page_host_identifier, "session"), 0u) << keyring.error();
}

}  // namespace
