/*
 * Checks that a grant is well formed and fixes the addresses its hosts may be reached at. Pinning
 * splits each allowed-host entry, resolves the host, vets every answer by range and then by
 * whether it leads to this machine, and replaces the old pins once all hosts have passed.
 * Validation tests limits, hosts, secrets and pins in a fixed order and stops at the first broken
 * rule. The two are independent: pinning accepts an entry with a bad port that validation refuses,
 * so success of one does not imply the other.
 */
#include "ornavel/src/runtime/grant.h"

#include <algorithm>

namespace ornavel {

namespace {

constexpr std::string_view host_entry_reason = "allowed_hosts entries must be host or host:port \u2014 no scheme, no path";
constexpr std::string_view port_reason = "allowed_hosts port must be a decimal u16";
constexpr std::string_view secret_host_reason = "a secret binds to a bare hostname \u2014 no scheme, no port, no path";
constexpr std::string_view secret_name_reason = "a secret name must be non-empty and brace-free";
constexpr std::string_view secret_value_reason = "a secret value must not contain CR, LF, or NUL";
constexpr std::string_view pinned_reason = "a pinned hostname must also be in allowed_hosts";
constexpr std::string_view pinned_empty_reason = "a pinned hostname must carry at least one address";

constexpr std::uint16_t default_port = 443;

bool printable_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        // As an unsigned char, a UTF-8 byte such as 0xC3 is 195 and fails the upper bound; a
        // space, 0x20, fails the lower one.
        const auto b = static_cast<unsigned char>(ch);
        return b >= 0x21 && b <= 0x7E;
    });
}

// The colon and brackets also keep out IPv6 literals, bare or bracketed.
bool has_host_delimiter(std::string_view s) { return s.find_first_of("/:@[]") != std::string_view::npos; }

// A bare host name: non-empty, no scheme, port, user or path delimiters, printable ASCII only.
bool is_bare_host(std::string_view s) { return !s.empty() && !has_host_delimiter(s) && printable_ascii(s); }

// Each reason passed in views a string literal, so it outlives the grant it describes.
std::unexpected<OrnavelError> invalid(std::string_view reason) {
    return std::unexpected(OrnavelError{err::InvalidGrant{reason}});
}

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A-Z by hand, so the result does not depend on the locale and all other bytes must
        // match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Grant default_grant() {
    Grant g;
    g.schedule = std::make_shared<const GlintSchedule>();
    return g;
}

// Both views point into `entry`, which must outlive the result.
HostEntry split_host_entry(std::string_view entry) {
    const auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) return {entry, std::nullopt};
    return {entry.substr(0, colon), entry.substr(colon + 1)};
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Drops one sign at most: "+" leaves nothing and "++1" leaves "+1", and both are refused
    // below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // With value held to 65'535 after each digit, the next step reaches at most 655'359, well
        // inside 32 bits.
        if (value > 65'535) return std::nullopt;  // stop before a long digit run can overflow
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string_view> check_allowed_host(std::string_view entry) {
    const HostEntry e = split_host_entry(entry);
    // Printability is tested on the whole entry, so "a.test:44 3" gets the host reason before its
    // port is looked at.
    if (e.host.empty() || has_host_delimiter(e.host) || !printable_ascii(entry)) return host_entry_reason;
    // A missing port is fine, but "a.test:" has a present, empty one, which parse_port refuses.
    if (e.port && !parse_port(*e.port)) return port_reason;
    return std::nullopt;
}

// The order of the checks is visible to callers: when several rules are broken, the earliest one
// here gives the reason.
std::expected<void, OrnavelError> validate_grant(const Grant& g) {
    if (g.max_fuel == 0) return invalid("max_fuel must be > 0");
    if (g.glint == 0) return invalid("glint must be > 0");
    if (g.max_payload_bytes == 0) return invalid("max_payload_bytes must be > 0");
    if (g.max_payload_bytes > 2'147'483'647) return invalid("max_payload_bytes must fit an i32");
    if (g.max_compute_time <= Duration::zero()) return invalid("max_compute_time must be > 0");
    if (g.max_memory_bytes == 0) return invalid("max_memory_bytes must be > 0");
    if (g.max_memory_bytes > 4'294'967'296) return invalid("max_memory_bytes exceeds the wasm32 address space");
    for (const auto& entry : g.allowed_hosts) {
        if (auto reason = check_allowed_host(entry)) return invalid(*reason);
    }
    for (const auto& s : g.secrets) {
        if (!is_bare_host(s.host)) return invalid(secret_host_reason);
        if (s.name.empty() || s.name.find_first_of("{}") != std::string::npos) return invalid(secret_name_reason);
        // The length 3 is needed because the set begins with NUL: built from the pointer alone,
        // the view would be empty and match nothing.
        if (s.value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            return invalid(secret_value_reason);
        }
    }
    if (g.allowed_hosts.empty() && !g.pinned.empty()) return invalid(pinned_reason);
    for (const auto& p : g.pinned) {
        // Only host parts are compared, so a pin for "example.test" is covered by the entry
        // "example.TEST:8443".
        const bool allowed = std::any_of(g.allowed_hosts.begin(), g.allowed_hosts.end(), [&](const std::string& a) {
            return equals_ascii_ci(split_host_entry(a).host, p.host);
        });
        if (!allowed) return invalid(pinned_reason);
        if (p.addresses.empty()) return invalid(pinned_empty_reason);
    }
    return {};
}

std::optional<AddressClass> refused_address_class(const IpAddress& address, PinPolicy policy) {
    const AddressClass c = classify_address(address);
    if (c == AddressClass::Public) return std::nullopt;
    if (c == AddressClass::Loopback && policy.allow_loopback) return std::nullopt;
    return c;
}

namespace {

// Why `address` may not be pinned, or none: its range first, then, for a public one, whether it leads
// to this machine.
std::optional<std::string> refusal_of(const IpAddress& address, PinPolicy policy, LocalAddressCheck& local) {
    const std::string text = address.to_string();
    if (auto refused = refused_address_class(address, policy)) {
        const std::string_view name = address_class_name(*refused);
        // "unspecified" takes "an". front() needs a non-empty class name.
        const char* article = name.front() == 'u' ? " is an " : " is a ";
        return text + article + std::string(name) + " address, which a client step may not reach";
    }
    if (classify_address(address) != AddressClass::Public) return std::nullopt;  // loopback the policy allows
    auto here = local.leads_here(address);
    // A failed lookup is reported as a refusal, so an address of unknown standing is not pinned.
    if (!here) return "cannot tell whether " + text + " is an address of this machine (" + here.error() + ")";
    if (*here) return text + " is an address of this machine, which a client step may not reach";
    return std::nullopt;
}

}  // namespace

// Collects the new pins in a local list, so any early return leaves the grant untouched.
std::expected<void, PinFailure> pin_allowed_hosts(Grant& grant, HostResolver& resolver, LocalAddressCheck& local,
                                                  PinPolicy policy) {
    std::vector<PinnedHost> pinned;
    for (const auto& entry : grant.allowed_hosts) {
        const HostEntry e = split_host_entry(entry);
        const bool seen = std::any_of(pinned.begin(), pinned.end(),
                                      [&](const PinnedHost& p) { return equals_ascii_ci(p.host, e.host); });
        if (seen) continue;
        // value_or covers a port that is present but unusable, as in "b.test:".
        const std::uint16_t port = e.port ? parse_port(*e.port).value_or(default_port) : default_port;
        auto answer = resolver.resolve(e.host, port);
        const std::string host(e.host);
        if (!answer) return std::unexpected(PinFailure{PinFailure::Kind::Unresolved, "resolve " + host + ": " + answer.error()});
        if (answer->empty())
            return std::unexpected(PinFailure{PinFailure::Kind::Unresolved, "resolve " + host + ": no addresses"});
        // Every address counts, not just the first: the fetch may connect to any of them.
        for (const IpAddress& address : *answer) {
            if (auto refused = refusal_of(address, policy, local))
                return std::unexpected(PinFailure{PinFailure::Kind::Refused, "pin " + host + ": " + *refused});
        }
        // The answer can be moved from only now, after the loop has vetted it.
        pinned.push_back({ascii_lower(e.host), std::move(*answer)});
    }
    // With no allowed hosts the list is empty, and this clears the old pins.
    grant.pinned = std::move(pinned);
    return {};
}

std::expected<void, PinFailure> pin_allowed_hosts(Grant& grant, LocalAddressCheck& local, PinPolicy policy) {
    SystemResolver resolver;
    return pin_allowed_hosts(grant, resolver, local, policy);
}

// Returns a copy, so the result does not depend on the grant's lifetime. Pinning stores each host
// once, so the first match is the only one.
std::vector<IpAddress> pinned_addresses_for(const Grant& grant, std::string_view host) {
    for (const auto& p : grant.pinned) {
        if (equals_ascii_ci(p.host, host)) return p.addresses;
    }
    return {};
}

}  // namespace ornavel
