/*
 * Tests grant defaults, validation, allowed-host parsing and pinning, together with the address
 * classes and text forms that pinning relies on. Most tests are tables run through one loop, with
 * a trace naming the failing row. The pinning tests mostly script the resolver's answers and this
 * machine's own addresses, so their results do not depend on the host they run on; two tests at
 * the end use the system resolver with numeric hosts and "localhost". Error texts are compared in
 * full in most places, so rewording a message means changing it here too.
 */
#include "ornavel/src/runtime/grant.h"

#include <gtest/gtest.h>

#include <functional>


using namespace std::chrono_literals;

namespace ornavel {
namespace {

// Flattens a validation result into one string for the tables: empty for success, the bare reason
// for InvalidGrant, and a prefixed text for any other error, which then cannot pass for an
// expected reason.
std::string reason_of(const Grant& g) {
    auto r = validate_grant(g);
    if (r) return "";
    const auto* e = r.error().as<err::InvalidGrant>();
    return e ? std::string(e->reason) : "not InvalidGrant: " + r.error().text();
}

// Spelled out again because the constants in grant.cpp are local to that file. A change of wording
// has to be made in both places.
const char* const host_text = "allowed_hosts entries must be host or host:port \u2014 no scheme, no path";
const char* const port_text = "allowed_hosts port must be a decimal u16";

TEST(grant, defaults) {
    const Grant g = default_grant();
    // The defaults must validate as they stand, since the tables below start from them and expect
    // a failure to come from the edit alone.
    EXPECT_TRUE(validate_grant(g));
    EXPECT_EQ(g.max_compute_time, 2s);
    EXPECT_EQ(g.max_effect_time, 120s);
    EXPECT_EQ(g.glint, 100'000'000u);
    EXPECT_EQ(g.max_fuel, 50'000'000u);
    EXPECT_EQ(g.max_memory_bytes, 33'554'432u);
    EXPECT_EQ(g.max_payload_bytes, 2'097'152u);
    EXPECT_EQ(g.max_fetches, 16u);
    EXPECT_EQ(g.max_delegations, 1u);
    EXPECT_EQ(g.max_llm_calls, 0u);
    EXPECT_EQ(g.max_invocations, 0u);
    EXPECT_EQ(g.max_log_bytes, 0u);
    EXPECT_FALSE(g.seed);
    EXPECT_TRUE(g.allowed_hosts.empty() && g.secrets.empty() && g.pinned.empty() && g.required_evidence.empty());
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(g.schedule, nullptr);
    const GlintSchedule& s = *g.schedule;
    EXPECT_EQ(s.per_cast, 100u);
    EXPECT_EQ(s.per_million_fuel, 1'000u);
    EXPECT_EQ(s.per_effect_ms, 10u);
    EXPECT_EQ(s.per_fetch, 1'000u);
    EXPECT_EQ(s.per_egress_kib, 100u);
    EXPECT_EQ(s.per_delegation, 10'000u);
    EXPECT_EQ(s.per_llm_call, 1'000u);
    EXPECT_EQ(s.per_llm_input_kib, 25'000u);
    EXPECT_EQ(s.per_llm_kib, 100'000u);
    // Each default grant gets its own schedule object.
    EXPECT_NE(default_grant().schedule, g.schedule);
}

// Each row edits a default grant and names the reason expected. Rows that break two rules at once
// fix the order of the checks: glint is reported before the payload limit, and a bad host before a
// bad secret.
TEST(grant, validation_reports_the_first_failing_rule) {
    struct Case {
        const char* name;
        std::function<void(Grant&)> edit;
        const char* reason;  // "" = passes
    };
    // Limits are tested on both sides of the edge: a payload of 2'147'483'647 passes and one byte
    // more fails, and memory passes at 4'294'967'296, which is 2^32, and fails one byte later. The
    // secret holding a NUL is built with an explicit length of 3, since a plain literal would end
    // at "a" and pass.
    const Case cases[] = {
        {"fuel zero", [](Grant& g) { g.max_fuel = 0; }, "max_fuel must be > 0"},
        {"glint zero before payload problems",
         [](Grant& g) { g.glint = 0; g.max_payload_bytes = 0; }, "glint must be > 0"},
        {"payload zero", [](Grant& g) { g.max_payload_bytes = 0; }, "max_payload_bytes must be > 0"},
        {"payload at i32 max", [](Grant& g) { g.max_payload_bytes = 2'147'483'647; }, ""},
        {"payload past i32", [](Grant& g) { g.max_payload_bytes = 2'147'483'648; }, "max_payload_bytes must fit an i32"},
        {"compute zero with fuel set", [](Grant& g) { g.max_compute_time = 0s; g.max_fuel = 7; },
         "max_compute_time must be > 0"},
        {"memory zero", [](Grant& g) { g.max_memory_bytes = 0; }, "max_memory_bytes must be > 0"},
        {"memory at 4 GiB", [](Grant& g) { g.max_memory_bytes = 4'294'967'296; }, ""},
        {"memory past 4 GiB", [](Grant& g) { g.max_memory_bytes = 4'294'967'297; },
         "max_memory_bytes exceeds the wasm32 address space"},
        {"host checked before secrets",
         [](Grant& g) { g.allowed_hosts = {"a/b"}; g.secrets = {{"", "", ""}}; }, host_text},
        {"secret with a port", [](Grant& g) { g.secrets = {{"k", "example.test:443", "v"}}; },
         "a secret binds to a bare hostname \u2014 no scheme, no port, no path"},
        {"secret with empty host", [](Grant& g) { g.secrets = {{"k", "", "v"}}; },
         "a secret binds to a bare hostname \u2014 no scheme, no port, no path"},
        {"secret host with a space", [](Grant& g) { g.secrets = {{"k", "a b", "v"}}; },
         "a secret binds to a bare hostname \u2014 no scheme, no port, no path"},
        {"secret with empty name", [](Grant& g) { g.secrets = {{"", "example.test", "v"}}; },
         "a secret name must be non-empty and brace-free"},
        {"secret name with a brace", [](Grant& g) { g.secrets = {{"a}b", "example.test", "v"}}; },
         "a secret name must be non-empty and brace-free"},
        {"secret value with trailing CR", [](Grant& g) { g.secrets = {{"k", "example.test", "tok\r"}}; },
         "a secret value must not contain CR, LF, or NUL"},
        {"secret value with NUL", [](Grant& g) { g.secrets = {{"k", "example.test", std::string("a\0b", 3)}}; },
         "a secret value must not contain CR, LF, or NUL"},
        {"good secret", [](Grant& g) { g.secrets = {{"api_key", "example.test", "s3cr3t value"}}; }, ""},
        {"pinned without allowed hosts",
         [](Grant& g) { g.pinned = {{"example.test", {*IpAddress::parse("192.0.2.1")}}}; },
         "a pinned hostname must also be in allowed_hosts"},
        {"pinned matches case-insensitively",
         [](Grant& g) {
             // The two names differ only in case, and the port on the entry plays no part in the
             // match, so this pin is accepted.
             g.allowed_hosts = {"example.TEST:8443"};
             g.pinned = {{"EXAMPLE.test", {*IpAddress::parse("192.0.2.1")}}};
         },
         ""},
        {"pinned host not allowed",
         [](Grant& g) {
             // The allowed list is not empty here, so the refusal comes from comparing names and
             // not from the earlier test for a grant without hosts.
             g.allowed_hosts = {"other.test"};
             g.pinned = {{"example.test", {*IpAddress::parse("192.0.2.1")}}};
         },
         "a pinned hostname must also be in allowed_hosts"},
        {"pinned host without addresses",
         [](Grant& g) {
             // The host is allowed, so validation gets past the name check and reaches the rule
             // about addresses.
             g.allowed_hosts = {"example.test"};
             g.pinned = {{"example.test", {}}};
         },
         "a pinned hostname must carry at least one address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh grant for each row keeps one edit from leaking into the next.
        Grant g = default_grant();
        c.edit(g);
        EXPECT_EQ(reason_of(g), c.reason);
    }
}

TEST(grant, allowed_host_entries) {
    struct Case {
        const char* entry;
        const char* reason;  // "" = passes
    };
    const Case cases[] = {
        {"example.test:443", ""},
        {"example.test", ""},
        {"example.test:+8080", ""},
        {"example.test:000443", ""},
        {"example.test:65535", ""},
        {"example.test:0000000000000000000065535", ""},  // a long run of zeros must not overflow
        {"example.test/path", host_text},
        {"[::1]:443", host_text},
        {"a:b:443", host_text},  // split at the last colon: the host part holds a colon
        {"user@example.test", host_text},
        {"user@example.test:443", host_text},
        {":443", host_text},
        {"", host_text},
        {"exa mple.test", host_text},
        {"example.test:44 3", host_text},  // any byte of the whole entry outside 0x21-0x7E
        {"ex\u00e4mple.test", host_text},
        {"example.test:", port_text},
        {"example.test:65536", port_text},
        {"example.test:-1", port_text},
        {"example.test:+", port_text},
        {"example.test:++1", port_text},
        {"example.test:99999999999999999999", port_text},
        {"https://example.test", port_text},  // the part after the colon is read as the port
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        Grant g = default_grant();
        // Goes through validate_grant instead of calling check_allowed_host, so the rows also show
        // that the reason is passed on unchanged.
        g.allowed_hosts = {c.entry};
        EXPECT_EQ(reason_of(g), c.reason);
    }
}

TEST(grant, split_and_port_parsing) {
    EXPECT_EQ(split_host_entry("a.test").host, "a.test");
    EXPECT_FALSE(split_host_entry("a.test").port);
    // The split looks only for the last colon and does not judge the host, so "a:b" comes back
    // whole; refusing it is left to check_allowed_host.
    EXPECT_EQ(split_host_entry("a:b:443").host, "a:b");
    EXPECT_EQ(split_host_entry("a:b:443").port, "443");
    // An absent port would not compare equal to "", so this also shows that a trailing colon
    // yields a port that is present and empty.
    EXPECT_EQ(split_host_entry("a.test:").port, "");
    EXPECT_EQ(parse_port("+8080"), 8080);
    EXPECT_EQ(parse_port("000443"), 443);
    // Zero is accepted: the parser checks digits and the 16-bit range, nothing more.
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_FALSE(parse_port("65536"));
    EXPECT_FALSE(parse_port(""));
    // One stray character refuses the whole text; the leading 1 is not returned as a partial
    // result.
    EXPECT_FALSE(parse_port("1x"));
}

// For literals known to parse: the result is dereferenced without a check.
IpAddress ip(const char* s) { return *IpAddress::parse(s); }

// None of the test's addresses is this machine's: the rules of the ranges alone.
FixedLocalAddresses off_machine() { return FixedLocalAddresses{}; }

TEST(grant, pinning_resolves_each_host_once_with_its_first_port) {
    TableResolver resolver;
    resolver.answer("a.test", {ip("192.0.2.7"), ip("2001:db8::7")});
    resolver.answer("b.test", {ip("192.0.2.8")});
    Grant g = default_grant();
    // Four entries but two hosts. "A.TEST" repeats the first and "B.test:9" the third, so both are
    // skipped and port 9 is never used. "b.test:" comes first for its host, and its empty port
    // becomes 443.
    g.allowed_hosts = {"a.test:8443", "A.TEST", "b.test:", "B.test:9"};
    auto local = off_machine();
    ASSERT_TRUE(pin_allowed_hosts(g, resolver, local));
    const std::vector<TableResolver::Question> asked = {{"a.test", 8443}, {"b.test", 443}};
    // Comparing the whole list of questions shows three things at once: one lookup per host, the
    // order of the entries, and the port chosen for each.
    EXPECT_EQ(resolver.asked(), asked);
    ASSERT_EQ(g.pinned.size(), 2u);
    EXPECT_EQ(g.pinned[0].host, "a.test");
    // Both families are kept, in the order the resolver gave them.
    EXPECT_EQ(g.pinned[0].addresses, (std::vector{ip("192.0.2.7"), ip("2001:db8::7")}));
    EXPECT_EQ(g.pinned[1].host, "b.test");
    // Pinning falls back to 443 for an empty port; validation still refuses that entry.
    EXPECT_EQ(reason_of(g), port_text);

    // The pin is stored as "a.test", so this finds it only because the lookup ignores case.
    EXPECT_EQ(pinned_addresses_for(g, "A.Test"), (std::vector{ip("192.0.2.7"), ip("2001:db8::7")}));
    EXPECT_TRUE(pinned_addresses_for(g, "never.test").empty());
}

TEST(grant, pinning_stores_hosts_in_lower_case) {
    TableResolver resolver;
    // The answer is registered under the entry's own spelling, since the resolver is asked for the
    // host as written and lower case is applied only when the pin is stored.
    resolver.answer("Mixed.Test", {ip("192.0.2.1")});
    Grant g = default_grant();
    g.allowed_hosts = {"Mixed.Test"};
    auto local = off_machine();
    ASSERT_TRUE(pin_allowed_hosts(g, resolver, local));
    EXPECT_EQ(g.pinned.at(0).host, "mixed.test");
}

TEST(grant, pinning_failure_leaves_the_grant_unchanged) {
    TableResolver resolver;
    resolver.answer("ok.test", {ip("192.0.2.1")});
    resolver.fail("bad.test", "Name or service not known");
    resolver.answer("empty.test", {});
    // An older pin whose survival shows that a failed run wrote nothing. Its host need not be
    // allowed, as pinning does not validate the grant.
    const std::vector<PinnedHost> before = {{"old.test", {ip("192.0.2.99")}}};

    struct Case {
        std::vector<std::string> hosts;
        const char* error;
    };
    // In the first row ok.test has already resolved and been collected when bad.test fails, so a
    // half-built list exists at that moment and must be dropped. The port of "bad.test:80" does
    // not appear in the message.
    const Case cases[] = {
        {{"ok.test", "bad.test:80"}, "resolve bad.test: Name or service not known"},
        {{"empty.test"}, "resolve empty.test: no addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Grant g = default_grant();
        g.allowed_hosts = c.hosts;
        g.pinned = before;
        auto local = off_machine();
        auto r = pin_allowed_hosts(g, resolver, local);
        // Stops here on an unexpected success, because error() may be read only from a failed
        // result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(r.error().kind, PinFailure::Kind::Unresolved);
        ASSERT_EQ(g.pinned.size(), 1u);
        EXPECT_EQ(g.pinned[0].host, "old.test");
    }
}

TEST(ip_address, classes_at_their_edges_and_inside_ipv6_forms) {
    using C = AddressClass;
    const std::pair<const char*, C> rows[] = {
        {"127.0.0.1", C::Loopback},      {"127.255.255.254", C::Loopback}, {"::1", C::Loopback},
        {"10.0.0.1", C::Private},        {"172.16.0.1", C::Private},       {"172.31.255.255", C::Private},
        {"192.168.1.1", C::Private},     {"fc00::1", C::Private},          {"fdff:ffff::1", C::Private},
        {"169.254.169.254", C::LinkLocal}, {"fe80::1", C::LinkLocal},      {"febf::1", C::LinkLocal},
        // fec0::/10 was withdrawn as a class, but a machine may still carry and route it.
        {"fec0::1", C::SiteLocal},       {"fec0::10", C::SiteLocal},       {"feff:ffff::1", C::SiteLocal},
        {"100.64.0.1", C::Shared},       {"100.127.255.255", C::Shared},
        {"0.0.0.0", C::Unspecified},     {"0.1.2.3", C::Unspecified},      {"::", C::Unspecified},
        {"224.0.0.1", C::Multicast},     {"239.255.255.250", C::Multicast}, {"ff02::1", C::Multicast},
        {"255.255.255.255", C::Broadcast},
        // IPv4-mapped and IPv4-compatible IPv6 forms carry the class of their IPv4 address.
        {"::ffff:127.0.0.1", C::Loopback}, {"::ffff:10.1.2.3", C::Private}, {"::ffff:169.254.1.1", C::LinkLocal},
        {"::ffff:0.0.0.0", C::Unspecified}, {"::127.0.0.1", C::Loopback},  {"::192.168.0.1", C::Private},
        {"::100.64.0.1", C::Shared},      {"::ffff:255.255.255.255", C::Broadcast},
        // Just outside each range.
        {"126.255.255.255", C::Public}, {"128.0.0.1", C::Public},  {"11.0.0.1", C::Public},
        {"172.15.255.255", C::Public},  {"172.32.0.1", C::Public}, {"192.167.1.1", C::Public},
        {"169.253.1.1", C::Public},     {"100.63.255.255", C::Public}, {"100.128.0.1", C::Public},
        {"223.255.255.255", C::Public}, {"240.0.0.1", C::Public},  {"1.1.1.1", C::Public},
        {"fbff::1", C::Public},         {"ff00::1", C::Multicast}, {"2001:db8::7", C::Public},
        {"::ffff:8.8.8.8", C::Public},  {"::2", C::Unspecified},   {"::1:0:0:1", C::Public},
    };
    for (const auto& [text, expected] : rows) {
        // Comparing names instead of enum values makes a mismatch print readable words.
        EXPECT_EQ(address_class_name(classify_address(ip(text))), address_class_name(expected)) << text;
    }
}

TEST(grant, pinning_refuses_any_address_of_this_machine_or_its_network) {
    TableResolver resolver;
    resolver.answer("public.test", {ip("192.0.2.1"), ip("2001:db8::1")});
    // A name with one harmless address and one inside the network is still refused.
    resolver.answer("rebind.test", {ip("203.0.113.5"), ip("10.0.0.8")});
    resolver.answer("loop.test", {ip("127.0.0.1"), ip("::1")});
    // An IPv4 loopback address in IPv6 clothing: the refusal must look inside the mapped form, yet
    // print the address as it was given.
    resolver.answer("mapped-loop.test", {ip("::ffff:127.0.0.2")});
    resolver.answer("lan.test", {ip("192.168.1.20")});
    resolver.answer("metadata.test", {ip("169.254.169.254")});
    resolver.answer("any.test", {ip("0.0.0.0")});
    resolver.answer("group.test", {ip("ff02::1")});
    resolver.answer("site.test", {ip("fec0::10")});
    const std::vector<PinnedHost> before = {{"old.test", {ip("192.0.2.99")}}};

    struct Case {
        std::vector<std::string> hosts;
        bool allow_loopback;
        const char* error;  // null: pins
    };
    const Case cases[] = {
        {{"public.test"}, false, nullptr},
        {{"public.test", "rebind.test:8443"}, false,
         "pin rebind.test: 10.0.0.8 is a private address, which a client step may not reach"},
        {{"loop.test"}, false, "pin loop.test: 127.0.0.1 is a loopback address, which a client step may not reach"},
        {{"127.0.0.1:8080"}, false,
         "pin 127.0.0.1: 127.0.0.1 is a loopback address, which a client step may not reach"},
        {{"mapped-loop.test"}, false,
         "pin mapped-loop.test: ::ffff:127.0.0.2 is a loopback address, which a client step may not reach"},
        {{"any.test"}, false, "pin any.test: 0.0.0.0 is an unspecified address, which a client step may not reach"},
        {{"group.test"}, false, "pin group.test: ff02::1 is a multicast address, which a client step may not reach"},
        {{"site.test"}, false, "pin site.test: fec0::10 is a site-local address, which a client step may not reach"},
        // The switch lets loopback through, and nothing else.
        {{"loop.test", "mapped-loop.test", "127.0.0.1:8080"}, true, nullptr},
        {{"loop.test", "lan.test"}, true,
         "pin lan.test: 192.168.1.20 is a private address, which a client step may not reach"},
        {{"metadata.test"}, true,
         "pin metadata.test: 169.254.169.254 is a link-local address, which a client step may not reach"},
    };
    resolver.answer("127.0.0.1", {ip("127.0.0.1")});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hosts.back());
        Grant g = default_grant();
        g.allowed_hosts = c.hosts;
        g.pinned = before;
        // The machine has no addresses of its own here, so a refusal can come only from the range.
        auto local = off_machine();
        auto r = pin_allowed_hosts(g, resolver, local, PinPolicy{.allow_loopback = c.allow_loopback});
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().text;
            // No row names a host twice, so there is one pin for each entry.
            EXPECT_EQ(g.pinned.size(), c.hosts.size());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.error);
        EXPECT_EQ(r.error().kind, PinFailure::Kind::Refused);
        ASSERT_EQ(g.pinned.size(), 1u);
        EXPECT_EQ(g.pinned[0].host, "old.test");
    }
}

// A range says nothing of where an address leads: the machine's own public and global addresses reach
// every service listening on 0.0.0.0 or [::], so they are refused whatever the switch says.
TEST(grant, pinning_refuses_the_machines_own_addresses_whatever_their_range) {
    TableResolver resolver;
    resolver.answer("self.test", {ip("198.51.100.1")});
    // The neighbour's address comes first and the machine's own second, so the check has to go on
    // after an address that passes.
    resolver.answer("v6self.test", {ip("2001:db8::2"), ip("2001:db8::1")});
    // The machine's address is listed in plain IPv4 form below, so this one is caught only if the
    // mapped form is matched against it.
    resolver.answer("mapped-self.test", {ip("::ffff:198.51.100.1")});
    // These addresses come from the same ranges as the machine's own but are not in its list,
    // which shows that the refusals depend on the exact address and not on its range.
    resolver.answer("neighbour.test", {ip("198.51.100.2"), ip("2001:db8::2")});
    resolver.answer("loop.test", {ip("127.0.0.1")});
    struct Case {
        const char* host;
        bool allow_loopback;
        const char* error;  // null: pins
    };
    const Case cases[] = {
        {"self.test", false, "pin self.test: 198.51.100.1 is an address of this machine, which a client step may not reach"},
        {"self.test", true, "pin self.test: 198.51.100.1 is an address of this machine, which a client step may not reach"},
        {"v6self.test", false, "pin v6self.test: 2001:db8::1 is an address of this machine, which a client step may not reach"},
        {"mapped-self.test", false,
         "pin mapped-self.test: ::ffff:198.51.100.1 is an address of this machine, which a client step may not reach"},
        {"neighbour.test", false, nullptr},
        {"loop.test", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.allow_loopback ? " with the switch" : ""));
        FixedLocalAddresses local{{ip("198.51.100.1"), ip("2001:db8::1"), ip("127.0.0.1")}};
        Grant g = default_grant();
        g.allowed_hosts = {c.host};
        auto r = pin_allowed_hosts(g, resolver, local, PinPolicy{.allow_loopback = c.allow_loopback});
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(g.pinned.size(), 1u);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, PinFailure::Kind::Refused);
            EXPECT_EQ(r.error().text, c.error);
            // The grant started without pins, so an empty list means the failed run added none.
            EXPECT_TRUE(g.pinned.empty());
        }
        // Only public addresses are asked about: the switch's loopback is the one way in.
        for (const IpAddress& asked : local.asked()) EXPECT_EQ(classify_address(asked), AddressClass::Public) << asked.to_string();
    }

    // Not knowing is no answer: the pin fails closed, as a refusal (trying again would not help).
    FixedLocalAddresses broken;
    // neighbour.test pins in the table above, so the failing lookup is the only cause of the
    // refusal below.
    broken.fail("route lookup: Operation not permitted");
    Grant g = default_grant();
    g.allowed_hosts = {"neighbour.test"};
    auto r = pin_allowed_hosts(g, resolver, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PinFailure::Kind::Refused);
    // Only the first address is named: the check stops at the first one it cannot settle and never
    // gets to 2001:db8::2.
    EXPECT_EQ(r.error().text, "pin neighbour.test: cannot tell whether 198.51.100.2 is an address of this machine "
                              "(route lookup: Operation not permitted)");
}

// Other spellings of a loopback address reach the same class through the system's resolver.
TEST(grant, pinning_sees_through_other_spellings_of_an_address) {
    // 2130706433 is 127 * 2^24 + 1, the whole address as one number. "0x7f.1" and "127.1" give the
    // first byte and let the last number fill the other three, so all of them mean 127.0.0.1. None
    // of these contains a colon or other delimiter, so each passes as an ordinary host name and
    // only resolving it reveals the address.
    for (const char* host : {"2130706433", "0x7f.1", "127.1", "localhost"}) {
        Grant g = default_grant();
        g.allowed_hosts = {host};
        // Knows no local addresses, so the refusal has to come from the loopback range and not
        // from the local check.
        auto local = off_machine();
        auto r = pin_allowed_hosts(g, local);
        ASSERT_FALSE(r) << host;
        EXPECT_EQ(r.error().kind, PinFailure::Kind::Refused) << r.error().text;
        EXPECT_NE(r.error().text.find(" is a loopback address"), std::string::npos) << r.error().text;
        // The same entry pins once loopback is allowed, so every address it resolved to was
        // loopback. The earlier refusal left the grant as it was, which is why it can be used
        // again.
        EXPECT_TRUE(pin_allowed_hosts(g, local, PinPolicy{.allow_loopback = true})) << host;
    }
}

TEST(grant, system_resolver_answers_numeric_hosts_without_a_network) {
    SystemResolver resolver;
    auto v4 = resolver.resolve("127.0.0.1", 443);
    ASSERT_TRUE(v4) << v4.error();
    // Compares the whole list, so an address returned twice would fail as well.
    EXPECT_EQ(*v4, std::vector{ip("127.0.0.1")});
    // Given to the resolver directly, because "::1" cannot be an allowed-host entry: it splits
    // into host ":" and port "1", and the colon in the host is refused.
    auto v6 = resolver.resolve("::1", 443);
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(*v6, std::vector{ip("::1")});
}

TEST(ip_address, text_round_trip) {
    // The inputs are already in their shortest form, so the text printed can be compared with the
    // text parsed.
    for (const char* s : {"192.0.2.1", "2001:db8::7", "::1", "0.0.0.0"}) {
        auto a = IpAddress::parse(s);
        ASSERT_TRUE(a) << s;
        EXPECT_EQ(a->to_string(), s);
    }
    EXPECT_EQ(IpAddress::parse("192.0.2.1")->family, IpAddress::Family::V4);
    EXPECT_EQ(IpAddress::parse("::1")->family, IpAddress::Family::V6);
    // Parsing takes numeric addresses only and does not look names up; 256 on the next line is one
    // more than a byte can hold.
    EXPECT_FALSE(IpAddress::parse("example.test"));
    EXPECT_FALSE(IpAddress::parse("256.0.0.1"));
}

}  // namespace
}  // namespace ornavel
