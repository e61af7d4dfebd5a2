#pragma once
// An in-memory credential store that counts its calls and fails on request.
#include <map>
#include <mutex>
#include <utility>

#include "platform/credential_store.h"

namespace korvana::platform {

class FakeCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::lock_guard lock{m_mutex};
        ++m_gets;
        if (m_fail_get) return make_error(ErrorCode::unavailable, "fake store: read refused");
        auto it = m_entries.find(key(service, account));
        if (it == m_entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock{m_mutex};
        ++m_sets;
        if (m_fail_set) return make_error(ErrorCode::unavailable, "fake store: write refused");
        m_entries[key(service, account)] = std::string{secret};
        return {};
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock{m_mutex};
        ++m_removes;
        if (m_fail_remove) return make_error(ErrorCode::unavailable, "fake store: delete refused");
        m_entries.erase(key(service, account));
        return {};
    }

    void put(std::string_view service, std::string_view account, std::string secret) {
        std::lock_guard lock{m_mutex};
        m_entries[key(service, account)] = std::move(secret);
    }
    std::optional<std::string> peek(std::string_view service, std::string_view account) const {
        std::lock_guard lock{m_mutex};
        auto it = m_entries.find(key(service, account));
        if (it == m_entries.end()) return std::nullopt;
        return it->second;
    }
    void fail_get(bool on) { std::lock_guard lock{m_mutex}; m_fail_get = on; }
    void fail_set(bool on) { std::lock_guard lock{m_mutex}; m_fail_set = on; }
    void fail_remove(bool on) { std::lock_guard lock{m_mutex}; m_fail_remove = on; }
    int gets() const { std::lock_guard lock{m_mutex}; return m_gets; }
    int sets() const { std::lock_guard lock{m_mutex}; return m_sets; }
    int removes() const { std::lock_guard lock{m_mutex}; return m_removes; }

private:
    static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
        return {std::string{s}, std::string{a}};
    }
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
    bool m_fail_get = false, m_fail_set = false, m_fail_remove = false;
    int m_gets = 0, m_sets = 0, m_removes = 0;
};

}  // namespace korvana::platform
