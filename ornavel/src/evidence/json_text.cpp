/*
 * Appends a quoted, escaped JSON string to a buffer; JsonText uses the same routine for keys and
 * string values.
 */
#include "ornavel/src/evidence/json_text.h"

namespace ornavel {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and match `b < 0x20`
        // without this cast.
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (b < 0x20) {
                    out += "\\u00";
                    out += hex[b >> 4];
                    out += hex[b & 0x0F];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void JsonText::write_string(std::string_view s) { append_json_string(m_out, s); }

}  // namespace ornavel
