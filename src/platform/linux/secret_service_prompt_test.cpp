// A locked keyring whose unlock prompt shows on a display and is never answered: the store call ends
// with an error soon after its time limit, and the next calls still get their turn and end. A real
// gnome-keyring on a session bus and a display of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/credential_store.h"
#include "platform/fake/keyring_control.h"
#include "platform/fake/private_session_bus.h"
#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;

TEST(secret_service_store, a_locked_keyring_whose_prompt_nobody_answers_fails_each_call_in_bounded_time) {
    PrivateSessionBus bus;
    if (!bus.start_keyring("prompt-run")) GTEST_SKIP() << "no dbus-daemon and gnome-keyring for a keyring of its own";
    auto xvfb = korvana::testing::Child::spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                                                "tcp"});
    korvana::testing::StopAtScopeEnd stop_xvfb{xvfb};
    const auto display = xvfb.line_with("", 10'000ms);
    ASSERT_TRUE(display) << "Xvfb did not start";
    KeyringControl keyring{bus.address()};
    ASSERT_TRUE(keyring.show_prompts_on(":" + *display)) << keyring.error();
    auto store = make_secret_service_store(500ms);
    ASSERT_TRUE(store->set("app.test", "session", "before").has_value());
    ASSERT_TRUE(keyring.lock_default_collection()) << keyring.error();

    auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional<Error>{result.error()}; };
    auto timed = [](const char* what, const std::function<std::optional<Error>()>& call) {
        const auto start = std::chrono::steady_clock::now();
        const auto returned = korvana::testing::returns_within(30s, what, call);
        return std::make_pair(returned, std::chrono::steady_clock::now() - start);
    };

    // The write meets the unlock prompt and is cancelled at its limit.
    const auto [written, write_took] = timed("write", [&] { return error_of(store->set("app.test", "session", "x")); });
    ASSERT_TRUE(written.has_value());
    ASSERT_TRUE(written->has_value()) << "a locked keyring took the write without its prompt";
    EXPECT_EQ((*written)->code, ErrorCode::unavailable);
    EXPECT_EQ((*written)->message, "credential store write failed: no answer within 500 ms");
    EXPECT_GE(write_took, 500ms) << "it waited for the prompt";
    EXPECT_LT(write_took, 15s);

    // Later calls get their turn and end too: at their limit when the keyring prompts again, at once
    // when the keyring went away after the dismissed prompt (gnome-keyring 42 may).
    const std::pair<const char*, std::function<std::optional<Error>()>> later[] = {
        {"read", [&] { return error_of(store->get("app.test", "session")); }},
        {"delete", [&] { return error_of(store->remove("app.test", "session")); }},
    };
    for (const auto& [what, call] : later) {
        SCOPED_TRACE(what);
        const auto [failed, took] = timed(what, call);
        ASSERT_TRUE(failed.has_value());
        EXPECT_TRUE(failed->has_value()) << "a locked keyring answered without its prompt";
        EXPECT_LT(took, 15s);
    }
    EXPECT_EQ(keyring.items_under("app.test", "session"), 1u) << "the entry is untouched " << keyring.error();
}

}  // namespace
}  // namespace korvana::platform
