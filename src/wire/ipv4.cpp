/*
 * Converts between IPv4 addresses and dotted text; the parser walks the four parts from left to
 * right and accepts only spellings that ipv4_text would produce.
 */
#include "src/wire/ipv4.hpp"

namespace quorvel::wire {

std::optional<Ipv4> parse_ipv4_strict(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    Ipv4::bytes_type bytes{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned value = 0;
        // The three-digit cap keeps value at 999 or below until the range check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + unsigned(text[pos] - '0');
            ++pos;
        }
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        if (digits > 1 && text[start] == '0') return std::nullopt;
        // For "1234" the loop stops at 123, which is in range, so the digit left over is refused
        // here.
        if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return Ipv4(bytes);
}

std::string ipv4_text(const Ipv4& ip) {
    auto b = ip.to_bytes();
    return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
           std::to_string(b[3]);
}

}  // namespace quorvel::wire
