#pragma once
// Secrets for client steps: one list in the credential-store entry "client-secrets" (service: the
// application identifier), as compact JSON. No cache: every operation reads the store afresh.
// Values never reach the page or the log.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/app_ctx.h"
#include "platform/credential_store.h"

namespace korvana {

struct StoredSecret {
    std::string host;   // trimmed, ASCII lower case
    std::string name;   // trimmed, case-sensitive
    std::string value;  // exactly as entered
    bool operator==(const StoredSecret&) const = default;
};

// The entry's text: an array of {host, name, value} objects; none when it breaks the read rules.
std::optional<std::vector<StoredSecret>> parse_client_secrets(std::string_view text);
std::string client_secrets_text(const std::vector<StoredSecret>& list);

// Trim Unicode white space, then lower-case ASCII letters.
std::string normalise_host(std::string_view host);
// The first failing check's message, or none when the three are acceptable.
std::optional<std::string> check_client_secret(std::string_view host, std::string_view name, std::string_view value);

class ClientSecrets {
public:
    ClientSecrets(platform::CredentialStore& store, std::string service)
        : m_store{store}, m_service{std::move(service)} {}
    explicit ClientSecrets(const AppCtx& ctx) : ClientSecrets{*ctx.credentials, ctx.app_identifier} {}

    // The stored list; a missing entry is the empty list. A store that fails the read, or text that
    // breaks the read rules, is an error: a cycle that saved over it would lose every secret.
    Result<std::vector<StoredSecret>> read_client_secrets() const;
    std::vector<StoredSecret> load_client_secrets() const;        // for readers only: failures read as empty
    void save_client_secrets(const std::vector<StoredSecret>& list) const;  // empty deletes; failures dropped

    // The command bodies, each answering its rejection text or none. Both change the list only
    // after a good read. They are read-modify-write cycles: callers keep them apart.
    std::optional<std::string> secret_set(const std::shared_ptr<LogRing>& log, std::string_view host,
                                          std::string_view name, std::string_view value) const;
    std::optional<std::string> secret_delete(const std::shared_ptr<LogRing>& log, std::string_view host,
                                             std::string_view name) const;
    nlohmann::json secret_list() const;  // [{host, name}] in stored order

    bool has_client_secret(std::string_view host, std::string_view name) const;
    std::vector<StoredSecret> client_secrets_for_host(std::string_view host) const;

private:
    platform::CredentialStore& m_store;
    std::string m_service;
};

}  // namespace korvana
