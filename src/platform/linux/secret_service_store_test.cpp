// The Secret Service store against a real gnome-keyring: the suite starts its own session bus and
// an unlocked keyring in a fresh directory, so it needs nothing from the environment it runs in.
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/fake/private_session_bus.h"

namespace korvana::platform {
namespace {

class SecretServiceStore : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_bus = new PrivateSessionBus();
        ASSERT_FALSE(s_bus->address().empty()) << "dbus-daemon gave no address";

        ASSERT_TRUE(s_bus->start_keyring("test-password")) << "gnome-keyring never took the Secret Service name";
    }
    static void TearDownTestSuite() {
        // The keyring daemon leaves with the bus.
        delete s_bus;
        s_bus = nullptr;
    }

    static inline PrivateSessionBus* s_bus = nullptr;
};

TEST_F(SecretServiceStore, stores_reads_replaces_and_deletes) {
    auto& store = secret_service_store();
    auto missing = store.get("app.test", "session");
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);

    const std::string token = "tok-\xC3\xA9-[]{}\"\\ end";
    ASSERT_TRUE(store.set("app.test", "session", token).has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), token);
    // Entries are kept apart by service and by account.
    EXPECT_EQ(store.get("app.other", "session").value(), std::nullopt);
    EXPECT_EQ(store.get("app.test", "client-secrets").value(), std::nullopt);

    ASSERT_TRUE(store.set("app.test", "session", "second").has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), "second");

    ASSERT_TRUE(store.remove("app.test", "session").has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), std::nullopt);
    EXPECT_TRUE(store.remove("app.test", "session").has_value()) << "deleting a missing entry is no error";
}

TEST_F(SecretServiceStore, a_long_json_list_round_trips_exactly) {
    auto& store = secret_service_store();
    std::string list = "[";
    for (int i = 0; i < 200; ++i) {
        if (i) list += ',';
        list += R"({"host":"h)" + std::to_string(i) + R"(.example","name":"k","value":"v\tx"})";
    }
    list += ']';
    ASSERT_TRUE(store.set("app.test", "client-secrets", list).has_value());
    EXPECT_EQ(store.get("app.test", "client-secrets").value(), list);
    EXPECT_FALSE(store.set("app.test", "x", std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace korvana::platform
