#pragma once
// One client step run on this machine: its module from the artifact cache, its grant from the step's
// capabilities, its declared secrets from the client secrets store, one live cast against the local
// cast host, and the cast metered into the run's receipt lines whatever its outcome.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ornavel/src/runtime/grant.h"
#include "runtime/pipeline.h"
#include "runtime/runtime_context.h"

namespace korvana {

// Any non-empty value switches every local step off on this device.
inline constexpr const char* disable_wasm_variable = "KORVANA_DISABLE_WASM";

// Exactly "1" lets client steps pin loopback addresses (and only those), for development and tests
// against services on this machine. Read once at start (RuntimeContext::allow_loopback_fetch); no setting.
inline constexpr const char* allow_loopback_fetch_variable = "KORVANA_ALLOW_LOOPBACK_FETCH";
bool loopback_fetch_switch_on();

// What pinning asks of every public address: does the kernel route it to this machine (its own
// interfaces' addresses)? An IPv4-mapped address is asked as its IPv4 address, as the connection goes.
class KernelRoutes final : public ornavel::LocalAddressCheck {
public:
    std::expected<bool, std::string> leads_here(const ornavel::IpAddress& address) override;
};

struct DeclaredSecret {
    std::string host;
    std::string name;
    std::optional<std::string> owner;  // read, not used
    bool operator==(const DeclaredSecret&) const = default;
};

// The cast's input record: the selection on the first step, the text so far on later ones, and the
// merged configuration (first step only), in ascending key order.
struct CastInput {
    std::string input;
    std::string previous;
    std::map<std::string, std::string> config;
};

std::optional<DeclaredSecret> parse_declared_secret(const nlohmann::json& value);

// The string elements of a JSON array in order, exactly as written; anything else gives none.
std::vector<std::string> collect_string_array(const nlohmann::json& value);

// The grant the step's capabilities describe: every key the table reads replaces its default, an
// absent or unreadable key by 0 (never by the default); secrets are left for the store to resolve.
ornavel::Grant grant_from_capabilities(const nlohmann::json& capabilities);

// The declared secrets of the capabilities, in order; malformed elements skipped.
std::vector<DeclaredSecret> declared_secrets(const nlohmann::json& capabilities);

// Adds the stored secrets of each declared one to the grant, or fails with the first declared
// secret the store does not hold.
std::expected<void, PipelineError> bind_declared_secrets(ornavel::Grant& grant,
                                                         const std::vector<DeclaredSecret>& declared,
                                                         const StepSecretStore& store);

// The step's config, then the run's over it: an equal key takes the run's value. Strings as their
// text, anything else as compact JSON.
std::map<std::string, std::string> merged_config(const nlohmann::json& step_config, const nlohmann::json& run_config);

CastInput cast_input_for(const LocalStepCall& call);

// Cannot fail on this record: the writer only appends.
std::expected<ornavel::Bytes, std::string> encode_cast_input(const CastInput& record);

// The whole step: its module through the process's cache from the context's source, its secrets from
// the context's store (read afresh on each question), its pinning as the context allows.
std::expected<std::string, PipelineError> run_local_step(const RuntimeContext& ctx, const LocalStepCall& call);

}  // namespace korvana
