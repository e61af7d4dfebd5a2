/*
 * Keeps one session token in memory in front of the credential store. The first read goes to the
 * store and settles the cache's state; later reads are answered from that state. Storing and
 * clearing go to the store first and then set the state, whatever the store answered. The free
 * functions forward to one process-wide cache, which has a mutex of its own and is built on first
 * use if none was installed.
 */
#include "core/token/session_token.h"

#include "build_info.h"

namespace korvana {

namespace {

constexpr std::string_view session_account = "session";

std::mutex g_cache_mutex;
std::shared_ptr<TokenCache> g_cache;

}  // namespace

std::optional<std::string> TokenCache::credential_get_session() {
    auto got = m_store.get(m_service, session_account);
    // A failed read, a missing entry and an empty text all become nullopt, so a caller cannot tell
    // them apart.
    if (!got || !*got || (*got)->empty()) return std::nullopt;
    return **got;
}

Result<void> TokenCache::credential_set_session(std::string_view token) {
    return m_store.set(m_service, session_account, token);
}

void TokenCache::credential_delete_session() { (void)m_store.remove(m_service, session_account); }

std::optional<std::string> TokenCache::read_session_token() {
    {
        std::lock_guard lock{m_mutex};
        if (m_state == State::token) return m_token;
        if (m_state == State::known_absent) return std::nullopt;
    }
    // Two threads may both get here and both read the store. The first to retake the lock settles
    // the state, and the other returns that answer instead of its own.
    auto read = credential_get_session();
    std::lock_guard lock{m_mutex};
    // A sign-in or sign-out that landed while we read is newer than what we read: it stays.
    if (m_state == State::not_loaded) {
        if (read) {
            m_state = State::token;
            m_token = *read;
        } else {
            m_state = State::known_absent;
        }
    }
    if (m_state == State::token) return m_token;
    return std::nullopt;
}

Result<void> TokenCache::store_session_token(std::string_view token) {
    auto stored = credential_set_session(token);
    std::lock_guard lock{m_mutex};
    m_state = State::token;
    m_token = std::string{token};
    return stored;
}

void TokenCache::clear_session_token() {
    credential_delete_session();
    std::lock_guard lock{m_mutex};
    m_state = State::known_absent;
    m_token.clear();
}

TokenCache::State TokenCache::state() const {
    std::lock_guard lock{m_mutex};
    return m_state;
}

void set_session_token_cache(std::shared_ptr<TokenCache> cache) {
    std::lock_guard lock{g_cache_mutex};
    g_cache = std::move(cache);
}

std::shared_ptr<TokenCache> session_token_cache() {
    std::lock_guard lock{g_cache_mutex};
    if (!g_cache) g_cache = std::make_shared<TokenCache>(platform::secret_service_store(), build::app_identifier);
    // The caller gets shared ownership, so a cache replaced meanwhile lives until its last user is
    // done.
    return g_cache;
}

std::optional<std::string> read_session_token() { return session_token_cache()->read_session_token(); }
Result<void> store_session_token(std::string_view token) {
    return session_token_cache()->store_session_token(token);
}
void clear_session_token() { session_token_cache()->clear_session_token(); }
void credential_delete_session() { session_token_cache()->credential_delete_session(); }

}  // namespace korvana
