#pragma once

// The 5-bit codecs: RFC 4648 base32 (A-Z 2-7), RFC 4648 base32hex (0-9 A-V) and
// z-base-32 (ybndrfg8ejkmcpqxot1uwisza345h769). All take bits most significant first.
// Decoders refuse a last character whose unused low bits are not zero, so every byte
// string has exactly one accepted text per letter case.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/codec/codec_error.hpp"

namespace zevo::codec {

enum class Padding {
  None,  // no "=" is written; on decoding, a "=" is an invalid character
  Pad,   // "=" up to a multiple of 8 characters is written, and required on decoding
};

enum class LetterCase {
  Upper,  // written in capitals
  Lower,  // written in small letters
};

namespace base32 {
// Written in capitals by default.
std::string encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::None,
                   LetterCase letters = LetterCase::Upper);
// Letters are read in either case.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                             Padding padding = Padding::None);
}  // namespace base32

namespace base32hex {
// Written in small letters by default (the form used in TLS server names).
std::string encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::None,
                   LetterCase letters = LetterCase::Lower);
// Letters are read in either case.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                             Padding padding = Padding::None);
}  // namespace base32hex

namespace zbase32 {
// Lowercase, no padding.
std::string encode(std::span<const std::uint8_t> bytes);
// Only the lowercase alphabet is accepted.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text);
}  // namespace zbase32

}  // namespace zevo::codec
