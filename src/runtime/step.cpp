/*
 * Turns the page's JSON steps into Step values and decides for each whether it runs on the account
 * service. Parsing checks the outer array, the elements and the two string keys, and stops at the
 * first mismatch with a text that names its place. Capabilities and config are copied unchecked,
 * so the flag computation has to cope with any JSON type there.
 */
#include "runtime/step.h"

#include <fmt/format.h>

#include "core/base/json_bounds.h"

namespace korvana {
namespace {

using nlohmann::json;

std::string describe(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::string: return "string " + quoted_or_sized(value.get_ref<const std::string&>());
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
        case json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case json::value_t::array: return "an array";
        case json::value_t::object: return "a map";
        default: return "a value";
    }
}

// The two layers keep three results apart: an error text for a wrong type, a successful but empty
// optional for an absent or null key, and the string itself.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object,
                                                                       const char* key,
                                                                       std::size_t index) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        return std::unexpected(fmt::format("expected a string or null at steps[{}].{}, found {}",
                                           index, key, describe(*it)));
    }
    return it->get<std::string>();
}

// An absent key and an explicit null come out the same, so later code has one case to test.
json any_value(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? json(nullptr) : *it;
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values:
// 9223372036854775808 read as int64_t would turn negative. A float such as 1.0 is not counted,
// whole or not.
bool positive_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1;
    if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
    return false;
}

}  // namespace

// All or nothing: one bad element discards the steps read before it. An empty array is valid and
// gives an empty vector.
std::expected<std::vector<Step>, std::string> parse_steps(const json& value) {
    if (!value.is_array()) {
        return std::unexpected(
            fmt::format("expected an array of struct Step, found {}", describe(value)));
    }
    std::vector<Step> steps;
    steps.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const json& element = value[i];
        if (!element.is_object()) {
            return std::unexpected(fmt::format("expected struct Step at steps[{}], found {}", i,
                                               describe(element)));
        }
        Step step;
        auto artifact = optional_string(element, "artifact", i);
        if (!artifact) return std::unexpected(std::move(artifact).error());
        auto venue = optional_string(element, "venue", i);
        if (!venue) return std::unexpected(std::move(venue).error());
        step.artifact = std::move(*artifact);
        step.venue = std::move(*venue);
        step.capabilities = any_value(element, "capabilities");
        step.config = any_value(element, "config");
        steps.push_back(std::move(step));
    }
    return steps;
}

// Flag i belongs to step i. A step stays off the service only when its venue is exactly "client"
// and it asks for no model calls: "client" with max_llm_calls 2 gives true, with 0 gives false,
// and an absent venue gives true.
std::vector<bool> step_server_flags(const std::vector<Step>& steps) {
    std::vector<bool> flags;
    flags.reserve(steps.size());
    for (const Step& step : steps) {
        const bool wants_client = step.venue && *step.venue == "client";
        bool calls_models = false;
        if (step.capabilities.is_object()) {
            const auto it = step.capabilities.find("max_llm_calls");
            calls_models = it != step.capabilities.end() && positive_integer(*it);
        }
        flags.push_back(!wants_client || calls_models);
    }
    return flags;
}

}  // namespace korvana
