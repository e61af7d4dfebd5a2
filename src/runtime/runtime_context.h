#pragma once
// What the runtime takes from the application: built once by start-up (setup_app), from what it
// opened; tests build their own. A run's segments, its local steps, the module cache and the
// receipts all read this one value.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/client_secrets.h"
#include "core/base/log.h"

namespace korvana {

// The two questions a step asks the client secrets store. The application answers them with
// ClientSecrets, each a fresh read; an unset function reads as an empty store.
struct StepSecretStore {
    std::function<bool(std::string_view host, std::string_view name)> has_client_secret;
    std::function<std::vector<StoredSecret>(std::string_view host)> client_secrets_for_host;
};

struct RuntimeContext {
    std::string backend_url;  // the account service, no trailing slash
    std::string api_key;
    std::string device_id;
    // The data directory start-up settled on: the module cache's "artifacts" and receipts.json.
    std::filesystem::path data_dir;
    bool allow_loopback_fetch = false;  // client steps may pin loopback addresses (development)
    // Shared by every run and pipeline_cancel; only the newest run is current.
    std::shared_ptr<std::atomic<std::uint64_t>> run_generation =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<LogRing> log_ring;
    std::function<std::optional<std::string>()> read_session_token;  // blocking; none when signed out
    std::function<bool()> read_prefer_local;  // the setting as it stands; holds the settings lock briefly
    StepSecretStore secrets;
    // A receipt was held after a failed write of receipts.json (any thread): start-up arms the retry
    // that writes it once a write succeeds. Unset, held receipts wait for the store's next write.
    std::function<void()> receipts_held;
};

}  // namespace korvana
