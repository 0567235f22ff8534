/*
 * Regroups bits between 8-bit bytes and 5- or 6-bit digits through a small buffer, most
 * significant bit first. make_alphabet() builds the reverse table that decode() looks digits up
 * in, while encode() indexes the digit string itself. Both loops drop bits once they are emitted,
 * so at most 13 are held and the 32-bit buffer cannot overflow. decode() checks the length and
 * trailing padding first, so those errors are reported ahead of a bad character.
 */
#include "zevo-base/src/codec/radix.hpp"

#include <cctype>

namespace zevo::codec::detail {

namespace {

// Characters per padded group: 8 for 5-bit digits (40 bits), 4 for 6-bit digits (24 bits).
std::size_t group_chars(int bits) { return bits == 5 ? 8 : 4; }

char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Alphabet make_alphabet(std::string_view digits, int bits, bool fold_case) {
  // Only a view of the digits is kept, so the characters must outlive the Alphabet; string
  // literals do.
  Alphabet alphabet{digits, bits, fold_case, {}};
  alphabet.values.fill(-1);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto c = digits[i];
    alphabet.values[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (fold_case) {
      alphabet.values[static_cast<unsigned char>(to_upper(c))] = static_cast<std::int8_t>(i);
      alphabet.values[static_cast<unsigned char>(to_lower(c))] = static_cast<std::int8_t>(i);
    }
  }
  return alphabet;
}

std::string encode(const Alphabet& alphabet, std::span<const std::uint8_t> bytes, Padding padding,
                   LetterCase letters) {
  std::string out;
  // Digit count rounded up, plus room for the padding, which is at most 6 characters.
  out.reserve((bytes.size() * 8 + alphabet.bits - 1) / alphabet.bits + 8);
  const unsigned mask = (1u << alphabet.bits) - 1;
  std::uint32_t buffer = 0;
  int held = 0;
  auto put = [&](unsigned value) {
    char c = alphabet.digits[value];
    // Without folding the case is part of the digit's value and must not be changed.
    if (alphabet.fold_case) c = letters == LetterCase::Upper ? to_upper(c) : to_lower(c);
    out.push_back(c);
  };
  for (const auto byte : bytes) {
    buffer = (buffer << 8) | byte;
    held += 8;
    while (held >= alphabet.bits) {
      held -= alphabet.bits;
      put((buffer >> held) & mask);
    }
    // Keeps only the bits not yet written, so the next shift by 8 starts from fewer than 6 bits.
    buffer &= (1u << held) - 1;
  }
  // Left-over bits are filled with zeros on the right: 0x66 in base32 gives 12 ("M"), then the
  // bits 110 become 11000 = 24 ("Y").
  if (held > 0) put((buffer << (alphabet.bits - held)) & mask);
  if (padding == Padding::Pad) {
    const auto group = group_chars(alphabet.bits);
    while (out.size() % group != 0) out.push_back('=');
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> decode(const Alphabet& alphabet, std::string_view text,
                                                             Padding padding) {
  const auto bits = static_cast<std::size_t>(alphabet.bits);
  std::string_view digits = text;
  if (padding == Padding::Pad) {
    const auto group = group_chars(alphabet.bits);
    if (text.size() % group != 0) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, text.size()});
    while (!digits.empty() && digits.back() == '=') digits.remove_suffix(1);
    const auto pad = text.size() - digits.size();
    const auto partial = digits.size() % group;
    // A group with d digits carries floor(d * bits / 8) bytes; only some d are possible.
    const auto expected_pad = partial == 0 ? 0 : group - partial;
    // "MY======" has 2 digits and needs 6 "="; a text of "=" alone needs 0 and is refused.
    if (pad != expected_pad || pad >= group) {
      return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding, digits.size()});
    }
  }
  // As many spare bits as a whole digit mean the last character adds nothing to any byte. This
  // refuses 1, 3 or 6 digits in a last base32 group and 1 in base64; empty text passes.
  if ((digits.size() * bits) % 8 >= bits) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, text.size()});
  }
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() * bits / 8);
  std::uint32_t buffer = 0;
  std::size_t held = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto value = alphabet.values[static_cast<unsigned char>(digits[i])];
    if (value < 0) {
      // Trailing "=" were stripped above, so one found here stands before another character.
      const auto kind = digits[i] == '=' && padding == Padding::Pad ? DecodeError::Kind::InvalidPadding
                                                                    : DecodeError::Kind::InvalidCharacter;
      return std::unexpected(DecodeError{kind, i});
    }
    buffer = (buffer << bits) | static_cast<std::uint32_t>(value);
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
      buffer &= (1u << held) - 1;
    }
  }
  // "MZ" leaves the bits 01 after its byte 0x66 and fails, so only "MY" decodes to that byte. A
  // non-zero buffer implies at least one digit, so size() - 1 cannot wrap.
  if (buffer != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::NonZeroTrailingBits, digits.size() - 1});
  }
  return out;
}

}  // namespace zevo::codec::detail
