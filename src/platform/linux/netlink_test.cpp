#include "platform/netlink.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/support/private_network.h"

namespace korvana::platform {
namespace {

std::vector<std::uint8_t> address(const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text, bytes.data()) == 1) return {bytes.begin(), bytes.begin() + 4};
    if (::inet_pton(AF_INET6, text, bytes.data()) == 1) return {bytes.begin(), bytes.end()};
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

// In a network of the test's own the machine has documentation addresses of its own on an ordinary
// interface and a whole range on its loopback device: the kernel's routes name exactly what leads
// here, as they stand at the question.
TEST(netlink, the_kernels_routes_name_this_machines_own_addresses_as_they_are_now) {
    auto net = korvana::testing::PrivateNetwork::enter();
    if (!net) GTEST_SKIP() << "no network namespace of the test's own: " << net.error();
    const bool v6 = korvana::testing::PrivateNetwork::has_ipv6();
    ASSERT_TRUE((*net)->add_interface("kv0")) << "veth pair";
    for (const char* args : {"addr add 198.51.100.1/24 dev kv0", "addr add 203.0.113.1/24 dev lo"})
        ASSERT_TRUE((*net)->ip(args)) << args;
    if (v6) {
        for (const char* args : {"-6 addr add 2001:db8::1/64 dev kv0 nodad", "-6 addr add fec0::1/64 dev kv0 nodad"})
            ASSERT_TRUE((*net)->ip(args)) << args;
    }

    struct Case {
        const char* address;
        bool here;
        bool needs_v6;
    };
    const Case cases[] = {
        {"198.51.100.1", true, false},   // the interface's own
        {"198.51.100.2", false, false},  // a neighbour on its link
        {"203.0.113.77", true, false},   // inside the range the loopback device carries
        {"127.0.0.1", true, false},
        {"192.0.2.50", false, false},    // no route at all
        {"2001:db8::1", true, true},
        {"2001:db8::2", false, true},
        {"fec0::1", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        if (c.needs_v6 && !v6) continue;
        auto here = routes_to_this_machine(address(c.address));
        ASSERT_TRUE(here) << here.error().message;
        EXPECT_EQ(*here, c.here);
    }

    // An address the machine takes after one question counts at the next.
    ASSERT_TRUE((*net)->ip("addr add 192.0.2.50/32 dev kv0"));
    EXPECT_EQ(routes_to_this_machine(address("192.0.2.50")), true);
}

}  // namespace
}  // namespace korvana::platform
