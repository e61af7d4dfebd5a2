#pragma once
// An in-memory credential store that counts its calls, fails on request and can hold its reads
// and deletes the way a pending unlock prompt or a stalled keyring holds a real one.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/credential_store.h"

namespace korvana::platform {

class FakeCredentialStore final : public CredentialStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::unique_lock lock{m_mutex};
        ++m_gets;
        if (m_throw) throw std::bad_alloc();
        wait_while_held(lock, m_held_gets);
        if (m_fail_next_gets > 0) {
            --m_fail_next_gets;
            return make_error(ErrorCode::unavailable, "fake store: read refused");
        }
        if (m_fail_get) return make_error(ErrorCode::unavailable, "fake store: read refused");
        auto it = m_entries.find(key(service, account));
        if (it == m_entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Result<void> set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard lock{m_mutex};
        ++m_sets;
        if (m_throw) throw std::bad_alloc();
        if (m_fail_set) return make_error(ErrorCode::unavailable, "fake store: write refused");
        m_entries[key(service, account)] = std::string{secret};
        return {};
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        std::unique_lock lock{m_mutex};
        ++m_removes;
        if (m_throw) throw std::bad_alloc();
        wait_while_held(lock, m_held_removes);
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
    void fail_next_gets(int n) { std::lock_guard lock{m_mutex}; m_fail_next_gets = n; }
    // While held, every read waits inside get until release_gets (or 20 s).
    void hold_gets() { set_hold(m_held_gets, true); }
    void release_gets() { set_hold(m_held_gets, false); }
    // Waits until `n` reads are held inside get; false when that did not happen within `limit`.
    template <typename Duration>
    bool wait_for_held_gets(int n, Duration limit) { return wait_for_held(m_held_gets, n, limit); }
    // The same for deletes, as a stalled keyring holds them.
    void hold_removes() { set_hold(m_held_removes, true); }
    void release_removes() { set_hold(m_held_removes, false); }
    template <typename Duration>
    bool wait_for_held_removes(int n, Duration limit) { return wait_for_held(m_held_removes, n, limit); }
    // While on, every call throws std::bad_alloc, as a store's client does when memory runs out.
    void throw_out_of_memory(bool on) { std::lock_guard lock{m_mutex}; m_throw = on; }
    void fail_set(bool on) { std::lock_guard lock{m_mutex}; m_fail_set = on; }
    void fail_remove(bool on) { std::lock_guard lock{m_mutex}; m_fail_remove = on; }
    int gets() const { std::lock_guard lock{m_mutex}; return m_gets; }
    int sets() const { std::lock_guard lock{m_mutex}; return m_sets; }
    int removes() const { std::lock_guard lock{m_mutex}; return m_removes; }

private:
    struct Hold {
        bool on = false;
        int waiting = 0;
    };
    // A hold ends by itself after a while, so a caller that wrongly waits for it fails instead of hanging.
    void wait_while_held(std::unique_lock<std::mutex>& lock, Hold& hold) {
        ++hold.waiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !hold.on; });
        --hold.waiting;
    }
    void set_hold(Hold& hold, bool on) {
        std::lock_guard lock{m_mutex};
        hold.on = on;
        m_changed.notify_all();
    }
    template <typename Duration>
    bool wait_for_held(const Hold& hold, int n, Duration limit) {
        std::unique_lock lock{m_mutex};
        return m_changed.wait_for(lock, limit, [&] { return hold.waiting >= n; });
    }
    static std::pair<std::string, std::string> key(std::string_view s, std::string_view a) {
        return {std::string{s}, std::string{a}};
    }
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Hold m_held_gets, m_held_removes;
    int m_fail_next_gets = 0;
    std::map<std::pair<std::string, std::string>, std::string> m_entries;
    bool m_fail_get = false, m_fail_set = false, m_fail_remove = false, m_throw = false;
    int m_gets = 0, m_sets = 0, m_removes = 0;
};

}  // namespace korvana::platform
