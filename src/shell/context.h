#pragma once
// The bundle the shell runs with: the compiled-in configuration, the page table, the icons,
// the package information, the command authority and the shell's own page scripts.
// Built once before the shell runs; read-only afterwards, so any thread may read it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/asset_table.h"
#include "shell/shell.h"

namespace korvana::shell {

// One window the configuration declares; the shell creates it at start.
struct WindowConfig {
    WindowSpec spec;
    bool shadow = true;
};

struct PackageInfo {
    std::string name;
    std::string version;  // semantic version text
    int major = 0, minor = 0, patch = 0;
    std::vector<std::string> authors;
    std::string description;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;                 // the configured policy; the shell adds nonces and hashes per page
    bool global_page_interface = true;
    nlohmann::json updater;          // {"endpoints": [...], "pubkey": "...", "windows": {...}}
};

// Which of the shell's own operations the pages of which windows may use.
struct WindowCapability {
    std::string identifier;
    std::vector<std::string> windows;  // exact labels
    bool local_pages_only = true;
    std::set<std::string, std::less<>> granted;
};

class CommandAuthority {
public:
    std::vector<WindowCapability> capabilities;
    // Application commands never come here; only the shell's own operations ("window.set_size").
    bool is_allowed(std::string_view operation, std::string_view window_label, bool own_page) const {
        for (const WindowCapability& cap : capabilities) {
            if (!cap.granted.contains(operation)) continue;
            if (cap.local_pages_only && !own_page) continue;
            if (std::find(cap.windows.begin(), cap.windows.end(), window_label) != cap.windows.end()) return true;
        }
        return false;
    }
};

struct ShellContext {
    AppConfig config;
    AssetTable assets;
    std::optional<Icon> default_window_icon;
    PackageInfo package;
    CommandAuthority authority;
    std::vector<std::string_view> page_scripts;  // in injection order
    std::string backend_origin;                  // scheme and host of the account service
};

}  // namespace korvana::shell
