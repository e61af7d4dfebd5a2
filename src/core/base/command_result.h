#pragma once
// What a page command's body answers: a JSON value, or a text that rejects the page's call. Bodies
// live with their subsystems; the dispatcher's glue (core/commands) passes the answer on.
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace korvana {

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace korvana
