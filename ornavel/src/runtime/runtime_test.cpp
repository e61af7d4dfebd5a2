#include "ornavel/src/runtime/runtime.h"

#include <thread>

#include "ornavel/src/runtime/sha256_hex.h"
#include "ornavel/src/runtime/test_support.h"

namespace ornavel {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(build_runtime, refuses_bad_limits_in_order) {
    struct Case {
        std::uint64_t max_memory;
        std::uint32_t slots;
        const char* error;  // nullptr: builds
    };
    const Case cases[] = {
        {0, 0, "invalid runtime config: pool_slots must be > 0"},
        {0, 1, "invalid runtime config: max_memory_bytes must be > 0"},
        {4'294'967'297ull, 1, "invalid runtime config: max_memory_bytes exceeds the wasm32 address space"},
        {4'294'967'296ull, 1, nullptr},
        {1, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "builds");
        auto r = build_runtime(c.max_memory, c.slots);
        ASSERT_EQ(r.has_value(), c.error == nullptr) << (r ? "" : r.error().text());
        if (!r) {
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidRuntimeConfig);
            EXPECT_EQ(r.error().text(), c.error);
        } else {
            EXPECT_EQ((*r)->pool_slots, c.slots);
            EXPECT_EQ((*r)->max_memory_bytes, c.max_memory);
        }
    }
}

TEST(load_artifact, checks_requirements_then_compiles_and_links) {
    auto rt = runtime_or_die();
    struct Case {
        const char* guest;
        std::optional<ErrorKind> error;
        const char* text_prefix;
    };
    const Case cases[] = {
        {"forwarder", std::nullopt, ""},  // no section: every host function may be imported
        {"forwarder_declared", std::nullopt, ""},
        {"log_then_fetch_undeclared", ErrorKind::RequirementsContradict,
         "requirements contradict the artifact: imports ornavel.log but declares no log bytes"},
        {"unknown_import", ErrorKind::Engine, "engine: "},
        // The body does not validate (the engine refuses the module without a section), yet the
        // contradiction is what this module is refused for: requirements come before compilation.
        {"log_invalid_body", ErrorKind::Engine, "engine: "},
        {"log_invalid_body_undeclared", ErrorKind::RequirementsContradict,
         "requirements contradict the artifact: imports ornavel.log but declares no log bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guest);
        const Bytes bytes = guest_bytes(c.guest);
        ASSERT_FALSE(bytes.empty());
        auto a = load_artifact(*rt, bytes);
        ASSERT_EQ(a.has_value(), !c.error);
        if (c.error) {
            EXPECT_EQ(a.error().kind(), *c.error);
            EXPECT_TRUE(a.error().text().starts_with(c.text_prefix)) << a.error().text();
        } else {
            EXPECT_EQ(a->hash, sha256_hex(std::span<const std::uint8_t>{bytes}));
        }
    }
    // Not a module at all: the compile error is the engine's.
    const Bytes junk{0, 'a', 's', 'm', 9, 9};
    auto bad = load_artifact(*rt, junk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Engine);
    // Loading twice gives the same name.
    EXPECT_EQ(artifact_or_die(*rt, "trivial").hash, artifact_or_die(*rt, "trivial").hash);
}

TEST(epoch_ticker, stands_still_while_idle_and_ticks_while_a_cast_is_active) {
    auto rt = runtime_or_die();
    const std::uint64_t before = rt->engine->current_epoch();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(rt->engine->current_epoch(), before);  // nothing active: not one tick
    {
        ActiveCastGuard guard{*rt->ticker};
        const auto start = std::chrono::steady_clock::now();
        while (rt->engine->current_epoch() < before + 5 && std::chrono::steady_clock::now() - start < 5s)
            std::this_thread::sleep_for(1ms);
        EXPECT_GE(rt->engine->current_epoch(), before + 5);
    }
    // Once the count is back at 0 the ticker goes idle again: its last pass may come late on a busy
    // machine, but then a whole 100 ms pass without a tick, where a ticker still running would have
    // added about a hundred.
    const auto idle_by = std::chrono::steady_clock::now() + 10s;
    bool idle = false;
    while (!idle && std::chrono::steady_clock::now() < idle_by) {
        const std::uint64_t settled = rt->engine->current_epoch();
        std::this_thread::sleep_for(100ms);
        idle = rt->engine->current_epoch() == settled;
    }
    EXPECT_TRUE(idle) << "the ticker still ticks with no cast active";
}

TEST(shutdown_runtime, idle_ticker_is_woken_and_joined_promptly) {
    auto rt = runtime_or_die();
    std::weak_ptr<TickerState> ticker = rt->ticker;
    const auto start = std::chrono::steady_clock::now();
    rt.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(ticker.expired());  // the thread let go of its reference too
}

}  // namespace
}  // namespace ornavel
