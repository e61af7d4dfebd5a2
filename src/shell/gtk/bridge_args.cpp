#include "shell/gtk/bridge_args.h"

#include <cmath>
#include <optional>

namespace korvana::shell {

namespace {

using nlohmann::json;

// Builds the message as the library's own reader does, and notes where it is: the command's name
// once read, the argument being read, how deep the reader stands. The message's keys come in the
// order the bridge writes them (kind, command, args), so the name is known before the arguments.
class MessageReader {
public:
    explicit MessageReader(json& root) : m_dom{root, false} {}

    bool null() { return scalar([&] { return m_dom.null(); }); }
    bool boolean(bool v) { return scalar([&] { return m_dom.boolean(v); }); }
    bool number_integer(json::number_integer_t v) { return scalar([&] { return m_dom.number_integer(v); }); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar([&] { return m_dom.number_unsigned(v); }); }
    bool number_float(json::number_float_t v, const json::string_t& s) {
        return scalar([&] { return m_dom.number_float(v, s); });
    }
    bool string(json::string_t& v) {
        if (m_depth == 1 && m_top_key == "command") m_command = v;
        return scalar([&] { return m_dom.string(v); });
    }
    bool binary(json::binary_t& v) { return scalar([&] { return m_dom.binary(v); }); }
    bool start_object(std::size_t n) { return open() && m_dom.start_object(n); }
    bool start_array(std::size_t n) { return open() && m_dom.start_array(n); }
    bool end_object() { return close() && m_dom.end_object(); }
    bool end_array() { return close() && m_dom.end_array(); }
    bool key(json::string_t& k) {
        if (m_depth == 1) m_top_key = k;
        if (in_args() && m_depth == 2) m_arg_key = k;
        return m_dom.key(k);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        const std::string_view what = e.what();
        if (what.find("surrogate") != std::string_view::npos) m_bad_text = "a lone UTF-16 surrogate";
        else if (what.find("UTF-8") != std::string_view::npos) m_bad_text = "not UTF-8";
        return false;
    }

    // The rejection of a message that did not read.
    std::string refusal() const {
        std::string why;
        if (m_too_deep) why = "nested deeper than " + std::to_string(max_message_depth) + " levels";
        else if (m_bad_text) why = "not valid text (" + *m_bad_text + ")";
        else return "bridge: malformed message";
        if (in_args() && m_command) {
            if (m_arg_key.empty()) return "invalid args for command `" + *m_command + "`: an argument's name is " + why;
            return "invalid args `" + m_arg_key + "` for command `" + *m_command + "`: " + why;
        }
        if (m_depth == 1 && m_top_key == "command") return "bridge: a command's name is " + why;
        return "bridge: malformed message (" + why + ")";
    }

private:
    bool in_args() const { return m_top_key == "args" && m_depth >= 2; }
    template <typename F>
    bool scalar(F&& add) {
        // A value of the arguments object read whole: what fails next is the next argument's name.
        if (in_args() && m_depth == 2) m_arg_key.clear();
        return add();
    }
    bool open() {
        if (++m_depth <= max_message_depth) return true;
        m_too_deep = true;
        return false;
    }
    bool close() {
        --m_depth;
        if (in_args() && m_depth == 2) m_arg_key.clear();
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> m_dom;
    std::size_t m_depth = 0;
    std::string m_top_key;
    std::string m_arg_key;
    std::optional<std::string> m_command;
    std::optional<std::string> m_bad_text;
    bool m_too_deep = false;
};

}  // namespace

std::expected<json, std::string> read_bridge_message(std::string_view text) {
    json message;
    MessageReader reader{message};
    if (!json::sax_parse(text, &reader)) return std::unexpected(reader.refusal());
    return message;
}

bool page_number_in_range(const nlohmann::json& args, std::string_view key, double lo, double hi) {
    if (!args.is_object()) return lo <= 0 && 0 <= hi;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return lo <= 0 && 0 <= hi;
    const double v = it->get<double>();
    return std::isfinite(v) && v >= lo && v <= hi;
}

}  // namespace korvana::shell
