/*
 * Turns settings text into a Settings record and back. Reading is all or nothing: one known key
 * with a wrong type rejects the whole text, and load_settings then falls back to the defaults.
 * Saving goes from settings_json through pretty_settings_text to an atomic file write. Nothing
 * here keeps state between calls.
 */
#include "lib/settings.h"

#include <set>
#include <vector>

#include "lib/text.h"
#include "platform/files.h"

namespace korvana {

namespace {

// Converts nothing: a number or null fails, and out keeps its old value.
bool read_string(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_bool(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

}  // namespace

Settings default_settings() { return Settings{}; }

// Starts from the defaults and overwrites the keys it finds, so {} gives the default record while
// {"theme":5} gives nullopt.
std::optional<Settings> parse_settings(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    // The JSON reader would skip a byte-order mark silently; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

    // The reader keeps the last of two equal keys; a repeated top-level key must fail instead.
    bool duplicate = false;
    // Slot 0 holds the top-level keys seen so far. The root object starts at depth 0 but its keys
    // are reported at depth 1, so its object_start has already made the slot when the first key
    // arrives. In {"theme":"a","theme":"b"} the second insert fails and sets duplicate; a name
    // repeated inside a nested object comes at depth 2 or more and is let through.
    std::vector<std::set<std::string>> keys_at_depth;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            if (static_cast<std::size_t>(depth) >= keys_at_depth.size()) keys_at_depth.resize(depth + 1);
            keys_at_depth[depth].clear();
        } else if (event == E::key && depth == 1) {
            if (!keys_at_depth[0].insert(parsed.get<std::string>()).second) duplicate = true;
        }
        // Returning false would make the reader drop the value.
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                                    /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (duplicate || !doc.is_object()) return std::nullopt;

    Settings s;
    for (const auto& [key, value] : doc.items()) {
        bool ok = true;
        // An unknown key matches no branch, leaves ok true and is skipped. The value of
        // action_config is taken whatever its JSON type.
        if (key == "theme") ok = read_string(value, s.theme);
        else if (key == "app_lang") ok = read_string(value, s.app_lang);
        else if (key == "action_config") s.action_config = value;
        else if (key == "autostart") ok = read_bool(value, s.autostart);
        else if (key == "settings_dirty") ok = read_bool(value, s.settings_dirty);
        else if (key == "model_mode") ok = read_string(value, s.model_mode);
        else if (key == "provider_base_url") ok = read_string(value, s.provider_base_url);
        else if (key == "local_agent") ok = read_string(value, s.local_agent);
        else if (key == "prefer_local") ok = read_bool(value, s.prefer_local);
        if (!ok) return std::nullopt;
    }
    return s;
}

// A failed read and a rejected text give the same defaults, so the caller cannot tell them apart.
Settings load_settings(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return default_settings();
    return parse_settings(*text).value_or(default_settings());
}

// The ordered type keeps insertion order, so these lines set the key order in the file. A key
// added here also needs a branch in parse_settings to be read back.
nlohmann::ordered_json settings_json(const Settings& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["theme"] = s.theme;
    out["app_lang"] = s.app_lang;
    out["action_config"] = nlohmann::ordered_json(s.action_config);  // its keys in byte order, as read
    out["autostart"] = s.autostart;
    out["settings_dirty"] = s.settings_dirty;
    out["model_mode"] = s.model_mode;
    out["provider_base_url"] = s.provider_base_url;
    out["local_agent"] = s.local_agent;
    out["prefer_local"] = s.prefer_local;
    return out;
}

std::string pretty_settings_text(const Settings& s) {
    // Strings that are not UTF-8 cannot come from the page or the file; replace rather than throw.
    return settings_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> save_settings(const std::filesystem::path& path, const Settings& s) {
    return platform::write_file_atomic(path, pretty_settings_text(s));
}

}  // namespace korvana
