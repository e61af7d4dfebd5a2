#pragma once
// The application's one shared state, built by setup_app, which hands each module what it uses of it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/base/settings.h"
#include "platform/credential_store.h"
#include "platform/url_opener.h"

namespace korvana {

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct AppCtx {
    // Set once by setup_app, read without a lock afterwards.
    std::string backend_url;   // no trailing slash
    std::string device_id;
    std::string api_key;
    std::filesystem::path settings_path;
    std::filesystem::path data_dir;  // the resolved data directory (or the private fallback)
    std::string app_identifier;      // names the credential-store service of "session" and "client-secrets"
    platform::CredentialStore* credentials = nullptr;  // outlives the process's AppCtx
    std::string web_origin;                      // the product's web site, no trailing slash
    platform::UrlOpener* opener = nullptr;       // the default browser; outlives the process's AppCtx
    bool allow_loopback_fetch = false;           // client steps may pin loopback addresses (development)

    SharedFlag popover_open = std::make_shared<std::atomic<bool>>(false);
    SharedFlag hotkey_ok = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> auth_in_progress{false};
    std::atomic<bool> install_in_flight{false};
    std::atomic<bool> tester_mode{false};
    std::shared_ptr<std::atomic<std::uint64_t>> run_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);

    std::shared_ptr<LogRing> log_ring;

    // Each under its own mutex, held only for a copy or a read-modify-write; take them one at a time.
    std::mutex paste_target_mutex;
    std::int64_t paste_target = 0;  // the remembered foreground window (an X window id), 0 for none
    bool paste_target_followed_pointer = false;  // the focus followed the pointer then (no window manager)

    std::mutex settings_mutex;
    Settings settings;
    // Why settings.json did not load at start; the first save keeps that file aside and clears it.
    std::optional<std::string> settings_load_failure;

    std::mutex update_item_mutex;
    std::optional<std::string> update_item;  // id of the tray's update entry

    std::mutex update_version_mutex;
    std::optional<std::string> update_version;
};

// Saves `s` to settings_path; the caller holds settings_mutex. A settings.json that did not load at
// start is first kept aside as settings.json.bad-<UTC time> (and nothing is saved when it cannot be),
// and every failure is logged. Every writer of settings.json saves through it.
Result<void> save_settings_locked(AppCtx& ctx, const Settings& s);

}  // namespace korvana
