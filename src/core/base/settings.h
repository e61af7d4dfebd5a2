#pragma once
// The user's settings record and its settings.json form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/json_bounds.h"
#include "platform/result.h"

namespace korvana {

// Fields in declared order; that order is the key order of every JSON form. What each field may
// hold is settings_fault's.
struct Settings {
    std::string theme = "dark";
    std::string app_lang = "en";
    nlohmann::json action_config = nlohmann::json::object();  // any JSON value, kept as received
    bool autostart = true;
    bool settings_dirty = false;
    std::string model_mode = "default";
    std::string provider_base_url;
    std::string local_agent;
    bool prefer_local = false;

    bool operator==(const Settings&) const = default;
};

Settings default_settings();

// What each field may hold: the choices the pages offer, a URL's length, and for action_config a
// depth and a size as settings.json holds it (two blanks per level). Anything else is refused by
// set_settings, not adopted from the account and not read from settings.json.
inline constexpr std::array<std::string_view, 3> known_themes{"dark", "light", "system"};
inline constexpr std::array<std::string_view, 6> known_languages{"en", "fr", "it", "es", "de", "nl"};
inline constexpr std::array<std::string_view, 3> known_model_modes{"default", "provider", "local"};
// None chosen, or an agent this program can run.
inline constexpr std::array<std::string_view, 3> known_local_agents{"", "claude", "codex"};
inline constexpr std::size_t max_url_bytes = 8192;
inline constexpr JsonBounds action_config_bounds{32, std::size_t{1} << 20, 2};
// More than any record within the bounds above takes; a larger file is not read at all.
inline constexpr std::uintmax_t max_settings_file_bytes = std::uintmax_t{2} << 20;

// The first field out of bounds: its snake_case key and what is wrong, naming no value
// ("not one of dark, light, system").
struct SettingsFault {
    std::string_view key;
    std::string detail;
};
std::optional<SettingsFault> settings_fault(const Settings& s);
// The same for an action configuration alone (what the synchronisation adopts).
std::optional<std::string> action_config_fault(const nlohmann::json& action_config);

// The strict reader: valid UTF-8 holding one JSON object (whitespace around it allowed), every key
// optional, unknown keys skipped. A repeated key, a wrong type (null included), trailing text, a
// byte-order mark or text that is not JSON make the whole text invalid: none.
std::optional<Settings> parse_settings(std::string_view text);
// The same reader, saying why a text is invalid (for the log: it names no value from the text).
std::expected<Settings, std::string> parse_settings_checked(std::string_view text);

// The file's settings; the defaults when it is missing, unreadable or invalid. Writes nothing.
Settings load_settings(const std::filesystem::path& path);

// As load_settings, with the reason when a file is there but did not load (none when it loaded
// or is missing), so the first save can keep the user's copy aside.
struct LoadedSettings {
    Settings settings;
    std::optional<std::string> failure;
};
LoadedSettings load_settings_file(const std::filesystem::path& path);

// The record in declared key order; `pretty_settings_text` is the settings.json form (two-space
// indent, no newline at the end), `settings_json` the compact answer of get_settings.
nlohmann::ordered_json settings_json(const Settings& s);
std::string pretty_settings_text(const Settings& s);

// Replaces the file atomically with the pretty form.
Result<void> save_settings(const std::filesystem::path& path, const Settings& s);

}  // namespace korvana
