/*
 * Three 5-bit digit tables are bound here to the shared radix engine, each behind its own
 * encode/decode pair. A table is built on first use as a function-local static, which C++
 * initialises once even when threads race, and is only read after that. The public functions
 * choose a table and forward, so results and errors come back from the engine unchanged.
 */
#include "zevo-base/src/codec/base32.hpp"

#include "zevo-base/src/codec/radix.hpp"

namespace zevo::codec {

namespace {
const detail::Alphabet& rfc4648() {
  static const auto alphabet = detail::make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5, true);
  return alphabet;
}
const detail::Alphabet& extended_hex() {
  static const auto alphabet = detail::make_alphabet("0123456789ABCDEFGHIJKLMNOPQRSTUV", 5, true);
  return alphabet;
}
const detail::Alphabet& zooko() {
  // Case folding is off, so a capital letter has no value in this table and fails to decode.
  static const auto alphabet = detail::make_alphabet("ybndrfg8ejkmcpqxot1uwisza345h769", 5, false);
  return alphabet;
}
}  // namespace

namespace base32 {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding, LetterCase letters) {
  return detail::encode(rfc4648(), bytes, padding, letters);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Padding padding) {
  return detail::decode(rfc4648(), text, padding);
}
}  // namespace base32

namespace base32hex {
std::string encode(std::span<const std::uint8_t> bytes, Padding padding, LetterCase letters) {
  return detail::encode(extended_hex(), bytes, padding, letters);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text, Padding padding) {
  return detail::decode(extended_hex(), text, padding);
}
}  // namespace base32hex

namespace zbase32 {
std::string encode(std::span<const std::uint8_t> bytes) {
  // The letter case has no effect, because the engine ignores it for a table that does not fold.
  return detail::encode(zooko(), bytes, Padding::None, LetterCase::Lower);
}
std::expected<std::vector<std::uint8_t>, DecodeError> decode(std::string_view text) {
  return detail::decode(zooko(), text, Padding::None);
}
}  // namespace zbase32

}  // namespace zevo::codec
