// Storing a client secret while the keyring is locked, against a real gnome-keyring on a session bus of
// the test's own: the read finds no entry, the write is refused, and the key must not pass for kept.
// One process, one bus: the Secret Service client stays on the bus it first met.
#include <gtest/gtest.h>

#include <chrono>

#include "core/base/client_secrets.h"
#include "platform/credential_store.h"
#include "platform/fake/keyring_control.h"
#include "platform/fake/private_session_bus.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;

// The ring's lines without their time of day.
std::vector<std::string> lines(const std::shared_ptr<LogRing>& ring) {
    std::vector<std::string> out;
    for (const auto& line : log_snapshot(ring)) out.push_back(line.substr(9));
    return out;
}

TEST(client_secrets_with_a_locked_keyring, a_refused_key_is_rejected_and_logged_as_not_stored) {
    platform::PrivateSessionBus bus;
    if (!bus.start_keyring("locked-secrets")) GTEST_SKIP() << "no dbus-daemon and gnome-keyring for a keyring of its own";
    platform::KeyringControl keyring{bus.address()};
    const std::string service = "app.korvana.test-secrets-locked";
    auto store = platform::make_secret_service_store(1500ms);
    // The keyring works while open: the same store keeps a key then, and the delete takes it away.
    ClientSecrets secrets{*store, service};
    auto ring = new_log_ring();
    ASSERT_EQ(secrets.secret_set(ring, "api.example", "KEY", "open-value"), std::nullopt);
    ASSERT_EQ(keyring.items_under(service, "client-secrets"), 1u) << keyring.error();
    ASSERT_EQ(secrets.secret_delete(ring, "api.example", "KEY"), std::nullopt);
    ASSERT_EQ(keyring.items_under(service, "client-secrets"), 0u) << keyring.error();

    ASSERT_TRUE(keyring.lock_default_collection()) << keyring.error();
    const std::string value = "sk-locked-4d2c";
    ring = new_log_ring();
    const auto rejected = secrets.secret_set(ring, "api.example", "KEY", value);
    ASSERT_TRUE(rejected.has_value()) << "a refused key was answered as stored";
    EXPECT_TRUE(rejected->starts_with("the keyring did not take it, nothing was changed: credential store write "
                                      "failed: "))
        << *rejected;
    EXPECT_EQ(rejected->find(value), std::string::npos);
    EXPECT_EQ(keyring.items_under(service, "client-secrets"), 0u) << "nothing was stored " << keyring.error();
    const auto said = lines(ring);
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_TRUE(said[0].starts_with("secrets: not stored KEY for api.example (credential store write failed: "))
        << said[0];
    EXPECT_EQ(said[0].find(value), std::string::npos) << said[0];
    EXPECT_EQ(secrets.secret_list(), nlohmann::json::array());
}

}  // namespace
}  // namespace korvana
