/*
 * Cleans names and converts between host ids and invitation codes. Input is decoded to code points
 * first, so trimming and counting work on characters rather than bytes, and then encoded again as
 * UTF-8. Malformed bytes become U+FFFD on the way and cause no failure.
 */
#include "src/main/names.hpp"
#include "src/wire/utf8.hpp"

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

using wire::append_utf8;

// Decodes one UTF-8 character at `pos`; invalid bytes give U+FFFD and advance one byte.
std::uint32_t next_char(std::string_view s, std::size_t& pos) {
    wire::Utf8Char c = wire::decode_utf8(s.substr(pos));
    if (c.length == 0) {
        ++pos;
        return 0xFFFD;
    }
    pos += c.length;
    return c.code_point;
}

// The Unicode White_Space property.
bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(std::uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::vector<std::uint32_t> decode(std::string_view s) {
    std::vector<std::uint32_t> out;
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(next_char(s, pos));
    return out;
}

// Works on decoded characters because some white space, such as U+00A0, takes several bytes in
// UTF-8. Text of nothing but white space gives an empty result.
std::vector<std::uint32_t> trimmed(std::string_view s) {
    auto chars = decode(s);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    return {chars.begin() + std::ptrdiff_t(begin), chars.begin() + std::ptrdiff_t(end)};
}

}  // namespace

// The bytes 61 FF 62 come out as "a", U+FFFD, "b".
std::string utf8_lossy(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) append_utf8(out, next_char(text, pos));
    return out;
}

std::string invite_code(const zevo::PublicKey& host_id) { return std::string(INVITE_PREFIX) + host_id.to_base32(); }

std::optional<zevo::PublicKey> read_invite_code(std::string_view code) {
    std::string text;
    for (auto c : trimmed(code)) append_utf8(text, c);
    std::string_view rest = text;
    // The prefix must go before the filter below, which would drop the hyphen but keep the two
    // letters as part of the key.
    if (rest.starts_with("QV-") || rest.starts_with("qv-")) rest.remove_prefix(3);
    std::string kept;
    for (char c : rest) {
        // Lets a code through that was broken up by spaces, hyphens or line breaks when copied.
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) kept += c;
    }
    auto key = zevo::PublicKey::from_str(kept);
    if (!key) return std::nullopt;
    return *key;
}

std::string sanitize_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    for (auto c : trimmed(name)) {
        // Skipped before counting, so control characters don't use up the 24. A tab inside a name
        // is dropped without a replacement: "A", tab, "B" becomes "AB".
        if (is_control(c)) continue;
        append_utf8(out, c);
        if (++kept == MAX_NAME_CHARS) break;
    }
    if (kept == 0) return std::string(UNNAMED);
    return out;
}

}  // namespace quorvel
