#pragma once

// The shared engine of the base32 and base64 families: a text of fixed-width digits
// taken most significant bit first, optionally padded with "=" to a whole group.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/codec_error.hpp"

namespace zevo::codec::detail {

struct Alphabet {
  std::string_view digits;    // 2^bits characters, in value order
  int bits;                   // 5 or 6
  bool fold_case;             // decoding accepts the other letter case too
  std::array<std::int8_t, 256> values;  // -1 for bytes outside the alphabet
};

Alphabet make_alphabet(std::string_view digits, int bits, bool fold_case);

std::string encode(const Alphabet& alphabet, std::span<const std::uint8_t> bytes, Padding padding,
                   LetterCase letters);

std::expected<std::vector<std::uint8_t>, DecodeError> decode(const Alphabet& alphabet, std::string_view text,
                                                             Padding padding);

}  // namespace zevo::codec::detail
