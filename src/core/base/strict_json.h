#pragma once
// JSON read so that an object naming one key twice is seen. The reader alone keeps the last of the
// two values; a stored file that gives one key two values has no single meaning, so its readers
// refuse it instead of guessing.
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana {

// Which objects are watched: the outermost alone (what lies deeper is kept as found), or every one.
enum class RepeatedKeys { top_level, every_object };

struct StrictJson {
    nlohmann::json doc;
    bool repeated_key = false;
};

// Parses `text` as JSON without comments; throws what nlohmann::json::parse throws.
StrictJson parse_json_noting_repeated_keys(std::string_view text, RepeatedKeys watched);

}  // namespace korvana
