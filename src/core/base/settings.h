#pragma once
// The user's settings record and its settings.json form.
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvana {

// Fields in declared order; that order is the key order of every JSON form. No field is validated.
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
