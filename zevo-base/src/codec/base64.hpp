/*
 * Declares the two 6-bit codecs, whose defaults differ: base64 writes and requires "=", base64url
 * does neither. The Padding type is shared with the base32 header.
 */
#pragma once

// RFC 4648 base64 (section 4, "+/") and base64url (section 5, "-_").

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/codec_error.hpp"

namespace zevo::codec {

namespace base64 {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::Pad);
// By default "Zg==" decodes to one byte, while "Zg" is an InvalidLength.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Padding padding = Padding::Pad);
}  // namespace base64

namespace base64url {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding = Padding::None);
// By default "Zg" decodes, while "Zg==" is an InvalidCharacter at offset 2.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text,
                                                             Padding padding = Padding::None);
}  // namespace base64url

}  // namespace zevo::codec
