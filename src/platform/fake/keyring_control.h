#pragma once
// What a test does to its own gnome-keyring (see private_session_bus.h) over the bus, beside the store
// under test: lock the default collection, let the keyring's unlock prompt show on a display of the
// test's own, and count the items under a service and account, locked ones included. Needs gio.
#include <gio/gio.h>

#include <optional>
#include <string>

namespace korvana::platform {

class KeyringControl {
public:
    explicit KeyringControl(const std::string& bus_address) {
        GError* err = nullptr;
        m_conn = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        take(err);
    }
    ~KeyringControl() {
        if (m_conn) g_object_unref(m_conn);
    }
    KeyringControl(const KeyringControl&) = delete;
    KeyringControl& operator=(const KeyringControl&) = delete;

    // Why the last step failed.
    const std::string& error() const { return m_error; }

    // True once the keyring says its default collection is locked.
    bool lock_default_collection() {
        GVariant* alias = secrets("ReadAlias", g_variant_new("(s)", "default"));
        if (alias == nullptr) return false;
        const gchar* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        const char* paths[] = {path};
        GVariant* locked = secrets("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
        g_variant_unref(alias);
        if (locked == nullptr) return false;
        GVariant* done = g_variant_get_child_value(locked, 0);
        const bool ok = g_variant_n_children(done) == 1;
        g_variant_unref(done);
        g_variant_unref(locked);
        if (!ok) m_error = "the keyring locked nothing";
        return ok;
    }

    // The prompter is started by the bus, with the bus's activation environment.
    bool show_prompts_on(const std::string& display) {
        GVariantBuilder env;
        g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&env, "{ss}", "DISPLAY", display.c_str());
        GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "UpdateActivationEnvironment", g_variant_new("(a{ss})", &env));
        if (r) g_variant_unref(r);
        return r != nullptr;
    }

    // After a dismissed unlock prompt gnome-keyring (42) may leave the bus, and the bus starts it again
    // for the next call: a failed search is tried again for a while.
    std::optional<std::size_t> items_under(const std::string& service, const std::string& account) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (auto n = search(service, account)) return n;
            g_usleep(200'000);
        }
        return std::nullopt;
    }

private:
    std::optional<std::size_t> search(const std::string& service, const std::string& account) {
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
        g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
        GVariant* r = secrets("SearchItems", g_variant_new("(a{ss})", &attrs));
        if (r == nullptr) return std::nullopt;
        GVariant* unlocked = g_variant_get_child_value(r, 0);
        GVariant* locked = g_variant_get_child_value(r, 1);
        const std::size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
        g_variant_unref(unlocked);
        g_variant_unref(locked);
        g_variant_unref(r);
        return n;
    }

    GVariant* secrets(const char* method, GVariant* args) {
        return call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", method,
                    args);
    }
    GVariant* call(const char* dest, const char* path, const char* iface, const char* method, GVariant* args) {
        if (m_conn == nullptr) {
            g_variant_unref(g_variant_ref_sink(args));
            return nullptr;
        }
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(m_conn, dest, path, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
        take(err, method);
        return r;
    }
    void take(GError* err, const char* what = "connect") {
        if (err == nullptr) return;
        m_error = std::string{what} + ": " + err->message;
        g_error_free(err);
    }

    GDBusConnection* m_conn = nullptr;
    std::string m_error;
};

}  // namespace korvana::platform
