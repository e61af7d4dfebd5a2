/*
 * Probes whether the session bus, and the Secret Service on it, can be reached; both checks block
 * the caller and turn a GLib error into an unavailable Error.
 */
#include "platform/session_services.h"

#include <gio/gio.h>

namespace korvana::platform {

namespace {

// Takes ownership of err and copies its message before freeing it; null gives "unknown error".
Error take(GError* err) {
    Error e{ErrorCode::unavailable, err && err->message ? err->message : "unknown error"};
    if (err) g_error_free(err);
    return e;
}

}  // namespace

Result<void> check_session_bus() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return std::unexpected(take(err));
    // Drops only this reference; GLib shares the connection across the process.
    g_object_unref(bus);
    return {};
}

Result<void> check_secret_service() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return std::unexpected(take(err));
    // Every D-Bus peer answers Ping; the bus starts the service first when it knows how.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    g_object_unref(bus);
    // An error reply gives null just as a time-out after 10 s does.
    if (!reply) return std::unexpected(take(err));
    g_variant_unref(reply);
    return {};
}

}  // namespace korvana::platform
