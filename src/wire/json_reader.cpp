/*
 * Parses JSON by recursive descent over a borrowed text, with one position that moves forward as
 * the methods consume input. The method value looks at the next byte and hands over to literal,
 * string or number, or calls itself for nested items. The first failure travels up unchanged as an
 * error carrying the position where reading stopped. The conversion functions at the end work on
 * finished values, so their errors name the type or value but no position.
 */
#include "src/wire/json_reader.hpp"
#include "src/wire/utf8.hpp"

#include <fmt/format.h>

#include <limits>

namespace quorvel::wire {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything but a hex digit, so that a real 0 stays distinct from a failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void JsonReader::skip_whitespace() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

JsonError JsonReader::error(std::string_view what) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') { ++line; column = 0; } else { ++column; }
    }
    return JsonError{fmt::format("{} at line {} column {}", what, line, column)};
}

JsonError JsonReader::eof_error(std::string_view what) const { return error(what); }

std::expected<void, JsonError> JsonReader::expect(char c, std::string_view what) {
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error(fmt::format("EOF while parsing {}", what)));
    if (text_[pos_] != c) return std::unexpected(error(fmt::format("expected `{}`", c)));
    ++pos_;
    return {};
}

std::expected<void, JsonError> JsonReader::finish() {
    skip_whitespace();
    if (!at_end()) return std::unexpected(error("trailing characters"));
    return {};
}

// Matches byte by byte, so "tru" ends in an EOF error and "trux" in "expected value". What follows
// the word is not looked at: in "nullx" the x is left for the caller, which finds neither a
// separator nor the end.
std::expected<void, JsonError> JsonReader::literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
        if (text_[pos_] != c) return std::unexpected(error("expected value"));
        ++pos_;
    }
    return {};
}

// Returns the unescaped content and leaves the position just after the closing quote. Ordinary
// characters are copied as whole UTF-8 sequences, and escapes are turned into the characters they
// name.
std::expected<std::string, JsonError> JsonReader::string() {
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
    if (text_[pos_] != '"') return std::unexpected(error("expected string"));
    ++pos_;
    std::string out;
    while (true) {
        if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
        char c = text_[pos_];
        auto uc = static_cast<unsigned char>(c);
        if (c == '"') { ++pos_; return out; }
        // This must come before the UTF-8 step, because control characters are valid UTF-8 and
        // would otherwise be copied. They are accepted only in escaped form.
        if (uc < 0x20) return std::unexpected(error("control character in string"));
        if (c != '\\') {
            // The whole sequence is checked and copied at once, so the loop never resumes in the
            // middle of a multi-byte character.
            std::size_t len = decode_utf8(text_.substr(pos_)).length;
            if (len == 0) return std::unexpected(error("invalid UTF-8 in string"));
            out.append(text_.substr(pos_, len));
            pos_ += len;
            continue;
        }
        ++pos_;
        if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            // Reads exactly four hex digits and stops after them. It is shared by both halves of a
            // surrogate pair.
            auto read4 = [&]() -> std::expected<std::uint32_t, JsonError> {
                std::uint32_t v = 0;
                for (int i = 0; i < 4; ++i) {
                    if (at_end()) return std::unexpected(eof_error("EOF while parsing a string"));
                    int h = hex_value(text_[pos_]);
                    if (h < 0) return std::unexpected(error("invalid escape"));
                    v = v * 16 + std::uint32_t(h);
                    ++pos_;
                }
                return v;
            };
            auto first = read4();
            if (!first) return std::unexpected(first.error());
            std::uint32_t cp = *first;
            // A trailing surrogate has no meaning without a leading one before it, so it is
            // refused before the pair handling below.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return std::unexpected(error("lone trailing surrogate in hex escape"));
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                pos_ += 2;
                auto second = read4();
                if (!second) return std::unexpected(second.error());
                if (*second < 0xDC00 || *second > 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default: return std::unexpected(error("invalid escape"));
        }
    }
}

// Checks the grammar only and keeps the source text; no numeric value is computed here. The caller
// must already stand on a minus sign or a digit.
std::expected<JsonValue, JsonError> JsonReader::number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
    // A leading zero ends the integer part. In "012" the number is "0", and the remaining "12"
    // makes the caller fail on an unexpected character.
    if (text_[pos_] == '0') {
        ++pos_;
    } else if (is_digit(text_[pos_])) {
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    } else {
        return std::unexpected(error("invalid number"));
    }
    // Since peek gives '\0' at the end of the text, the optional parts need no bounds check of
    // their own. Once a point or exponent is seen, at least one digit must follow: "1." and "1e+"
    // are both refused.
    if (peek() == '.') {
        ++pos_;
        if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(error("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
        if (!is_digit(text_[pos_])) return std::unexpected(error("invalid number"));
        while (!at_end() && is_digit(text_[pos_])) ++pos_;
    }
    JsonValue v;
    v.kind = JsonValue::Kind::Number;
    v.text = std::string(text_.substr(start, pos_ - start));
    return v;
}

// Skips leading whitespace but none after the value, so the caller deals with whatever comes next.
// On success the position is just behind the value.
std::expected<JsonValue, JsonError> JsonReader::value(int depth) {
    skip_whitespace();
    if (at_end()) return std::unexpected(eof_error("EOF while parsing a value"));
    char c = text_[pos_];
    JsonValue v;
    switch (c) {
    case 'n':
        if (auto r = literal("null"); !r) return std::unexpected(r.error());
        return v;
    case 't':
        if (auto r = literal("true"); !r) return std::unexpected(r.error());
        v.kind = JsonValue::Kind::Bool;
        v.boolean = true;
        return v;
    case 'f':
        if (auto r = literal("false"); !r) return std::unexpected(r.error());
        v.kind = JsonValue::Kind::Bool;
        // The boolean member already starts out false.
        return v;
    case '"': {
        auto s = string();
        if (!s) return std::unexpected(s.error());
        v.kind = JsonValue::Kind::String;
        v.text = std::move(*s);
        return v;
    }
    case '[': {
        // The new array would be level depth + 1: with 126 enclosing levels it becomes the 127th
        // and is allowed, with 127 it is refused. This also bounds how deep the recursion can go.
        if (depth + 1 > JSON_MAX_DEPTH) return std::unexpected(error("recursion limit exceeded"));
        ++pos_;
        v.kind = JsonValue::Kind::Array;
        skip_whitespace();
        if (peek() == ']') { ++pos_; return v; }
        while (true) {
            auto item = value(depth + 1);
            if (!item) return std::unexpected(item.error());
            v.items.push_back(std::move(*item));
            skip_whitespace();
            if (at_end()) return std::unexpected(eof_error("EOF while parsing a list"));
            // After a comma the loop demands another value, so "[1,]" fails with "expected value"
            // at the bracket.
            if (text_[pos_] == ',') { ++pos_; continue; }
            if (text_[pos_] == ']') { ++pos_; return v; }
            return std::unexpected(error("expected `,` or `]`"));
        }
    }
    case '{': {
        if (depth + 1 > JSON_MAX_DEPTH) return std::unexpected(error("recursion limit exceeded"));
        ++pos_;
        v.kind = JsonValue::Kind::Object;
        skip_whitespace();
        if (peek() == '}') { ++pos_; return v; }
        while (true) {
            skip_whitespace();
            if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
            // This also refuses a trailing comma, since after one the loop comes back here and
            // finds the closing brace instead of a key.
            if (text_[pos_] != '"') return std::unexpected(error("key must be a string"));
            auto key = string();
            if (!key) return std::unexpected(key.error());
            if (auto r = expect(':', "an object"); !r) return std::unexpected(r.error());
            auto item = value(depth + 1);
            if (!item) return std::unexpected(item.error());
            v.members.emplace_back(std::move(*key), std::move(*item));
            skip_whitespace();
            if (at_end()) return std::unexpected(eof_error("EOF while parsing an object"));
            if (text_[pos_] == ',') { ++pos_; continue; }
            if (text_[pos_] == '}') { ++pos_; return v; }
            return std::unexpected(error("expected `,` or `}`"));
        }
    }
    default:
        if (c == '-' || is_digit(c)) return number();
        return std::unexpected(error("expected value"));
    }
}

std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
    JsonReader reader(text);
    auto v = reader.value(0);
    if (!v) return v;
    // The method value stops right after the first value, so without this step "1 2" would be
    // accepted as 1.
    if (auto r = reader.finish(); !r) return std::unexpected(r.error());
    return v;
}

std::string describe(const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case JsonValue::Kind::Number: {
        // The spelling decides, not the size or value: "-5" is an integer, while "1.0" and "1e2"
        // are floating point.
        bool integer = v.text.find_first_of(".eE") == std::string::npos;
        return fmt::format("{} `{}`", integer ? "integer" : "floating point", v.text);
    }
    case JsonValue::Kind::String: return fmt::format("string \"{}\"", v.text);
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    }
    return "value";
}

JsonError invalid_type(const JsonValue& v, std::string_view expected) {
    return JsonError{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
    return JsonError{fmt::format("invalid length {}, expected {}", length, expected)};
}
JsonError missing_field(std::string_view name) { return JsonError{fmt::format("missing field `{}`", name)}; }
JsonError duplicate_field(std::string_view name) { return JsonError{fmt::format("duplicate field `{}`", name)}; }

namespace {
// Expects number text as the reader produced it, which is never empty. A fraction or exponent
// counts as a wrong type, even in "1.0"; a minus sign counts as a wrong value, even in "-0".
std::expected<std::uint64_t, JsonError> to_unsigned(const JsonValue& v, std::uint64_t max, std::string_view name) {
    if (v.kind != JsonValue::Kind::Number) return std::unexpected(invalid_type(v, name));
    if (v.text.find_first_of(".eE") != std::string::npos) return std::unexpected(invalid_type(v, name));
    if (v.text.front() == '-')
        return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", v.text, name)});
    std::uint64_t value = 0;
    for (char c : v.text) {
        auto d = std::uint64_t(c - '0');
        // Tests before multiplying, so the sum cannot overflow even when max is the largest 64-bit
        // value. For u32, with 429496729 read so far, a next digit of 5 passes because (4294967295
        // - 5) / 10 is 429496729; a 6 gives 429496728 and is refused.
        if (value > (max - d) / 10)
            return std::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", v.text, name)});
        value = value * 10 + d;
    }
    return value;
}
}  // namespace

std::expected<std::uint32_t, JsonError> to_u32(const JsonValue& v) {
    auto r = to_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!r) return std::unexpected(r.error());
    // The limit passed above guarantees that the narrowing loses nothing.
    return static_cast<std::uint32_t>(*r);
}
std::expected<std::uint64_t, JsonError> to_u64(const JsonValue& v) {
    return to_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
std::expected<std::string, JsonError> to_text(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    return v.text;
}
std::expected<bool, JsonError> to_bool(const JsonValue& v) {
    if (v.kind != JsonValue::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
    return v.boolean;
}

}  // namespace quorvel::wire
