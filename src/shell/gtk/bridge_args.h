#pragma once
// What a page sends over the bridge: the message itself, read before anything else looks at it,
// and the numbers of a window operation. A double outside an integer type's range is undefined
// behaviour to convert, so each is checked before it becomes pixels.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace korvana::shell {

// Deeper than any argument a command takes (and the message around it): a copy or a comparison
// recurses once per level, so a page's value is refused before it can take the main thread's stack.
inline constexpr std::size_t max_message_depth = 64;

// The message a page posted, as JSON text ({"kind", "command", "args"} for a command), or the text
// its call is rejected with. Text that is not valid (a lone or reversed UTF-16 surrogate, which the
// page's JSON.stringify writes as an escape that no JSON reader takes) and a value nested past
// max_message_depth are told by the command and the argument they were found in:
// "invalid args `{key}` for command `{command}`: not valid text (a lone UTF-16 surrogate)". Other
// text that is not a message is "bridge: malformed message".
std::expected<nlohmann::json, std::string> read_bridge_message(std::string_view text);

// Window sizes and positions beyond what X11 can carry (16-bit coordinates) are refused.
inline constexpr double max_window_extent = 32767;

// True when args[key] is a number within [lo, hi]; a missing key reads as 0.
bool page_number_in_range(const nlohmann::json& args, std::string_view key, double lo, double hi);

}  // namespace korvana::shell
