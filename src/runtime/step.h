#pragma once
// One pipeline step as the page sends it, and where each step runs.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvana {

struct Step {
    std::optional<std::string> artifact;  // hex SHA-256 of the step's module
    std::optional<std::string> venue;     // only "client" means anything
    nlohmann::json capabilities;          // null when absent
    nlohmann::json config;                // null when absent
};

// Reads the "steps" argument: a JSON array of step objects. Keys other than the four above are
// ignored. The error text names the element and what was expected.
std::expected<std::vector<Step>, std::string> parse_steps(const nlohmann::json& value);

// One flag per step, true when it runs on the account service.
std::vector<bool> step_server_flags(const std::vector<Step>& steps);

}  // namespace korvana
