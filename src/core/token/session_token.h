#pragma once
// The account's session token: an entry "session" in the OS credential store (service: the
// application identifier) behind a process-wide cache, so the store is read at most once per
// process in the normal course. Every call is safe from any thread; none logs (a caller that must
// say a write failed is given the failure).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace korvana {

class TokenCache {
public:
    enum class State { not_loaded, known_absent, token };

    TokenCache(platform::CredentialStore& store, std::string service)
        : m_store{store}, m_service{std::move(service)} {}

    // The entry itself. Every failure reads as no token; an empty text is no token too.
    std::optional<std::string> credential_get_session();
    Result<void> credential_set_session(std::string_view token);
    void credential_delete_session();                     // failures (a missing entry too) dropped

    // The cache. The store is never called while the cache's lock is held.
    std::optional<std::string> read_session_token();
    // The cache holds the token even when the store refused it, so it serves until the process
    // ends; the answer is the store's.
    Result<void> store_session_token(std::string_view token);
    void clear_session_token();

    State state() const;

private:
    platform::CredentialStore& m_store;
    std::string m_service;
    mutable std::mutex m_mutex;
    State m_state = State::not_loaded;
    std::string m_token;
};

// The process's cache. Until set_session_token_cache installs one (start-up does, before any
// reader), a cache over the Secret Service with the build's application identifier serves.
void set_session_token_cache(std::shared_ptr<TokenCache> cache);
std::shared_ptr<TokenCache> session_token_cache();

std::optional<std::string> read_session_token();
Result<void> store_session_token(std::string_view token);
void clear_session_token();
void credential_delete_session();

}  // namespace korvana
