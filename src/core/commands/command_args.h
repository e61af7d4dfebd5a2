#pragma once
// Reads a page call's arguments by key, with the texts a page sees when one is wrong:
// "invalid args `{key}` for command `{command}`: {detail}".
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_bounds.h"
#include "platform/result.h"
#include "shell/invoke.h"

namespace korvana {

class CommandArgs {
public:
    template <typename T>
    using Read = std::expected<T, std::string>;

    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    CommandArgs(std::string_view command, const shell::InvokeBody& body) : m_command{command}, m_body{body} {}

    // A string is valid UTF-8 and at most `max_bytes` long, or the call is refused naming the key.
    Read<std::string> string(std::string_view key, std::size_t max_bytes = unbounded) const;
    Read<bool> boolean(std::string_view key) const;
    Read<double> number(std::string_view key) const;
    // null is a value; a value past its bounds is refused (json_out_of_bounds says why).
    Read<nlohmann::json> any(std::string_view key, const JsonBounds& bounds) const;
    // Missing or null: absent.
    Read<std::optional<std::string>> optional_string(std::string_view key, std::size_t max_bytes = unbounded) const;
    Read<std::optional<bool>> optional_boolean(std::string_view key) const;
    Read<std::optional<nlohmann::json>> optional_any(std::string_view key, const JsonBounds& bounds) const;

    // The refusal of a value the reader took but the command does not: "invalid args `{key}` for
    // command `{command}`: {detail}".
    std::string invalid(std::string_view key, std::string_view detail) const;

private:
    // The member, none when missing; an error text for a byte body.
    Read<const nlohmann::json*> member(std::string_view key) const;
    std::string mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const;
    std::optional<std::string> string_fault(std::string_view key, const nlohmann::json& v, std::size_t max_bytes) const;

    std::string_view m_command;
    const shell::InvokeBody& m_body;
};

// How the reader describes a JSON value in a type mismatch, e.g. `string "x"`, `integer 5`, `map`.
// A value is never echoed whole: a string past a few words, or one that is not UTF-8, is told by
// its size ("string of 10485760 bytes").
std::string describe_json_value(const nlohmann::json& v);

}  // namespace korvana
