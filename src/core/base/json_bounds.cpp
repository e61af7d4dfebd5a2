/*
 * Measures how long a JSON value would be as text, without writing it, and checks its depth and
 * its UTF-8 on the way. json_out_of_bounds runs walk, which keeps its own stack of containers and
 * adds up sizes from the helpers until a limit is passed, then turns the outcome into a message.
 * The sums must match the writer's output byte for byte.
 */
#include "core/base/json_bounds.h"

#include <vector>

#include <fmt/format.h>

#include "core/base/text.h"

namespace korvana {

namespace {

using nlohmann::json;

// As the writer escapes it (non-ASCII text stays as it is), quotes included.
std::size_t quoted_size(const std::string& s) {
    // Starts at 2 for the quotes. An 'a', a line feed and a 'b' make 2 + 1 + 2 + 1 = 6.
    std::size_t n = 2;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;  // \u00XX
        else n += 1;
    }
    return n;
}

std::size_t digits(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::size_t scalar_size(const json& v) {
    switch (v.type()) {
    case json::value_t::string: return quoted_size(v.get_ref<const std::string&>());
    case json::value_t::number_unsigned: return digits(v.get<std::uint64_t>());
    case json::value_t::number_integer: {
        const auto i = v.get<std::int64_t>();
        // Negating after the cast to unsigned also works for the lowest 64-bit value, which has no
        // positive counterpart. -12 counts 1 + 2 = 3.
        return i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
    }
    case json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case json::value_t::null: return 4;
    default: return v.dump().size();  // a fraction: the writer's own digits
    }
}

struct Walk {
    std::size_t size = 0;
    bool too_deep = false;
    bool bad_text = false;
};

Walk walk(const json& root, int indent, std::size_t max_depth, std::size_t stop_after) {
    Walk w;
    const auto k = static_cast<std::size_t>(indent > 0 ? indent : 0);
    struct Frame {
        const json* container;
        json::const_iterator next;
        std::size_t level;
    };
    std::vector<Frame> stack;
    // Counts `v` at nesting `level` (its container's count); a container's frame is pushed for its
    // children. False once out of bounds.
    auto visit = [&](const json& v, std::size_t level) {
        if (!v.is_structured()) {
            if (v.is_string() && !is_valid_utf8(v.get_ref<const std::string&>())) w.bad_text = true;
            w.size += scalar_size(v);
            return !w.bad_text && w.size <= stop_after;
        }
        if (level + 1 > max_depth) {
            w.too_deep = true;
            return false;
        }
        const std::size_t n = v.size();
        w.size += 2;
        // An empty container is written as two brackets even when indented, so it adds nothing
        // more.
        if (n > 0) {
            w.size += n - 1;  // commas
            // For [1,2] at indent 2 on level 0: 2 brackets, 1 comma, 3 line breaks and 4 blanks
            // make 10, and the two digits bring it to 12.
            if (k > 0) w.size += (n + 1) + n * k * (level + 1) + k * level;  // line breaks and indents
            stack.push_back({&v, v.cbegin(), level});
        }
        return w.size <= stop_after;
    };
    if (!visit(root, 0)) return w;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.container->cend()) {
            stack.pop_back();
            continue;
        }
        // Advance and copy before visit runs: it may push a frame, which can move the stack's
        // storage and leave `top` dangling.
        const auto it = top.next++;
        const std::size_t level = top.level + 1;
        if (top.container->is_object()) {
            const std::string& key = it.key();
            if (!is_valid_utf8(key)) {
                w.bad_text = true;
                return w;
            }
            // The colon, and the blank that follows it in indented text.
            w.size += quoted_size(key) + 1 + (k > 0 ? 1 : 0);
        }
        if (!visit(*it, level)) return w;
    }
    return w;
}

// Strings up to this long are quoted in an error text.
constexpr std::size_t quoted_string_bytes = 40;

}  // namespace

std::string quoted_or_sized(const std::string& text) {
    // The UTF-8 check comes before dump, which throws on broken text.
    if (text.size() > quoted_string_bytes || !is_valid_utf8(text)) return fmt::format("of {} bytes", text.size());
    return json(text).dump();
}

std::optional<std::string> json_out_of_bounds(const json& value, const JsonBounds& bounds) {
    const Walk w = walk(value, bounds.indent, bounds.max_depth, bounds.max_bytes);
    // The order matters when limits are passed together: an overlong string with broken UTF-8 is
    // reported as broken text. After an early stop the size is a partial count, but already above
    // the bound.
    if (w.too_deep) return fmt::format("nested deeper than {} levels", bounds.max_depth);
    if (w.bad_text) return std::string{"holds text that is not valid UTF-8"};
    if (w.size > bounds.max_bytes) return fmt::format("more than {} bytes as JSON text", bounds.max_bytes);
    return std::nullopt;
}

}  // namespace korvana
