#pragma once
// UTF-8 (RFC 3629) one character at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::wire {

// A decoded character: its code point and how many bytes it took; `length` is
// 0 where the bytes are not valid UTF-8.
struct Utf8Char {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

// Decodes the character at the start of `s` (not empty). Overlong forms,
// surrogates, values above U+10FFFF and a sequence cut off by the end of `s`
// are invalid.
Utf8Char decode_utf8(std::string_view s);

// Appends `cp` (at most U+10FFFF) to `out` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace quorvel::wire
