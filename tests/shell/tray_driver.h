#pragma once
// The tray of a running Korvana, driven over D-Bus as a tray host drives it: the indicator's item
// object and its menu, read and clicked.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <gio/gio.h>

namespace korvana::shell::testing {

struct MenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    bool separator = false;
};

// The entry's id by its label, -1 when there is none.
int id_of(const std::vector<MenuEntry>& menu, const std::string& label);

struct Tray {
    GDBusConnection* bus = nullptr;  // not owned
    std::string dest;                // the unique bus name exporting the item
    std::string item;                // the item's object path
    std::string menu() const { return item + "/Menu"; }

    // The visible top-level entries, in order; empty when the menu does not answer.
    std::vector<MenuEntry> entries() const;
    int id_of(const std::string& label) const;
    bool has(const std::string& label) const { return id_of(label) >= 0; }
    void click(int id) const;
    // The item's Title property, empty when it does not answer.
    std::string title() const;
};

// The tray of process `pid` once its menu shows at least `entries` entries (those in `seen`, when
// given: a later read may time out on a busy program); none by `limit`.
std::optional<Tray> find_tray(GDBusConnection* bus, pid_t pid, std::size_t entries, std::chrono::milliseconds limit,
                              std::vector<MenuEntry>* seen = nullptr);

}  // namespace korvana::shell::testing
