#pragma once
// The account's session token: an entry "session" in the OS credential store (service: the
// application identifier) behind a process-wide cache, so the store is read at most once per
// process in the normal course. Every call is safe from any thread; none logs (a caller that must
// say a write failed is given the failure).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace korvana {

// What a sign-out forgot: how many tokens had been stored by then, so that its delete, which may run
// later, spares a token a newer sign-in stored.
struct ForgottenSession {
    std::uint64_t stores = 0;
};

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
    // Sign-out in two steps, so that forgetting never waits on the store: `forget_session_token`
    // makes every later read answer no token at once; `delete_forgotten_session` then removes the
    // entry, waiting on the store for as long as it takes, unless a sign-in stored a newer token
    // since the forget (answers false then, and leaves that token). Writes of the entry run one at a
    // time, in the order they began.
    ForgottenSession forget_session_token();
    Result<bool> delete_forgotten_session(ForgottenSession forgotten);
    // Both steps; answers the delete's error.
    Result<void> clear_session_token();

    State state() const;

private:
    platform::CredentialStore& m_store;
    std::string m_service;
    mutable std::mutex m_mutex;
    State m_state = State::not_loaded;
    std::string m_token;
    std::uint64_t m_stores = 0;  // tokens the store took
    // Held across a write or delete of the entry (never with m_mutex), so they reach the store in turn.
    std::mutex m_write_mutex;
};

// The process's cache. Until set_session_token_cache installs one (start-up does, before any
// reader), a cache over the Secret Service with the build's application identifier serves.
void set_session_token_cache(std::shared_ptr<TokenCache> cache);
std::shared_ptr<TokenCache> session_token_cache();

std::optional<std::string> read_session_token();
Result<void> store_session_token(std::string_view token);
Result<void> clear_session_token();
void credential_delete_session();

}  // namespace korvana
