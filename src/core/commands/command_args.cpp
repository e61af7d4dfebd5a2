/*
 * Turns one call's JSON arguments into typed values, or into the text that refuses the call. Each
 * reader starts at member, which tells apart a failed lookup (an error), a missing key (a null
 * pointer) and a found value (a pointer into the body), then checks the type or bounds and copies
 * the value out. Required readers refuse a missing key, while optional ones answer an empty
 * optional for it. Refusals made here get their prefix from invalid, so they name both key and
 * command.
 */
#include "core/commands/command_args.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace korvana {

std::string describe_json_value(const nlohmann::json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    // The parser stores non-negative integers as unsigned; read as int64, one above
    // 9223372036854775807 would print as negative.
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump writes the number as JSON does, so 5.0 reads `5.0` and stays distinct from the integer
    // 5.
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return "string " + quoted_or_sized(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

std::string CommandArgs::invalid(std::string_view key, std::string_view detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, m_command, detail);
}

// For example, set_settings with autostart sent as 5 gives "invalid args `autostart` for command
// `set_settings`: invalid type: integer `5`, expected a boolean".
std::string CommandArgs::mismatch(std::string_view key, const nlohmann::json& found, std::string_view expected) const {
    return invalid(key, fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected));
}

// The result is the refusal text, and nullopt means the value is acceptable, so callers test for a
// fault rather than for success.
std::optional<std::string> CommandArgs::string_fault(std::string_view key, const nlohmann::json& v,
                                                     std::size_t max_bytes) const {
    if (!v.is_string()) return mismatch(key, v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    // The limit counts bytes, not characters, and is inclusive: with a limit of 32, 32 bytes pass
    // and 33 are refused. Checking it before the UTF-8 scan keeps that scan from running over
    // oversized text.
    if (text.size() > max_bytes)
        return invalid(key, fmt::format("a string of {} bytes, more than the {} this key may hold", text.size(), max_bytes));
    if (!is_valid_utf8(text)) return invalid(key, "not valid text (not UTF-8)");
    return std::nullopt;
}

// The pointer borrows from m_body, so it is good only while the call's body lives; readers copy
// before they return.
CommandArgs::Read<const nlohmann::json*> CommandArgs::member(std::string_view key) const {
    const auto* obj = std::get_if<nlohmann::json>(&m_body);
    if (obj == nullptr)
        return std::unexpected(invalid(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command, key)));
    if (!obj->is_object()) return std::unexpected(mismatch(key, *obj, "a map of arguments"));
    auto it = obj->find(key);
    // A null pointer means the key is absent; a key sent as JSON null yields a pointer to a null
    // value instead.
    if (it == obj->end()) return nullptr;
    return &*it;
}

CommandArgs::Read<std::string> CommandArgs::string(std::string_view key, std::size_t max_bytes) const {
    auto m = TRY(member(key));
    if (m == nullptr) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    if (auto fault = string_fault(key, *m, max_bytes)) return std::unexpected(std::move(*fault));
    return m->get<std::string>();
}

CommandArgs::Read<bool> CommandArgs::boolean(std::string_view key) const {
    auto m = TRY(member(key));
    if (m == nullptr) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    if (!m->is_boolean()) return std::unexpected(mismatch(key, *m, "a boolean"));
    return m->get<bool>();
}

CommandArgs::Read<double> CommandArgs::number(std::string_view key) const {
    auto m = TRY(member(key));
    if (m == nullptr) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    // Integers pass too and are converted, so 5 is read as 5.0.
    if (!m->is_number()) return std::unexpected(mismatch(key, *m, "f64"));
    return m->get<double>();
}

CommandArgs::Read<nlohmann::json> CommandArgs::any(std::string_view key, const JsonBounds& bounds) const {
    auto m = TRY(member(key));
    if (m == nullptr) return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", m_command, key)));
    // Bounds are checked on the borrowed value, so an oversized tree is refused before it is
    // copied.
    if (auto fault = json_out_of_bounds(*m, bounds)) return std::unexpected(invalid(key, *fault));
    return *m;
}

CommandArgs::Read<std::optional<std::string>> CommandArgs::optional_string(std::string_view key,
                                                                          std::size_t max_bytes) const {
    auto m = TRY(member(key));
    // This has to come before string_fault, which would refuse null as a type mismatch.
    if (m == nullptr || m->is_null()) return std::optional<std::string>{};
    if (auto fault = string_fault(key, *m, max_bytes)) return std::unexpected(std::move(*fault));
    return std::optional<std::string>{m->get<std::string>()};
}

CommandArgs::Read<std::optional<bool>> CommandArgs::optional_boolean(std::string_view key) const {
    auto m = TRY(member(key));
    if (m == nullptr || m->is_null()) return std::optional<bool>{};
    if (!m->is_boolean()) return std::unexpected(mismatch(key, *m, "a boolean"));
    return std::optional<bool>{m->get<bool>()};
}

CommandArgs::Read<std::optional<nlohmann::json>> CommandArgs::optional_any(std::string_view key,
                                                                           const JsonBounds& bounds) const {
    auto m = TRY(member(key));
    if (m == nullptr || m->is_null()) return std::optional<nlohmann::json>{};
    if (auto fault = json_out_of_bounds(*m, bounds)) return std::unexpected(invalid(key, *fault));
    return std::optional<nlohmann::json>{*m};
}

}  // namespace korvana
