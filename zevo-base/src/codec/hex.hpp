#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/codec/codec_error.hpp"

namespace zevo::codec::hex {

enum class Case {
  Lower,  // only 0-9 and a-f are digits
  Any,    // A-F are accepted as well
};

// Two lowercase characters per byte.
std::string encode(std::span<const std::uint8_t> bytes);

// Decodes an even-length text; an odd length is `InvalidLength`.
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Case letters = Case::Lower);

// Decodes exactly out.size() bytes; any other text length is `InvalidLength`.
// `out` is left unspecified on failure.
std::expected<void, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out,
                                             Case letters = Case::Lower);

}  // namespace zevo::codec::hex
