#pragma once
// Everything one cast may do and spend. Edited as a plain value, pinned, validated, then shared read-only
// by the bound runtime handle and the host functions.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ornavel/src/evidence/evidence.h"
#include "ornavel/src/evidence/schedule.h"
#include "ornavel/src/runtime/errors.h"
#include "ornavel/src/runtime/resolver.h"

namespace ornavel {

struct SecretBinding {
    std::string name;   // non-empty, brace-free
    std::string host;   // a bare host name
    std::string value;  // no CR, LF or NUL: it is spliced into request headers
};

struct PinnedHost {
    std::string host;                  // ASCII lower case
    std::vector<IpAddress> addresses;  // resolver order; fetches connect only to these
};

struct Grant {
    std::vector<std::string> allowed_hosts;  // "host" or "host:port"
    std::vector<SecretBinding> secrets;
    std::vector<std::string> agents;
    std::vector<std::string> actions;
    std::vector<Evidence> required_evidence;
    std::vector<PinnedHost> pinned;
    Duration max_compute_time = std::chrono::seconds{2};
    Duration max_effect_time = std::chrono::seconds{120};
    std::shared_ptr<const GlintSchedule> schedule = std::make_shared<const GlintSchedule>();
    std::uint64_t glint = 100'000'000;
    std::uint64_t max_fuel = 50'000'000;
    std::uint64_t max_memory_bytes = 33'554'432;
    std::uint64_t max_payload_bytes = 2'097'152;
    std::uint32_t max_fetches = 16;
    std::uint32_t max_delegations = 1;
    std::uint32_t max_llm_calls = 0;
    std::uint32_t max_invocations = 0;
    std::uint32_t max_log_bytes = 0;
    bool seed = false;
};

// The defaults, with a fresh default schedule.
Grant default_grant();

// Nothing, or InvalidGrant with the first failing rule's reason.
std::expected<void, OrnavelError> validate_grant(const Grant& grant);

// Which address classes pinning accepts beyond public ones. The default accepts none: a guest's code
// comes from outside and must not reach this machine or its network.
struct PinPolicy {
    bool allow_loopback = false;  // development and tests only: 127.0.0.0/8 and ::1 (and their IPv4 forms)
};

struct PinFailure {
    enum class Kind : std::uint8_t {
        Unresolved,  // "resolve {host}: {error}", or "resolve {host}: no addresses"
        // "pin {host}: {address} is a {class} address, which a client step may not reach",
        // "pin {host}: {address} is an address of this machine, which a client step may not reach", or
        // "pin {host}: cannot tell whether {address} is an address of this machine ({error})"
        Refused,
    };
    Kind kind;
    std::string text;
};

// Resolves every allowed host (first entry of a host decides its port; 443 without a usable one) and
// replaces `pinned`. Fails at the first host that does not resolve, or that resolves to any address
// the policy refuses by its range or that leads to this machine (`local`, asked for every public
// address); the grant is then left as it was. Loopback under `allow_loopback` is the one way to this
// machine.
std::expected<void, PinFailure> pin_allowed_hosts(Grant& grant, HostResolver& resolver, LocalAddressCheck& local,
                                                  PinPolicy policy = {});
// The system resolver.
std::expected<void, PinFailure> pin_allowed_hosts(Grant& grant, LocalAddressCheck& local, PinPolicy policy = {});

// The class of `address` that `policy` refuses by its range alone, or none.
std::optional<AddressClass> refused_address_class(const IpAddress& address, PinPolicy policy);

// The addresses pinned for `host` (ASCII case-insensitive), empty when it was never pinned.
std::vector<IpAddress> pinned_addresses_for(const Grant& grant, std::string_view host);

// ---- allowed-host entries -------------------------------------------------------------------------------

struct HostEntry {
    std::string_view host;
    std::optional<std::string_view> port;  // text after the last ':', present even when empty
};

// Splits at the last ':'; an entry without one is all host.
HostEntry split_host_entry(std::string_view entry);

// An optional '+' then one or more decimal digits (leading zeros allowed) whose value fits 16 bits.
std::optional<std::uint16_t> parse_port(std::string_view text);

// None when the entry is a well-formed "host" or "host:port", else the InvalidGrant reason.
std::optional<std::string_view> check_allowed_host(std::string_view entry);

bool equals_ascii_ci(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view s);

}  // namespace ornavel
