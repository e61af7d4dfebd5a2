#pragma once
// Every way a pipeline run can fail, its JSON form for the page, and the mappers from the account
// service's error bodies and from a local cast's host errors.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "ornavel/src/runtime/errors.h"

namespace korvana {

namespace pipeline_errors {
struct OutOfGlint {
    std::optional<std::uint64_t> needed;
    std::optional<std::uint64_t> available;
    std::string message;
    bool operator==(const OutOfGlint&) const = default;
};
struct HostDenied {
    std::string host;
    bool operator==(const HostDenied&) const = default;
};
struct SecretMissing {
    std::string host;
    std::string name;
    bool operator==(const SecretMissing&) const = default;
};
struct VendorSuspended {
    std::string message;
    bool operator==(const VendorSuspended&) const = default;
};
struct Unauthorized {
    bool operator==(const Unauthorized&) const = default;
};
struct ActionGone {
    bool operator==(const ActionGone&) const = default;
};
struct AgentUnavailable {
    std::string agent;
    bool supported = false;
    bool operator==(const AgentUnavailable&) const = default;
};
struct Incomplete {
    std::optional<std::string> code;
    bool operator==(const Incomplete&) const = default;
};
struct Offline {
    std::string message;
    bool operator==(const Offline&) const = default;
};
// The account service answered, but what it streamed is not a stream this program can read
// (malformed lines, text that is no event, a line without end). Not the network's fault, and not
// known to have cost nothing.
struct Unreadable {
    std::string message;
    bool operator==(const Unreadable&) const = default;
};
struct Other {
    std::string message;
    // The account service's status when its answer outside 200-299 is what failed (a module's
    // download); the fail event carries it so the page can tell a failing service from a refusal.
    std::optional<long> status{};
    bool operator==(const Other&) const = default;
};
}  // namespace pipeline_errors

using PipelineError =
    std::variant<pipeline_errors::OutOfGlint, pipeline_errors::HostDenied,
                 pipeline_errors::SecretMissing, pipeline_errors::VendorSuspended,
                 pipeline_errors::Unauthorized, pipeline_errors::ActionGone,
                 pipeline_errors::AgentUnavailable, pipeline_errors::Incomplete,
                 pipeline_errors::Offline, pipeline_errors::Unreadable, pipeline_errors::Other>;

// The page's "kind" of the error.
std::string_view pipeline_error_kind(const PipelineError& error);

// {"kind": ..., one key per field}; absent optionals are null.
nlohmann::json pipeline_error_json(const PipelineError& error);

// An error body of the account service (status given) or the data of an "error" event (no status).
PipelineError parse_api_error(const nlohmann::json& body, std::optional<long> status);

// The text a local cast's host returned as its error ("offline: ...", "agent-missing: ...", ...).
PipelineError classify_host_error_text(std::string_view text);

// The sandbox ran out of the run's glint budget.
PipelineError classify_out_of_glint(std::uint64_t needed, std::uint64_t granted);

// A failed local cast, by the sandbox runtime's error.
PipelineError classify_step_failure(const ornavel::OrnavelError& error);

}  // namespace korvana
