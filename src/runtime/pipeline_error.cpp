/*
 * Turns failures from three sources into one PipelineError: the account service's JSON answers,
 * the host's prefixed error texts, and typed errors from a local cast. The classifiers work from
 * the most specific sign to the least and fall back to Other, which keeps the text for the user.
 * From there the kind string and the JSON form give the page a stable name plus the fields of that
 * kind.
 */
#include "runtime/pipeline_error.h"

#include <fmt/format.h>

#include "net/utf8.h"

namespace korvana {
namespace {

using namespace pipeline_errors;
using nlohmann::json;

// Merges the lambdas into one callable for std::visit. An error alternative without a matching
// lambda fails to compile, so a new kind has to be handled in both visits below.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// An absent value is written as null, so the key itself is present either way.
json optional_json(const auto& value) { return value ? json(*value) : json(nullptr); }

// A key holding a JSON string, or nothing.
const std::string* string_member(const json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return nullptr;
    // Points into the body instead of copying, so the result is valid only while the body lives
    // and is unchanged.
    return &it->get_ref<const std::string&>();
}

// A number written without sign, fraction or exponent that fits in 64 bits. The parser keeps such
// numbers as unsigned integers; negative ones become signed and fractions or exponents floats.
std::optional<std::uint64_t> non_negative_integer(const json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Parsed text doesn't need this branch, but a value built in code from a plain int is stored
    // as signed: 5 passes here, -1 gives nothing.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return std::nullopt;
}

// Removes repeats too: "offline:offline: x" becomes " x". The prefix must not be empty, or the
// loop would never end.
std::string_view strip_all_prefixes(std::string_view text, std::string_view prefix) {
    while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
    return text;
}

}  // namespace

std::string_view pipeline_error_kind(const PipelineError& error) {
    return std::visit(Overload{
                          [](const OutOfGlint&) { return "out_of_glint"; },
                          [](const HostDenied&) { return "host_denied"; },
                          [](const SecretMissing&) { return "secret_missing"; },
                          [](const VendorSuspended&) { return "vendor_suspended"; },
                          [](const Unauthorized&) { return "unauthorized"; },
                          [](const ActionGone&) { return "action_gone"; },
                          [](const AgentUnavailable&) { return "agent_unavailable"; },
                          [](const Incomplete&) { return "incomplete"; },
                          [](const Offline&) { return "offline"; },
                          [](const Unreadable&) { return "unreadable"; },
                          [](const Other&) { return "error"; },
                      },
                      error);
}

// Other's status is not written here; the run's failure path adds it to the payload when it falls
// outside 200-299.
json pipeline_error_json(const PipelineError& error) {
    json out = json::object();
    out["kind"] = pipeline_error_kind(error);
    std::visit(Overload{
                   [&](const OutOfGlint& e) {
                       out["needed"] = optional_json(e.needed);
                       out["available"] = optional_json(e.available);
                       out["message"] = e.message;
                   },
                   [&](const HostDenied& e) { out["host"] = e.host; },
                   [&](const SecretMissing& e) {
                       out["host"] = e.host;
                       out["name"] = e.name;
                   },
                   [&](const VendorSuspended& e) { out["message"] = e.message; },
                   [&](const Unauthorized&) {},
                   [&](const ActionGone&) {},
                   [&](const AgentUnavailable& e) {
                       out["agent"] = e.agent;
                       out["supported"] = e.supported;
                   },
                   [&](const Incomplete& e) { out["code"] = optional_json(e.code); },
                   [&](const Offline& e) { out["message"] = e.message; },
                   [&](const Unreadable& e) { out["message"] = e.message; },
                   [&](const Other& e) { out["message"] = e.message; },
               },
               error);
    return out;
}

// The order of checks decides the kind: status 400 with its message prefix, then 401, then the
// body's code. A 401 is therefore Unauthorized even if the body also carries a known code.
PipelineError parse_api_error(const json& body, std::optional<long> status) {
    const std::string* message = string_member(body, "message");
    if (status == 400 && message != nullptr && message->starts_with("unknown action")) {
        return ActionGone{};
    }
    if (status == 401) return Unauthorized{};
    // A body that isn't an object, or has no string message, still yields a readable text.
    const std::string text = message != nullptr ? *message : std::string("request failed");
    auto string_or_empty = [&](const char* key) {
        const std::string* s = string_member(body, key);
        return s != nullptr ? *s : std::string();
    };
    // An unknown code falls through to Other. With status 503 and no message the result reads
    // "request failed (503)"; without a status the suffix is left out.
    if (const std::string* code = string_member(body, "code")) {
        if (*code == "host_denied") return HostDenied{string_or_empty("host")};
        if (*code == "out_of_glint") {
            return OutOfGlint{non_negative_integer(body, "needed"),
                              non_negative_integer(body, "available"), text};
        }
        if (*code == "secret_missing") {
            return SecretMissing{string_or_empty("host"), string_or_empty("name")};
        }
        if (*code == "vendor_suspended") return VendorSuspended{text};
    }
    if (!status) return Other{text};
    return Other{fmt::format("{} ({})", text, *status)};
}

// The prefix picks the kind, and the rest of the text supplies its fields. Only the offline reason
// is trimmed; agent and secret names keep any spaces around them.
PipelineError classify_host_error_text(std::string_view text) {
    constexpr std::string_view offline = "offline:";
    constexpr std::string_view unsupported = "agent-unsupported:";
    constexpr std::string_view missing = "agent-missing:";
    constexpr std::string_view secret = "secret-missing:";
    if (text.starts_with(offline)) {
        return Offline{std::string(net::trim_unicode_whitespace(strip_all_prefixes(text, offline)))};
    }
    if (text.starts_with(unsupported)) {
        // The flag tells the two agent failures apart: false for one that is not supported, true
        // for one that is supported but missing.
        return AgentUnavailable{std::string(strip_all_prefixes(text, unsupported)), false};
    }
    if (text.starts_with(missing)) {
        return AgentUnavailable{std::string(strip_all_prefixes(text, missing)), true};
    }
    if (text.starts_with(secret)) {
        const std::string_view rest = strip_all_prefixes(text, secret);
        // Splits at the first colon only, so "secret-missing:h:a:b" gives host "h" and name "a:b".
        // With no colon the whole rest is the host and the name stays empty.
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return SecretMissing{std::string(rest), ""};
        return SecretMissing{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
    }
    return Other{fmt::format("host error: {}", text)};
}

// The full grant is reported as the available amount, not what was left of it when the run
// stopped.
PipelineError classify_out_of_glint(std::uint64_t needed, std::uint64_t granted) {
    return OutOfGlint{needed, granted, "the run's budget ran out"};
}

PipelineError classify_step_failure(const ornavel::OrnavelError& error) {
    if (const auto* e = error.as<ornavel::err::HostNotGranted>()) return HostDenied{e->host};
    // A host error carries its meaning in its text alone, so it goes through the prefix rules
    // above.
    if (const auto* e = error.as<ornavel::err::HostError>()) return classify_host_error_text(e->text);
    if (const auto* e = error.as<ornavel::err::OutOfGlint>()) {
        return classify_out_of_glint(e->needed, e->granted);
    }
    return Other{error.text()};
}

}  // namespace korvana
