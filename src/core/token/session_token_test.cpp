/*
 * Checks TokenCache against fake stores, and the free functions against an installed cache. The
 * fakes count reads and can be told to fail, which shows when the cache answers without the store;
 * a hooked store changes the cache in the middle of a read. A global test environment installs a
 * cache over a fake store before the tests run, and the test that swaps in its own cache has to
 * put that one back.
 */
#include "core/token/session_token.h"

#include <functional>

#include <gtest/gtest.h>

#include "platform/fake/fake_credential_store.h"

namespace korvana {
namespace {

using platform::FakeCredentialStore;
using State = TokenCache::State;

// A store whose read runs a hook first: lets a test land a sign-in or sign-out mid-read.
class HookedStore final : public platform::CredentialStore {
public:
    FakeCredentialStore inner;
    std::function<void()> during_get;
    Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
        // The exchange empties during_get before the hook runs, so it fires once and a read made
        // by the hook itself would not start it again. The hook may call the cache because
        // read_session_token has let go of its non-recursive mutex by now; with the lock held,
        // this would deadlock.
        if (during_get) std::exchange(during_get, nullptr)();
        return inner.get(s, a);
    }
    Result<void> set(std::string_view s, std::string_view a, std::string_view v) override { return inner.set(s, a, v); }
    Result<void> remove(std::string_view s, std::string_view a) override { return inner.remove(s, a); }
};

TEST(session_token, first_read_fills_the_cache_and_later_reads_never_reach_the_store) {
    struct Case { const char* name; std::optional<std::string> stored; bool fail_read; std::optional<std::string> want; State state; };
    const Case cases[] = {
        {"a stored token", "tok", false, "tok", State::token},
        {"no entry", std::nullopt, false, std::nullopt, State::known_absent},
        {"an empty stored text", "", false, std::nullopt, State::known_absent},
        {"the store fails", "tok", true, std::nullopt, State::known_absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCredentialStore store;
        if (c.stored) store.put("app.id", "session", *c.stored);
        store.fail_get(c.fail_read);
        TokenCache cache{store, "app.id"};
        EXPECT_EQ(cache.state(), State::not_loaded);
        EXPECT_EQ(cache.read_session_token(), c.want);
        EXPECT_EQ(cache.state(), c.state);
        // The store now works and holds another text. The first answer must stand all the same,
        // and that includes the failed read, which was settled as known_absent and is not retried.
        store.fail_get(false);
        store.put("app.id", "session", "changed behind our back");
        EXPECT_EQ(cache.read_session_token(), c.want);
        EXPECT_EQ(cache.read_session_token(), c.want);
        EXPECT_EQ(store.gets(), 1);
    }
}

TEST(session_token, store_and_clear_set_the_cache_whatever_the_store_says) {
    FakeCredentialStore store;
    TokenCache cache{store, "app.id"};
    store.fail_set(true);
    const auto refused = cache.store_session_token("fresh");
    ASSERT_FALSE(refused.has_value()) << "the caller hears of the refusal";
    EXPECT_EQ(refused.error().message, "fake store: write refused");
    EXPECT_EQ(cache.read_session_token(), "fresh") << "a refused write still serves this session";
    EXPECT_EQ(store.peek("app.id", "session"), std::nullopt);
    // Storing moved the state from not_loaded straight to token, so the read above had no reason
    // to ask the store.
    EXPECT_EQ(store.gets(), 0);

    store.fail_set(false);
    EXPECT_TRUE(cache.store_session_token("kept").has_value());
    EXPECT_EQ(store.peek("app.id", "session"), "kept");

    store.fail_remove(true);
    // The entry "kept" survives the refused removal. The state must therefore be known_absent and
    // not not_loaded, or the next read would bring the token back.
    cache.clear_session_token();
    EXPECT_EQ(cache.state(), State::known_absent);
    EXPECT_EQ(cache.read_session_token(), std::nullopt) << "cleared even though the delete failed";
    EXPECT_EQ(store.gets(), 0) << "the store is not read after a sign-out";
    store.fail_remove(false);
    cache.clear_session_token();
    EXPECT_EQ(store.peek("app.id", "session"), std::nullopt);
}

TEST(session_token, a_sign_in_or_sign_out_during_the_first_read_wins) {
    {
        HookedStore store;
        TokenCache cache{store, "app.id"};
        store.during_get = [&] { cache.store_session_token("signed-in"); };
        // The read itself fails, which alone would mean "known absent"; the sign-in is newer.
        store.inner.fail_get(true);
        EXPECT_EQ(cache.read_session_token(), "signed-in");
        EXPECT_EQ(cache.state(), State::token);
    }
    {
        HookedStore store;
        store.inner.put("app.id", "session", "old");
        TokenCache cache{store, "app.id"};
        // Clearing sets known_absent and removes the entry. Putting "old" back before inner.get
        // runs gives the read a token to return, as if it had started before the sign-out.
        store.during_get = [&] {
            cache.clear_session_token();
            store.inner.put("app.id", "session", "old");  // the read still sees the old token
        };
        EXPECT_EQ(cache.read_session_token(), std::nullopt);
        EXPECT_EQ(cache.state(), State::known_absent);
    }
}

// Nothing in this binary may reach the real Secret Service: every reader meets a fake store, also
// after the test that installs its own cache.
FakeCredentialStore& binary_store() {
    // Never deleted, because the cache refers to the store without owning it and the process-wide
    // cache lives until exit.
    static auto* store = new FakeCredentialStore;
    return *store;
}
// Initialising this constant registers the environment before main runs. GoogleTest then owns the
// object and calls SetUp ahead of the first test.
const auto* const g_fake_store_cache = ::testing::AddGlobalTestEnvironment([] {
    struct Install : ::testing::Environment {
        void SetUp() override { set_session_token_cache(std::make_shared<TokenCache>(binary_store(), "app.id")); }
    };
    return new Install;
}());

TEST(session_token, the_process_cache_is_the_installed_one) {
    // Holding the pointer keeps the earlier cache alive while another one is installed.
    const auto previous = session_token_cache();
    FakeCredentialStore store;
    store.put("app.id", "session", "tok");
    auto installed = std::make_shared<TokenCache>(store, "app.id");
    set_session_token_cache(installed);
    EXPECT_EQ(session_token_cache(), installed);
    EXPECT_EQ(read_session_token(), "tok");
    clear_session_token();
    EXPECT_EQ(read_session_token(), std::nullopt);
    EXPECT_EQ(store.peek("app.id", "session"), std::nullopt);
    store_session_token("again");
    EXPECT_EQ(store.peek("app.id", "session"), "again");
    // This reaches the store only. The cache stays in state token, which is why the read below
    // still answers "again".
    credential_delete_session();
    EXPECT_EQ(store.peek("app.id", "session"), std::nullopt);
    EXPECT_EQ(read_session_token(), "again") << "deleting the entry alone leaves the cache";
    EXPECT_EQ(binary_store().peek("app.id", "session"), std::nullopt) << "the earlier cache saw none of it";

    // Put back what was there: later readers must not fall through to the real store, nor reach
    // this test's store once it is gone.
    set_session_token_cache(previous);
    EXPECT_EQ(session_token_cache(), previous);
    // Writing through the free function proves that calls reach binary_store again; the clear
    // afterwards leaves no token for later tests.
    store_session_token("later");
    EXPECT_EQ(binary_store().peek("app.id", "session"), "later");
    clear_session_token();
}

}  // namespace
}  // namespace korvana
