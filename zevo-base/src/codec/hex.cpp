/*
 * Converts bytes to lowercase hex and back. decode_into() does the real decoding into a buffer the
 * caller has sized, and decode() allocates that buffer from the text length and calls it. Decoding
 * stops at the first bad character and reports its offset.
 */
#include "zevo-base/src/codec/hex.hpp"

namespace zevo::codec::hex {

namespace {
// Gives 0 to 15, or -1 for a non-digit: 'B' is 11 under Case::Any but -1 under Case::Lower.
int digit_value(char c, Case letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == Case::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xf]);
  }
  return out;
}

std::expected<void, DecodeError> decode_into(std::string_view text, std::span<std::uint8_t> out, Case letters) {
  if (text.size() != out.size() * 2) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, text.size()});
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = digit_value(text[2 * i], letters);
    if (high < 0) return std::unexpected(DecodeError{DecodeError::Kind::InvalidCharacter, 2 * i});
    const int low = digit_value(text[2 * i + 1], letters);
    if (low < 0) return std::unexpected(DecodeError{DecodeError::Kind::InvalidCharacter, 2 * i + 1});
    // For "a7" this is 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Case letters) {
  // Checked before allocating; decode_into() would refuse it too, as 3 characters give a 1-byte
  // buffer and 3 != 2.
  if (text.size() % 2 != 0) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, text.size()});
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto done = decode_into(text, out, letters); !done) return std::unexpected(done.error());
  return out;
}

}  // namespace zevo::codec::hex
