// The allowed-host and secret checks over outside text. An entry the checks accept must split into a
// non-empty host without delimiters and, when it has one, a port that parses.
#include <cstdlib>

#include "ornavel/src/runtime/grant.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    const auto reason = ornavel::check_allowed_host(text);
    const auto entry = ornavel::split_host_entry(text);
    if (!reason) {
        if (entry.host.empty() || entry.host.find_first_of("/:@[]") != std::string_view::npos) std::abort();
        if (entry.port && !ornavel::parse_port(*entry.port)) std::abort();
    }

    ornavel::Grant g = ornavel::default_grant();
    g.allowed_hosts = {std::string(text)};
    g.secrets = {{std::string(text), std::string(text), std::string(text)}};
    g.pinned = {{std::string(entry.host), {}}};
    (void)ornavel::validate_grant(g);

    ornavel::TableResolver resolver;
    ornavel::FixedLocalAddresses local;
    (void)ornavel::pin_allowed_hosts(g, resolver, local);
    return 0;
}
