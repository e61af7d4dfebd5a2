// A Secret Service that takes every call and never answers, as one stuck behind an unlock prompt
// does: each store call ends with an error at its time limit, and calls that meet wait their turn
// no longer than that.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/fake/private_session_bus.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;

// Owns org.freedesktop.secrets on its own connection and drops every method call sent to it, so
// the caller waits for a reply that never comes.
class SilentSecretService {
public:
    explicit SilentSecretService(const std::string& address) {
        GError* err = nullptr;
        m_conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!m_conn) {
            g_error_free(err);
            return;
        }
        g_dbus_connection_add_filter(m_conn, &SilentSecretService::swallow, this, nullptr);
        GVariant* r = g_dbus_connection_call_sync(m_conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
        if (!r) {
            g_error_free(err);
            return;
        }
        guint32 reply = 0;
        g_variant_get(r, "(u)", &reply);
        g_variant_unref(r);
        m_owned = reply == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
    }
    ~SilentSecretService() {
        if (m_conn) {
            g_dbus_connection_close_sync(m_conn, nullptr, nullptr);
            g_object_unref(m_conn);
        }
    }
    bool owned() const { return m_owned; }
    int swallowed() const { return m_swallowed.load(); }

private:
    static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            static_cast<SilentSecretService*>(self)->m_swallowed.fetch_add(1);
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* m_conn = nullptr;
    bool m_owned = false;
    std::atomic<int> m_swallowed{0};
};

TEST(secret_service_store, a_service_that_never_answers_fails_each_call_at_its_limit) {
    PrivateSessionBus bus;
    ASSERT_FALSE(bus.address().empty());
    SilentSecretService service{bus.address()};
    ASSERT_TRUE(service.owned());
    auto store = make_secret_service_store(500ms);

    auto timed = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        auto r = call();
        return std::make_pair(std::move(r), std::chrono::steady_clock::now() - start);
    };
    auto [got, got_took] = timed([&] { return store->get("app.test", "client-secrets"); });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::unavailable);
    EXPECT_EQ(got.error().message, "credential store read failed: no answer within 500 ms");
    EXPECT_GE(got_took, 450ms);
    EXPECT_LT(got_took, 20s) << "bounded by its own limit, not by D-Bus's 25 s reply time-out";

    auto [set, set_took] = timed([&] { return store->set("app.test", "client-secrets", "[]"); });
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, "credential store write failed: no answer within 500 ms");
    EXPECT_LT(set_took, 20s);
    auto [removed, removed_took] = timed([&] { return store->remove("app.test", "client-secrets"); });
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, "credential store delete failed: no answer within 500 ms");
    EXPECT_LT(removed_took, 20s);
    EXPECT_GE(service.swallowed(), 3) << "the calls did reach the silent service";

    // Calls that meet are taken one at a time; each still ends, at most one limit after its turn came.
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (!store->get("app.test", "session")) failed.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace korvana::platform
