/*
 * Finds the tray item that a process exports on the bus, then reads and clicks its menu through
 * synchronous D-Bus calls. find_tray comes first: it goes from the process id to the bus names,
 * from a name to the item's path, and from there to the menu, polling until enough entries show.
 * The Tray it returns holds just the connection and the two addresses, so each later read or click
 * is a fresh round trip. A failed call shows up as an empty result, not as an error.
 */
#include "tests/shell/tray_driver.h"

#include <thread>

namespace korvana::shell::testing {

namespace {

// A call that answers none on any error; a busy program may not answer within the time-out, so
// callers ask again until their own deadline.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args) {
    GError* err = nullptr;
    // A floating `args` is consumed here, so callers build it inline and don't unref it; the reply
    // is theirs to unref. The time-out is 2000 ms.
    GVariant* r = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) g_error_free(err);
    return r;
}

// The unique bus names owned by the process `pid` (GTK's accessibility bridge has one of its own).
std::vector<std::string> bus_names_of(GDBusConnection* bus, pid_t pid) {
    std::vector<std::string> found;
    GVariant* names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr);
    if (!names) return found;
    GVariantIter* it = nullptr;
    const char* name = nullptr;
    g_variant_get(names, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
        // Well-known names are skipped: their owner is listed under its unique name too and would
        // be found twice.
        if (name[0] != ':') continue;
        GVariant* p = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        // A connection can close between the listing and this question; that name is passed over.
        if (!p) continue;
        guint32 owner = 0;
        g_variant_get(p, "(u)", &owner);
        g_variant_unref(p);
        if (static_cast<pid_t>(owner) == pid) found.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
}

// The indicator's object: a child node of /org/ayatana/NotificationItem named after its id.
std::string item_path(GDBusConnection* bus, const std::string& dest) {
    const std::string base = "/org/ayatana/NotificationItem";
    GVariant* xml = call(bus, dest, base, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    if (!xml) return "";
    const char* text = nullptr;
    g_variant_get(xml, "(&s)", &text);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text, nullptr);
    std::string path;
    // Node paths in the XML are relative: a first child "abc" gives
    // "/org/ayatana/NotificationItem/abc".
    if (info && info->nodes && info->nodes[0]) path = base + "/" + info->nodes[0]->path;
    if (info) g_dbus_node_info_unref(info);
    // `text` points into `xml`, so this has to come after the parsing.
    g_variant_unref(xml);
    return path;
}

}  // namespace

int id_of(const std::vector<MenuEntry>& menu, const std::string& label) {
    for (const auto& e : menu)
        if (e.label == label) return e.id;
    return -1;
}

std::vector<MenuEntry> Tray::entries() const {
    std::vector<MenuEntry> out;
    // Parent 0 is the menu's root, -1 asks for all levels and the empty list for all properties.
    // Submenus arrive as well, but the loop reads the root's direct children only.
    GVariant* r = call(bus, dest, menu(), "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        g_variant_get_child(child, 0, "i", &e.id);
        GVariant* props = g_variant_get_child_value(child, 1);
        const char* s = nullptr;
        // The menu protocol leaves out properties at their default, so a missing "enabled" or
        // "visible" has to count as true.
        gboolean b = TRUE;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
        gboolean visible = TRUE;
        g_variant_lookup(props, "visible", "b", &visible);
        if (visible) out.push_back(e);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

// The qualifier is needed because this member hides the free function. -1 can also mean that the
// menu did not answer.
int Tray::id_of(const std::string& label) const { return testing::id_of(entries(), label); }

void Tray::click(int id) const {
    GVariant* r = call(bus, dest, menu(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    // A click that failed looks like one that worked, so callers have to check for its effect.
    if (r) g_variant_unref(r);
}

std::string Tray::title() const {
    GVariant* r = call(bus, dest, item, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // A value of another type reads as an empty title.
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

std::optional<Tray> find_tray(GDBusConnection* bus, pid_t pid, std::size_t entries, std::chrono::milliseconds limit,
                              std::vector<MenuEntry>* seen) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Tray t{bus, "", ""};
    for (;;) {
        // The item may be exported before its menu is filled in: look again until it is.
        if (t.item.empty())
            for (const auto& name : bus_names_of(bus, pid))
                if (auto p = item_path(bus, name); !p.empty()) {
                    // Kept across rounds: once the item is found, later rounds read just the menu.
                    t.dest = name;
                    t.item = p;
                    break;
                }
        if (!t.item.empty()) {
            auto menu = t.entries();
            // Separators count, hidden entries don't. With `entries` 0 even an unanswered menu
            // passes.
            if (menu.size() >= entries) {
                if (seen) *seen = std::move(menu);
                return t;
            }
        }
        // Tested after the attempt, so a zero limit still gets one try. A round may overrun: with
        // 1000 ms left, a menu read that times out ends after about 2000.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace korvana::shell::testing
