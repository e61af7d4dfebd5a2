#pragma once
// A compact JSON writer that emits members exactly in the order it is told, for texts whose bytes are
// signed and must be rebuilt identically by a verifier.
#include <cstdint>
#include <string>
#include <string_view>

namespace ornavel {

class JsonText {
public:
    void begin_object() { separate(); m_out += '{'; m_first = true; }
    void end_object() { m_out += '}'; m_first = false; }
    void begin_array() { separate(); m_out += '['; m_first = true; }
    void end_array() { m_out += ']'; m_first = false; }
    // A member name; the value written next belongs to it.
    void key(std::string_view k) { separate(); write_string(k); m_out += ':'; m_after_key = true; }
    void value(std::string_view s) { separate(); write_string(s); }
    void value(const char* s) { value(std::string_view(s)); }
    void value(std::uint64_t v) { separate(); m_out += std::to_string(v); }
    void value(bool b) { separate(); m_out += b ? "true" : "false"; }

    std::string& out() { return m_out; }

private:
    void separate() {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        if (!m_first) m_out += ',';
        m_first = false;
    }
    void write_string(std::string_view s);

    std::string m_out;
    bool m_first = true;
    bool m_after_key = false;
};

// Quotation mark and backslash escaped; below 0x20 as \b \t \n \f \r or \u00XX (lower-case hex); every
// other byte as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace ornavel
