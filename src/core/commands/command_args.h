#pragma once
// Reads a page call's arguments by key, with the texts a page sees when one is wrong:
// "invalid args `{key}` for command `{command}`: {detail}".
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "shell/invoke.h"

namespace korvana {

class CommandArgs {
public:
    template <typename T>
    using Read = std::expected<T, std::string>;

    CommandArgs(std::string_view command, const shell::InvokeBody& body) : m_command{command}, m_body{body} {}

    Read<std::string> string(std::string_view key) const;
    Read<bool> boolean(std::string_view key) const;
    Read<double> number(std::string_view key) const;
    Read<nlohmann::json> any(std::string_view key) const;  // null is a value
    // Missing or null: absent.
    Read<std::optional<std::string>> optional_string(std::string_view key) const;
    Read<std::optional<bool>> optional_boolean(std::string_view key) const;
    Read<std::optional<nlohmann::json>> optional_any(std::string_view key) const;

private:
    // The member, none when missing; an error text for a byte body.
    Read<const nlohmann::json*> member(std::string_view key) const;
    std::string error(std::string_view key, std::string_view detail) const;
    std::string mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const;

    std::string_view m_command;
    const shell::InvokeBody& m_body;
};

// How the reader describes a JSON value in a type mismatch, e.g. `string "x"`, `integer 5`, `map`.
std::string describe_json_value(const nlohmann::json& v);

}  // namespace korvana
