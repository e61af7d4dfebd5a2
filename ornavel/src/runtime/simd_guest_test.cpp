// A guest compiled from C with 128-bit vector loops, cast like any other guest: its output must equal
// what the same computation gives byte by byte.
#include "ornavel/src/runtime/cast.h"

#include "ornavel/src/runtime/test_support.h"

namespace ornavel {
namespace {

using namespace testing;

// The guest's contract: upper-cased ASCII letters, then the byte sum and the count of spaces (u32 LE).
Bytes expected_output(const Bytes& in) {
    Bytes out;
    std::uint32_t sum = 0, spaces = 0;
    for (const auto byte : in) {
        const auto c = static_cast<unsigned char>(byte);
        out.push_back(static_cast<decltype(out)::value_type>(c >= 'a' && c <= 'z' ? c ^ 0x20 : c));
        sum += c;
        spaces += c == ' ';
    }
    for (const std::uint32_t v : {sum, spaces})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<decltype(out)::value_type>(v >> (8 * i)));
    return out;
}

TEST(simd_guest, vector_loops_give_the_bytewise_result_through_a_cast) {
    auto rt = runtime_or_die();
    auto host = std::make_shared<ScriptedHost>();
    const Artifact guest = artifact_or_die(*rt, "simd_text");
    Bytes mixed;
    for (int i = 0; i < 1000; ++i) mixed.push_back(static_cast<decltype(mixed)::value_type>((i * 37 + 11) & 0xFF));
    struct Case {
        const char* name;
        Bytes input;
    };
    const Case cases[] = {
        {"empty: no vector iteration", {}},
        {"one byte short of a vector", to_bytes("hello world, ab")},
        {"exactly one vector", to_bytes("hello world, abc")},
        {"a vector and a tail", to_bytes("The quick brown fox jumps over the lazy dog")},
        // Bytes above 0x7F: the unsigned lane compares must not take them for letters, and the widening
        // sums must not sign-extend them.
        {"every byte value, many vectors", mixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CastOutcome out = cast(bind_or_die(rt, default_grant(), host), guest, c.input, mode::Live{});
        ASSERT_TRUE(out.result) << error_text(out);
        EXPECT_EQ(*out.result, expected_output(c.input));
        EXPECT_GT(out.receipt.fuel_used, 0u);
    }
}

}  // namespace
}  // namespace ornavel
