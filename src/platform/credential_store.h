#pragma once
// The OS credential store: secrets by (service, account). Never a plaintext fallback.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvana::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // none when there is no such entry; an error when the store cannot be reached.
    virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view account) = 0;
    virtual Result<void> set(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // Deleting a missing entry is not an error.
    virtual Result<void> remove(std::string_view service, std::string_view account) = 0;
};

// How long one call may take, a wait for an unlock prompt included; then it fails as unavailable.
inline constexpr std::chrono::milliseconds credential_call_limit{30'000};

// Secret Service through libsecret: the process's store, and one with its own limit (for tests).
CredentialStore& secret_service_store();
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds limit);

}  // namespace korvana::platform
