/*
 * Turns a step's JSON description into one sandboxed cast and returns the module's output as text.
 * run_local_step drives a fixed order: environment switch, module, grant, secrets, cast host,
 * pinned addresses, binding, packed input, then the cast and its metering. A failure at a stage
 * before the cast returns at once, so the caller's lines, glint total and receipts change only
 * after a cast. The capability readers do not report malformed values; they fall back to zero or
 * an empty list, and an unusable grant is refused when it is bound.
 */
#include "runtime/local_step.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "ornavel/src/runtime/cast.h"
#include "ornavel/src/shims/envelope.h"
#include "platform/netlink.h"
#include "runtime/artifact_cache.h"
#include "runtime/local_cast_host.h"
#include "runtime/meter_lines.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace pipeline_errors;

// A count or size: only a non-negative integer that fits 64 bits; 5.0, -5 and anything else is absent.
std::optional<std::uint64_t> read_u64(const json& capabilities, const char* key) {
    if (!capabilities.is_object()) return std::nullopt;
    const auto it = capabilities.find(key);
    if (it == capabilities.end()) return std::nullopt;
    // The JSON library stores a parsed non-negative literal as unsigned, but a value built from a
    // C++ int as signed. Both forms are accepted, the signed one after a sign check, since
    // converting -5 would give a huge count.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295 and not 0.
std::uint32_t read_u32_clamped(const json& capabilities, const char* key) {
    const std::uint64_t v = read_u64(capabilities, key).value_or(0);
    constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v > max ? max : v);
}

// The pointer leads into the given object, so it holds only while that object lives unchanged. A
// key whose value is JSON null still gives a non-null pointer.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Strings bypass dump so that they get no quotes: "x" stays x, while the number 2 becomes the text
// 2. With the replace handler, invalid UTF-8 inside a nested value is substituted; the default
// handler would throw.
std::string config_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A hash shorter than 12 characters, the empty one included, comes back whole.
std::string short_hash(const std::string& hash) { return hash.substr(0, 12); }

bool wasm_disabled() {
    const char* value = std::getenv(disable_wasm_variable);
    return value != nullptr && value[0] != '\0';
}

}  // namespace

// The null check has to come first, as a string_view cannot be built from a null pointer.
bool loopback_fetch_switch_on() {
    const char* value = std::getenv(allow_loopback_fetch_variable);
    return value != nullptr && std::string_view{value} == "1";
}

// Host and name must both be strings, or the element is rejected; an owner of another type is
// merely left out. The initialiser follows the struct's field order, host before name, and
// swapping the two would still compile.
std::optional<DeclaredSecret> parse_declared_secret(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const json* name = member(value, "name");
    if (!name || !name->is_string()) return std::nullopt;
    const json* host = member(value, "host");
    if (!host || !host->is_string()) return std::nullopt;
    DeclaredSecret secret{host->get<std::string>(), name->get<std::string>(), std::nullopt};
    if (const json* owner = member(value, "owner"); owner && owner->is_string()) {
        secret.owner = owner->get<std::string>();
    }
    return secret;
}

std::vector<std::string> collect_string_array(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

ornavel::Grant grant_from_capabilities(const json& capabilities) {
    // Starting from the defaults keeps the limits that have no capability key here, such as the
    // payload size and the effect time.
    ornavel::Grant grant = ornavel::default_grant();
    const json* hosts = member(capabilities, "allowed_hosts");
    grant.allowed_hosts = hosts ? collect_string_array(*hosts) : std::vector<std::string>{};
    const json* agents = member(capabilities, "agents");
    grant.agents = agents ? collect_string_array(*agents) : std::vector<std::string>{};
    grant.max_delegations = read_u32_clamped(capabilities, "max_delegations");
    grant.max_fetches = read_u32_clamped(capabilities, "max_fetches");
    grant.max_llm_calls = read_u32_clamped(capabilities, "max_llm_calls");
    grant.max_log_bytes = read_u32_clamped(capabilities, "max_log_bytes");
    grant.max_fuel = read_u64(capabilities, "fuel").value_or(0);
    grant.max_memory_bytes = read_u64(capabilities, "memory_bytes").value_or(0);
    // For 2500 ms the sum below is 2 * 1,000,000,000 + 500 * 1,000,000 = 2,500,000,000 ns.
    const std::uint64_t compute_ms = read_u64(capabilities, "compute_ms").value_or(0);
    // Whole seconds plus the remaining milliseconds, in 128 bits so the largest count cannot wrap.
    const unsigned __int128 nanos = static_cast<unsigned __int128>(compute_ms / 1000) * 1'000'000'000u +
                                    static_cast<unsigned __int128>(compute_ms % 1000) * 1'000'000u;
    // A time beyond what Duration can represent is held at its maximum, because narrowing the
    // 128-bit value would yield an unrelated and possibly negative limit.
    constexpr auto max_nanos = static_cast<unsigned __int128>(std::numeric_limits<ornavel::Duration::rep>::max());
    grant.max_compute_time = ornavel::Duration{static_cast<ornavel::Duration::rep>(nanos > max_nanos ? max_nanos : nanos)};
    grant.secrets.clear();
    return grant;
}

std::vector<DeclaredSecret> declared_secrets(const json& capabilities) {
    std::vector<DeclaredSecret> out;
    const json* secrets = member(capabilities, "secrets");
    if (!secrets || !secrets->is_array()) return out;
    for (const auto& element : *secrets) {
        if (auto secret = parse_declared_secret(element)) out.push_back(std::move(*secret));
    }
    return out;
}

// On failure the grant may already hold the secrets bound before the missing one, so the caller
// has to drop it, as run_local_step does.
std::expected<void, PipelineError> bind_declared_secrets(ornavel::Grant& grant,
                                                         const std::vector<DeclaredSecret>& declared,
                                                         const StepSecretStore& store) {
    for (const auto& secret : declared) {
        // Calling an empty std::function throws, hence the test first. Without this lookup a
        // declared secret counts as missing.
        if (!store.has_client_secret || !store.has_client_secret(secret.host, secret.name)) {
            return std::unexpected(SecretMissing{secret.host, secret.name});
        }
        if (!store.client_secrets_for_host) continue;
        for (auto& stored : store.client_secrets_for_host(secret.host)) {
            // The lookup answers for the whole host, so the name filter keeps stored but
            // undeclared secrets of that host out of the grant.
            if (stored.name != secret.name) continue;
            grant.secrets.push_back(
                ornavel::SecretBinding{std::move(stored.name), std::move(stored.host), std::move(stored.value)});
        }
    }
    return {};
}

std::map<std::string, std::string> merged_config(const json& step_config, const json& run_config) {
    std::map<std::string, std::string> merged;
    // The order of this list is the precedence, since a later assignment replaces an earlier one:
    // {"a":"x","n":2} under {"a":"y"} gives a=y and n=2. A source that is not an object adds
    // nothing.
    for (const json* source : {&step_config, &run_config}) {
        if (!source->is_object()) continue;
        for (const auto& [key, value] : source->items()) merged[key] = config_text(value);
    }
    return merged;
}

// The half that does not apply stays empty, and encode_cast_input still writes it, as a zero
// length or a zero pair count.
CastInput cast_input_for(const LocalStepCall& call) {
    CastInput record;
    if (call.first) {
        record.input = call.input;
        record.config = merged_config(call.step.config, call.run_config);
    } else {
        record.previous = call.current_text;
    }
    return record;
}

// Writes the input, the previous text, the number of pairs, then key and value of each pair. A
// later step with the text "so far" becomes 00 06, the six letters, 00.
std::expected<ornavel::Bytes, std::string> encode_cast_input(const CastInput& record) {
    ornavel::EnvelopeWriter writer;
    writer.string(record.input);
    writer.bytes(std::span{reinterpret_cast<const std::uint8_t*>(record.previous.data()), record.previous.size()});
    writer.varint(record.config.size());
    for (const auto& [key, value] : record.config) {
        writer.string(key);
        writer.string(value);
    }
    return std::move(writer).take();
}

std::expected<bool, std::string> KernelRoutes::leads_here(const ornavel::IpAddress& address) {
    const ornavel::IpAddress plain = ornavel::plain_address(address);
    const std::size_t size = plain.family == ornavel::IpAddress::Family::V4 ? 4 : 16;
    auto here = platform::routes_to_this_machine(std::span{plain.bytes.data(), size});
    if (!here) return std::unexpected(std::move(here).error().message);
    return *here;
}

// Although the call is const, its lines, total_glint and cast_receipts refer to the caller's
// objects and are appended to here.
std::expected<std::string, PipelineError> run_local_step(const RuntimeContext& ctx, const LocalStepCall& call) {
    if (wasm_disabled()) return std::unexpected(Other{"wasm steps are disabled on this device"});

    const std::string hash = call.step.artifact.value_or("");
    auto artifact = sealed_for(ctx, hash);
    if (!artifact) {
        // The module cache's texts are all this program's own (no answer's body is read), so unlike a
        // run's other errors they may be logged; an offline reason is in the run's failure line.
        if (const auto* other = std::get_if<Other>(&artifact.error()); other && call.write_log)
            call.write_log(fmt::format("pipeline: wasm {} not obtained: {}", short_hash(hash), other->message));
        return std::unexpected(std::move(artifact).error());
    }

    ornavel::Grant grant = grant_from_capabilities(call.step.capabilities);
    // A declared secret that is not stored ends the step here: nothing is pinned, bound or cast.
    if (auto bound = bind_declared_secrets(grant, declared_secrets(call.step.capabilities), ctx.secrets); !bound) {
        return std::unexpected(std::move(bound).error());
    }

    // Without a run id the host gets an empty sink and no token is streamed. The payload limit has
    // to be read now, because the grant is moved away at binding.
    auto host = std::make_shared<LocalCastHost>(call.run_id ? call.emit_token : TokenSink{}, grant.max_payload_bytes,
                                                call.cancelled);

    const ornavel::PinPolicy policy{.allow_loopback = ctx.allow_loopback_fetch};
    KernelRoutes routes;
    if (auto pinned = ornavel::pin_allowed_hosts(grant, routes, policy); !pinned) {
        ornavel::PinFailure failure = std::move(pinned).error();
        // A refused address is no network trouble: trying again cannot help, so it is not offline.
        if (failure.kind == ornavel::PinFailure::Kind::Refused) {
            return std::unexpected(Other{std::move(failure.text)});
        }
        return std::unexpected(Offline{std::move(failure.text)});
    }

    // The module came from the cache, so the cache's runtime exists; a missing one is still an error
    // for this step rather than a bind against nothing.
    auto runtime = wasm_cache().runtime();
    if (!runtime) return std::unexpected(Other{"the sandbox runtime is not available"});
    // The variable may share the namespace's name: a name followed by :: is not looked up among
    // variables, so ornavel::cast_live below still finds the namespace.
    auto ornavel = ornavel::bind_grant(std::move(runtime), std::move(grant), std::move(host));
    if (!ornavel) return std::unexpected(Other{ornavel.error().text()});

    auto input = encode_cast_input(cast_input_for(call));
    if (!input) return std::unexpected(Other{fmt::format("cast input could not be packed: {}", input.error())});

    ornavel::LiveOutcome outcome = ornavel::cast_live(*ornavel, **artifact, *input, call.cancelled);

    const MeterLines metered = build_meter_lines(outcome.receipt);
    for (const auto& line : metered.lines) call.lines.push_back(line);
    // Glint sums saturate rather than wrap, like every glint figure of the sandbox.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - call.total_glint;
    // Comparing with the remaining room avoids the overflowing sum: with room for 10, a cast of 25
    // adds 10 and the total stays at the maximum.
    call.total_glint += metered.glint_spent > room ? room : metered.glint_spent;
    if (call.write_log) {
        call.write_log(fmt::format("pipeline: wasm {} spent {} glint ({} fuel)", short_hash(hash),
                                   metered.glint_spent, outcome.receipt.fuel_used));
    }
    // Moved last, since the lines and the log text above still read the receipt.
    call.cast_receipts.push_back(std::move(outcome.receipt));

    // Looked at only after metering, so a cast that failed is still counted and logged.
    if (!outcome.result) return std::unexpected(classify_step_failure(outcome.result.error()));
    const auto& bytes = *outcome.result;
    // The explicit size keeps zero bytes inside the output.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace korvana
