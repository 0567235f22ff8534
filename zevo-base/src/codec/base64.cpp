/*
 * Both base64 variants run on the shared radix engine with 6-bit digits, and differ only in the
 * digits for values 62 and 63. Each table is a function-local static built on first use, and the
 * public functions just pass it on with the caller's padding.
 */
#include "zevo-base/src/codec/base64.hpp"

#include "zevo-base/src/codec/radix.hpp"

namespace zevo::codec {

namespace {
const detail::Alphabet& standard() {
  // Folding must stay off: 'A' is 0 and 'a' is 26, so the two cases are different digits.
  static const auto alphabet =
      detail::make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6, false);
  return alphabet;
}
const detail::Alphabet& url_safe() {
  static const auto alphabet =
      detail::make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6, false);
  return alphabet;
}
}  // namespace

namespace base64 {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding) {
  return detail::encode(standard(), bytes, padding, LetterCase::Upper);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Padding padding) {
  return detail::decode(standard(), text, padding);
}
}  // namespace base64

namespace base64url {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding) {
  return detail::encode(url_safe(), bytes, padding, LetterCase::Upper);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Padding padding) {
  return detail::decode(url_safe(), text, padding);
}
}  // namespace base64url

}  // namespace zevo::codec
