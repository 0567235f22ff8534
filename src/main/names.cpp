#include "src/main/names.hpp"

#include <cstdint>
#include <vector>

namespace quorvel {
namespace {

// Decodes one UTF-8 character at `pos`; invalid bytes give U+FFFD and advance one byte.
std::uint32_t next_char(std::string_view s, std::size_t& pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 1) {
        ++pos;
        return c;
    }
    if (len == 0 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b(pos + i) & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        ++pos;
        return 0xFFFD;
    }
    pos += len;
    return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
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

std::vector<std::uint32_t> trimmed(std::string_view s) {
    auto chars = decode(s);
    std::size_t begin = 0, end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    return {chars.begin() + std::ptrdiff_t(begin), chars.begin() + std::ptrdiff_t(end)};
}

}  // namespace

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
    if (rest.starts_with("QV-") || rest.starts_with("qv-")) rest.remove_prefix(3);
    std::string kept;
    for (char c : rest) {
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
        if (is_control(c)) continue;
        append_utf8(out, c);
        if (++kept == MAX_NAME_CHARS) break;
    }
    if (kept == 0) return std::string(UNNAMED);
    return out;
}

}  // namespace quorvel
