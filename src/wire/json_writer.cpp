/*
 * Appends text to the caller's string one byte at a time, escaping where JSON requires it.
 */
#include "src/wire/json_writer.hpp"

namespace quorvel::wire {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        // Without the unsigned type, bytes from 0x80 up could be negative and pass for control
        // characters below.
        auto uc = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (uc < 0x20) {
                out += "\\u00";
                out += hex[uc >> 4];
                out += hex[uc & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

}  // namespace quorvel::wire
