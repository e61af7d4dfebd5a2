#include "core/base/strict_json.h"

#include <set>
#include <string>
#include <vector>

namespace korvana {

StrictJson parse_json_noting_repeated_keys(std::string_view text, RepeatedKeys watched) {
    StrictJson out;
    // The keys met so far in the open object at each depth; an object's key events come one deeper
    // than its start.
    std::vector<std::set<std::string>> keys_at_depth;
    auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            if (static_cast<std::size_t>(depth) >= keys_at_depth.size()) keys_at_depth.resize(depth + 1);
            keys_at_depth[depth].clear();
        } else if (event == E::key && (watched == RepeatedKeys::every_object ? depth >= 1 : depth == 1)) {
            if (!keys_at_depth[depth - 1].insert(parsed.get<std::string>()).second) out.repeated_key = true;
        }
        return true;
    };
    out.doc = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                                    /*ignore_comments=*/false);
    return out;
}

}  // namespace korvana
