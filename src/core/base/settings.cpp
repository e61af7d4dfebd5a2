/*
 * Turns settings.json text into a Settings record and back. Loading goes from load_settings_file
 * to parse_settings_checked, which checks the text, its syntax and the type of each known key,
 * then hands the filled record to settings_fault for the permitted values. A failure at any step
 * gives the defaults as a whole, not a half-read record. Saving goes the other way, through
 * settings_json and pretty_settings_text to an atomic write.
 */
#include "core/base/settings.h"

#include <fmt/format.h>

#include "core/base/strict_json.h"
#include "core/base/text.h"
#include "platform/files.h"

namespace korvana {

namespace {

// The result is the fault: nullopt means `out` was set, and on a wrong type `out` keeps what it
// held. Testing the type first keeps get() from throwing.
std::optional<std::string> read_string(const std::string& key, const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return key + " is not a string";
    out = v.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> read_bool(const std::string& key, const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return key + " is not a boolean";
    out = v.get<bool>();
    return std::nullopt;
}

// The match is exact, case included, so "Dark" is not "dark". The detail lists the known choices
// and leaves out the refused value.
template <std::size_t N>
std::optional<std::string> choice_fault(const std::string& value, const std::array<std::string_view, N>& known) {
    for (auto k : known)
        if (value == k) return std::nullopt;
    std::string detail = "not one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) detail += ", ";
        // An empty choice is shown as a pair of quotes, so the agents read: not one of "", claude,
        // codex.
        detail += known[i].empty() ? "\"\"" : std::string{known[i]};
    }
    return detail;
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::optional<std::string> action_config_fault(const nlohmann::json& action_config) {
    return json_out_of_bounds(action_config, action_config_bounds);
}

// Checks in declared order and stops at the first fault. The keys are string literals, so the view
// in the result stays valid after `s` is gone. The booleans need no check, since both values are
// allowed.
std::optional<SettingsFault> settings_fault(const Settings& s) {
    if (auto f = choice_fault(s.theme, known_themes)) return SettingsFault{"theme", std::move(*f)};
    if (auto f = choice_fault(s.app_lang, known_languages)) return SettingsFault{"app_lang", std::move(*f)};
    if (auto f = action_config_fault(s.action_config)) return SettingsFault{"action_config", std::move(*f)};
    if (auto f = choice_fault(s.model_mode, known_model_modes)) return SettingsFault{"model_mode", std::move(*f)};
    // Counts bytes, not characters: 8192 pass, 8193 do not. Coming before the UTF-8 check, it also
    // limits how much text that check scans.
    if (s.provider_base_url.size() > max_url_bytes)
        return SettingsFault{"provider_base_url", fmt::format("longer than {} bytes", max_url_bytes)};
    if (!is_valid_utf8(s.provider_base_url)) return SettingsFault{"provider_base_url", "not valid text (not UTF-8)"};
    if (auto f = choice_fault(s.local_agent, known_local_agents)) return SettingsFault{"local_agent", std::move(*f)};
    return std::nullopt;
}

std::optional<Settings> parse_settings(std::string_view text) {
    auto s = parse_settings_checked(text);
    if (!s) return std::nullopt;
    return std::move(*s);
}

std::expected<Settings, std::string> parse_settings_checked(std::string_view text) {
    using std::unexpected;
    if (text.empty()) return unexpected("the file is empty");
    // Runs ahead of the parser so that bad bytes are reported as such and not as a syntax error at
    // some position.
    if (!is_valid_utf8(text)) return unexpected("not valid UTF-8");
    // The JSON reader would skip a byte-order mark silently; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return unexpected("it begins with a byte order mark");

    // A repeated top-level key fails; what action_config holds is kept as the reader gives it.
    StrictJson read;
    try {
        read = parse_json_noting_repeated_keys(text, RepeatedKeys::top_level);
    } catch (const nlohmann::json::parse_error& e) {
        // The reader's own message quotes the text it read; the position is enough.
        return unexpected(fmt::format("not valid JSON at byte {}", e.byte));
    } catch (const nlohmann::json::exception&) {
        // A number too large for a double, such as 1e999, raises out_of_range, which is not a
        // parse_error, and ends here.
        return unexpected("not valid JSON");
    }
    nlohmann::json& doc = read.doc;
    if (read.repeated_key) return unexpected("a key occurs twice");
    // items() would also walk an array, with its indices as keys, so [] would otherwise pass as a
    // record of defaults.
    if (!doc.is_object()) return unexpected("not a JSON object");

    Settings s;
    // `value` refers into `doc`, which belongs to this call, so it can be moved from. A key that
    // is absent leaves its field at the default.
    for (auto& [key, value] : doc.items()) {
        std::optional<std::string> wrong;
        if (key == "theme") wrong = read_string(key, value, s.theme);
        else if (key == "app_lang") wrong = read_string(key, value, s.app_lang);
        else if (key == "action_config") {
            // Bounded before it is kept: copying a value recurses once per level of it.
            if (auto f = action_config_fault(value)) return unexpected(fmt::format("action_config: {}", *f));
            s.action_config = std::move(value);
        }
        else if (key == "autostart") wrong = read_bool(key, value, s.autostart);
        else if (key == "settings_dirty") wrong = read_bool(key, value, s.settings_dirty);
        else if (key == "model_mode") wrong = read_string(key, value, s.model_mode);
        else if (key == "provider_base_url") wrong = read_string(key, value, s.provider_base_url);
        else if (key == "local_agent") wrong = read_string(key, value, s.local_agent);
        else if (key == "prefer_local") wrong = read_bool(key, value, s.prefer_local);
        if (wrong) return unexpected(std::move(*wrong));
    }
    // The loop settles types only, apart from action_config; the permitted values are checked
    // here, once the record is complete.
    if (auto fault = settings_fault(s)) return unexpected(fmt::format("{}: {}", fault->key, fault->detail));
    return s;
}

Settings load_settings(const std::filesystem::path& path) { return load_settings_file(path).settings; }

LoadedSettings load_settings_file(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow the link, so a link whose target is gone counts as present
    // and goes on to be read.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {default_settings(), std::nullopt};
    // A file past the bound is refused before it is read: one grown without bounds made every start
    // spend seconds parsing it.
    if (auto size = std::filesystem::file_size(path, ec); !ec && size > max_settings_file_bytes)
        return {default_settings(), fmt::format("larger than {} bytes", max_settings_file_bytes)};
    // Also reached when file_size failed. It then returns the largest uintmax_t, which would look
    // oversized without the `!ec` test.
    auto text = platform::read_file(path);
    if (!text) return {default_settings(), text.error().message};
    auto parsed = parse_settings_checked(*text);
    if (!parsed) return {default_settings(), std::move(parsed.error())};
    return {std::move(*parsed), std::nullopt};
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// file. A new field needs a line here and a branch in parse_settings_checked, or it is lost
// between save and load.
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

// Does not call settings_fault: a record it would refuse is written as it stands, and the next
// load answers the defaults.
Result<void> save_settings(const std::filesystem::path& path, const Settings& s) {
    return platform::write_file_atomic(path, pretty_settings_text(s));
}

}  // namespace korvana
