/*
 * Pins which texts the settings reader accepts, the exact bytes the writer produces, and how
 * loading and saving behave on real files. The reader's cases sit in one table and are compared as
 * whole records, so a wrongly filled field or a lost default shows as well as a wrong verdict. The
 * tests that touch the disk each make their own TempDir and so share no files.
 */
#include "core/base/settings.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "platform/files.h"

namespace korvana {
namespace {

using nlohmann::json;
using platform::TempDir;

// The defaults with one field changed, so a comparison also proves that the other fields kept
// their defaults.
Settings with_theme(std::string theme) {
    Settings s;
    s.theme = std::move(theme);
    return s;
}

Settings with_url(std::string url) {
    Settings s;
    s.provider_base_url = std::move(url);
    return s;
}

// Goes through parse_settings, which drops the reason: a row proves that a text is refused, not
// which message it gets.
TEST(settings, strict_reader) {
    // Every field differs from its default here, so a key the reader failed to store would break
    // the comparison.
    Settings all_set;
    all_set.theme = "light";
    all_set.app_lang = "de";
    all_set.action_config = json{{"a1", {{"tone", "warm"}}}};
    all_set.autostart = false;
    all_set.settings_dirty = true;
    all_set.model_mode = "provider";
    all_set.provider_base_url = "https://p.example";
    all_set.local_agent = "codex";
    all_set.prefer_local = true;
    Settings config_string;
    config_string.action_config = "just text";
    // Null differs from the default {}, so this row proves that a null given for action_config is
    // stored and not taken for an absent key.
    Settings config_null;
    config_null.action_config = nullptr;
    // 32 nested arrays are the deepest value still accepted; the table refuses 33.
    Settings at_depth;
    at_depth.action_config = json::parse(std::string(32, '[') + std::string(32, ']'));

    // An empty `want` means the text must be refused.
    struct Case { const char* name; std::string text; std::optional<Settings> want; };
    // Limits are probed one step outside: 8193 bytes against a bound of 8192, 33 levels against
    // 32. In the raw strings the sequence )" ends the literal, so the row "cut short" holds
    // {"theme":"light" without its closing brace.
    const Case cases[] = {
        {"empty object is all defaults", "{}", Settings{}},
        {"one key, the rest defaults", R"({"theme":"light"})", with_theme("light")},
        {"whitespace around the object", " \t\r\n{\"theme\":\"light\"}\n ", with_theme("light")},
        {"unknown keys are skipped whatever they hold", R"({"x":[1,{"y":null}],"theme":"light","z":null})",
         with_theme("light")},
        {"every key", R"({"theme":"light","app_lang":"de","action_config":{"a1":{"tone":"warm"}},"autostart":false,
           "settings_dirty":true,"model_mode":"provider","provider_base_url":"https://p.example","local_agent":"codex",
           "prefer_local":true})", all_set},
        {"action_config may be a string", R"({"action_config":"just text"})", config_string},
        {"action_config may be null", R"({"action_config":null})", config_null},
        {"keys compare exactly", R"({"Theme":"light","appLang":"de"})", Settings{}},
        {"non-ASCII text is fine", "{\"provider_base_url\":\"https://d\xC3\xA9j\xC3\xA0.example\"}", with_url("https://d\xC3\xA9j\xC3\xA0.example")},
        // Only what a field may hold is read; anything else makes the file invalid, as a wrong type does.
        {"a theme the pages do not offer", R"({"theme":"blue"})", std::nullopt},
        {"a language they do not offer", R"({"app_lang":"pt"})", std::nullopt},
        {"a model mode they do not offer", R"({"model_mode":"fast"})", std::nullopt},
        {"an agent this program cannot run", R"({"local_agent":"bash"})", std::nullopt},
        {"a provider address past a URL's length", R"({"provider_base_url":")" + std::string(8193, 'u') + "\"}", std::nullopt},
        {"an action configuration past its depth", R"({"action_config":)" + std::string(33, '[') + std::string(33, ']') + "}", std::nullopt},
        // A file that old versions could write: read without a copy of the configuration, which
        // recursed once per level and overflowed the stack at start-up.
        {"an action configuration 100,000 levels deep", R"({"action_config":)" + std::string(100000, '[') +
                                                            std::string(100000, ']') + "}", std::nullopt},
        {"an action configuration at its depth", R"({"action_config":)" + std::string(32, '[') + std::string(32, ']') + "}", at_depth},
        {"null for a string", R"({"theme":null})", std::nullopt},
        {"null for a boolean", R"({"autostart":null})", std::nullopt},
        {"number for a boolean", R"({"prefer_local":1})", std::nullopt},
        {"string for a boolean", R"({"autostart":"true"})", std::nullopt},
        {"number for a string", R"({"app_lang":5})", std::nullopt},
        {"a repeated key", R"({"theme":"light","theme":"dark"})", std::nullopt},
        {"a repeated unknown key", R"({"x":1,"x":2})", std::nullopt},
        {"text after the object", R"({"theme":"light"} x)", std::nullopt},
        {"a second object", R"({}{})", std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF{\"theme\":\"light\"}", std::nullopt},
        {"invalid UTF-8 in a string", "{\"theme\":\"\xC3\x28\"}", std::nullopt},
        {"invalid UTF-8 in an unknown key's value", "{\"x\":\"\xFF\"}", std::nullopt},
        {"not an object", "[]", std::nullopt},
        {"not JSON", "theme=light", std::nullopt},
        {"empty text", "", std::nullopt},
        {"cut short", R"({"theme":"light")", std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message. EXPECT_EQ then lets the remaining rows run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_settings(c.text), c.want);
    }
}

// The key "theme" occurs three times in the first text but only once in the outermost object, the
// one object watched for repeats.
TEST(settings, repeated_keys_inside_action_config_do_not_count_as_repeated_settings) {
    auto s = parse_settings(R"({"action_config":{"a":{"theme":1},"b":{"theme":2}},"theme":"light"})");
    // ASSERT ends the test here on failure, before the empty optional would be dereferenced below.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->theme, "light");
    // The outer parentheses are needed: the preprocessor does not group by braces and would split
    // the macro's arguments at the commas inside them.
    EXPECT_EQ(s->action_config, (json{{"a", {{"theme", 1}}}, {"b", {{"theme", 2}}}}));

    // Nor does a key repeated inside one of its objects: the file loads, with the reader's last value.
    auto inner = parse_settings(R"({"action_config":{"a":{"tone":"warm","tone":"cool"}},"theme":"light"})");
    ASSERT_TRUE(inner.has_value());
    EXPECT_EQ(inner->theme, "light");
    EXPECT_EQ(inner->action_config, (json{{"a", {{"tone", "cool"}}}}));
}

// Compares whole texts, so a change in key order, indent, escaping or a newline at the end fails.
TEST(settings, pretty_text_is_exact) {
    EXPECT_EQ(pretty_settings_text(Settings{}),
              "{\n"
              "  \"theme\": \"dark\",\n"
              "  \"app_lang\": \"en\",\n"
              "  \"action_config\": {},\n"
              "  \"autostart\": true,\n"
              "  \"settings_dirty\": false,\n"
              "  \"model_mode\": \"default\",\n"
              "  \"provider_base_url\": \"\",\n"
              "  \"local_agent\": \"\",\n"
              "  \"prefer_local\": false\n"
              "}");
    Settings s;
    // "b" is given before "a", yet the expected text has "a" first: nlohmann::json sorts its keys,
    // while the record's own keys stay in declared order. The empty array and the empty object
    // stay on one line.
    s.action_config = json{{"b", json::array({1, "x", json::array()})}, {"a", {{"k", json::object()}}}};
    s.theme = "quote\" and \xC3\xA9";
    EXPECT_EQ(pretty_settings_text(s),
              "{\n"
              "  \"theme\": \"quote\\\" and \xC3\xA9\",\n"
              "  \"app_lang\": \"en\",\n"
              "  \"action_config\": {\n"
              "    \"a\": {\n"
              "      \"k\": {}\n"
              "    },\n"
              "    \"b\": [\n"
              "      1,\n"
              "      \"x\",\n"
              "      []\n"
              "    ]\n"
              "  },\n"
              "  \"autostart\": true,\n"
              "  \"settings_dirty\": false,\n"
              "  \"model_mode\": \"default\",\n"
              "  \"provider_base_url\": \"\",\n"
              "  \"local_agent\": \"\",\n"
              "  \"prefer_local\": false\n"
              "}");
    // The compact form has the same key order, with no blanks or line breaks.
    EXPECT_EQ(settings_json(Settings{}).dump(),
              R"({"theme":"dark","app_lang":"en","action_config":{},"autostart":true,"settings_dirty":false,)"
              R"("model_mode":"default","provider_base_url":"","local_agent":"","prefer_local":false})");
}

TEST(settings, save_then_load_round_trips_and_leaves_no_temporary_file) {
    TempDir tmp;
    auto path = tmp / "settings.json";
    // Nothing has been saved yet, so this is the missing-file path.
    EXPECT_EQ(load_settings(path), Settings{});
    EXPECT_FALSE(std::filesystem::exists(path)) << "loading must not create the file";

    Settings s;
    // An array holding a string, a fraction and a null shows that action_config survives the round
    // trip without being an object.
    s.action_config = json::array({"a", 2.5, nullptr});
    s.prefer_local = true;
    ASSERT_TRUE(save_settings(path, s).has_value());
    EXPECT_EQ(load_settings(path), s);
    s.theme = "light";
    // The first save created the file; this one has to replace an existing file.
    ASSERT_TRUE(save_settings(path, s).has_value());
    EXPECT_EQ(platform::read_file(path).value(), pretty_settings_text(s));
    // The directory started empty, so after two saves settings.json must be its one entry. A
    // temporary file left behind would make the count 2.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(settings, an_invalid_file_loads_as_all_defaults) {
    TempDir tmp;
    auto path = tmp / "settings.json";
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before the load. The valid theme comes before the faulty autostart: "light"
    // must not survive into the result.
    std::ofstream(path) << R"({"theme":"light","autostart":"yes"})";
    EXPECT_EQ(load_settings(path), Settings{});
    // Here the parent directory is missing too, which must read the same as a missing file.
    EXPECT_EQ(load_settings(tmp / "missing" / "settings.json"), Settings{});
    // A directory where the file should be reads as missing.
    std::filesystem::create_directory(tmp / "dir.json");
    EXPECT_EQ(load_settings(tmp / "dir.json"), Settings{});
}

// A regular file stands where the parent directory should be, so the write fails whatever the
// user's rights, even for root.
TEST(settings, saving_where_no_file_can_be_written_fails) {
    TempDir tmp;
    std::ofstream(tmp / "not-a-dir") << "x";
    auto r = save_settings(tmp / "not-a-dir" / "settings.json", Settings{});
    // Ends the test before error() would be read from a result that holds none.
    ASSERT_FALSE(r.has_value());
    // The message has to name the file concerned; its other wording is left open.
    EXPECT_NE(r.error().message.find("settings.json"), std::string::npos);
}

}  // namespace
}  // namespace korvana
