#pragma once
// A strict JSON reader (RFC 8259, UTF-8) for the records whose acceptance rules
// we fix ourselves: the settings file and the control messages.
//
// Unlike a general-purpose parser it keeps object members in text order with
// duplicates (so readers can refuse them), keeps numbers as their source text
// (so readers can tell 1 from 1.0 and -0), and refuses a 128th nesting level.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::wire {

// The reader's error; `message` is what reaches logs and error chains.
struct JsonError {
    std::string message;
};

struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    // String: the unescaped UTF-8 text. Number: the number exactly as written.
    std::string text;
    std::vector<JsonValue> items;
    // Members in text order; a name given twice appears twice.
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string first;  // the name, unescaped
    JsonValue second;
};

// Arrays and objects may be nested this deep; the outermost counts as level 1.
inline constexpr int JSON_MAX_DEPTH = 127;

// A cursor over one JSON text. Callers that must check things while reading
// (a tag in text order) drive it piece by piece; others call parse_json.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    void skip_whitespace();
    bool at_end() const { return pos_ >= text_.size(); }
    // The next byte, or '\0' at the end. Does not skip whitespace.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    void advance() { ++pos_; }

    // Reads one complete value. `depth` is the number of arrays and objects
    // that already enclose it.
    std::expected<JsonValue, JsonError> value(int depth);
    std::expected<std::string, JsonError> string();
    // Skips whitespace, then requires `c`.
    std::expected<void, JsonError> expect(char c, std::string_view what);
    // Skips whitespace and requires the end of the text.
    std::expected<void, JsonError> finish();

    // An error with the current position appended.
    JsonError error(std::string_view what) const;
    JsonError eof_error(std::string_view what) const;

private:
    std::expected<JsonValue, JsonError> number();
    std::expected<void, JsonError> literal(std::string_view word);

    std::string_view text_;
    std::size_t pos_ = 0;
};

// One value surrounded by optional whitespace, nothing after it.
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

// Short description of a value for invalid-type errors: `string "abc"`, `null`, `a sequence`.
std::string describe(const JsonValue& v);

JsonError invalid_type(const JsonValue& v, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError missing_field(std::string_view name);
JsonError duplicate_field(std::string_view name);

// Integer conversions: a number without sign, fraction or exponent within range.
std::expected<std::uint32_t, JsonError> to_u32(const JsonValue& v);
std::expected<std::uint64_t, JsonError> to_u64(const JsonValue& v);
std::expected<std::string, JsonError> to_text(const JsonValue& v);
std::expected<bool, JsonError> to_bool(const JsonValue& v);

}  // namespace quorvel::wire
