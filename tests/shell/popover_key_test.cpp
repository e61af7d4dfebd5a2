// A key the keyring refuses, in WebKitGTK: the page host on a dev service, its client secrets in a real
// gnome-keyring of the test's own that is locked. A run that misses a key opens the key page; the key
// typed there cannot be stored, and the page says so in the user's words, keeps what was typed and
// runs nothing, while the log says the key was not stored and why.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "platform/fake/private_session_bus.h"
#include "tests/shell/page_host.h"
#include "tests/shell/test_support/locked_keyring.h"
#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::read_all;
using korvana::shell::testing::start_host_on_a_locked_keyring;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;

TEST(popover_key, a_key_the_locked_keyring_refuses_is_said_on_the_key_page_and_nothing_runs) {
    korvana::platform::PrivateSessionBus bus;  // before the stage's X server and private environment
    if (!bus.start_keyring("key-run")) GTEST_SKIP() << "no dbus-daemon and gnome-keyring for a keyring of its own";
    PageHostStage s("key-refused", StageOptions{.host_args = {"--keyring"}, .reports = true, .start_host = false});
    ASSERT_TRUE(s.ready()) << s.context();
    ASSERT_TRUE(s.control("/_test/script/uppercase",
                          R"({"status":424,"body":"{\"code\":\"secret_missing\",\"host\":\"api.example.test\",)"
                          R"(\"name\":\"DEMO_KEY\"}"})"));
    korvana::platform::KeyringControl keyring{bus.address()};
    ASSERT_TRUE(start_host_on_a_locked_keyring(s, keyring));

    ASSERT_TRUE(s.open(1)) << s.context();
    XScene& x = s.scene();
    ASSERT_TRUE(s.start_from_list("upper")) << s.context();
    ASSERT_TRUE(s.wait_report("view", "secret", 20s)) << s.context();
    const std::size_t runs = s.count_requests("POST", "/v1/runs/segment");
    ASSERT_TRUE(s.wait_report("focus", "in #secret-value", 15s)) << s.context();  // typed into the key's field
    const std::string key = "sk42locked";
    x.type(key);
    x.key(XK_Return);
    ASSERT_TRUE(XScene::wait([&] { return s.count_command("secret_set") == 1; }, 15s)) << s.context();

    // In the user's words; the keyring's own reason goes to the log.
    const std::string said = "Could not store the key \xE2\x80\x94 the system keyring did not accept it, so nothing was "
                             "changed";
    ASSERT_TRUE(XScene::wait([&] { return s.text_of("secret-msg") == said; }, 20s)) << s.context();
    // Each element's text is its own line of the page's report, the live region's after the message's.
    EXPECT_TRUE(XScene::wait([&] { return s.text_of("announce") == s.text_of("secret-msg"); }, 10s))
        << "the reason is read out too: " << s.text_of("announce").value_or("(nothing)");
    EXPECT_TRUE(s.photograph("key-refused-by-the-locked-keyring"));
    EXPECT_EQ(s.report("view"), "secret") << "the key page stays for another try";
    EXPECT_EQ(s.count_requests("POST", "/v1/runs/segment"), runs) << "the run went out again without its key";

    const std::string log = read_all(s.dir() + "/host.log");
    EXPECT_NE(log.find("secrets: not stored DEMO_KEY for api.example.test (credential store write failed: "),
              std::string::npos) << s.context();
    EXPECT_EQ(log.find("secrets: stored"), std::string::npos) << s.context();
    EXPECT_EQ(log.find(key), std::string::npos) << "the key never reaches the log";
    EXPECT_EQ(keyring.items_under(korvana::testing_support::page_host_identifier, "client-secrets"), 0u)
        << keyring.error();
}

}  // namespace
