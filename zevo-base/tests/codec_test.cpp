/*
 * Checks the hex, base32, base32hex, base64, base64url and z-base-32 codecs against fixed vectors,
 * a table of refused inputs and random round trips. The vectors fix the alphabets and padding,
 * which a round trip alone would not: an encoder and decoder sharing a wrong alphabet still agree
 * with each other. The error table also fixes the position reported with each error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/base64.hpp"
#include "zevo-base/src/codec/hex.hpp"

namespace zevo::codec {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648 section 10.
TEST(Codec, Rfc4648Vectors) {
  struct Case {
    const char* input;
    const char* base64;
    const char* base32;
    const char* base32hex;
    const char* base16;
  };
  // As an example, `f` is 0x66, or 01100110. Base32 takes 01100 (12, M), then 110 with two zero
  // bits added, 11000 (24, Y), and six `=` complete the group of eight.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "MY======", "CO======", "66"},
      {"fo", "Zm8=", "MZXQ====", "CPNG====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "CPNMU===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "CPNMUOG=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "CPNMUOJ1", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "CPNMUOJ1E8======", "666f6f626172"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto in = bytes(c.input);
    EXPECT_EQ(base64::encode(in), c.base64);
    EXPECT_EQ(base64::decode(c.base64), in);
    // Defaults differ by codec: base32 and base64url leave padding out, base64 adds it, and
    // base32hex writes lowercase, which is why padding and capitals are requested here and below.
    EXPECT_EQ(base32::encode(in, Padding::Pad), c.base32);
    EXPECT_EQ(base32::decode(c.base32, Padding::Pad), in);
    EXPECT_EQ(base32hex::encode(in, Padding::Pad, LetterCase::Upper), c.base32hex);
    EXPECT_EQ(base32hex::decode(c.base32hex, Padding::Pad), in);
    EXPECT_EQ(hex::encode(in), c.base16);
    EXPECT_EQ(hex::decode(c.base16), in);
    // Unpadded forms are the padded ones without "=".
    std::string unpadded = c.base32;
    std::erase(unpadded, '=');
    EXPECT_EQ(base32::encode(in), unpadded);
    EXPECT_EQ(base32::decode(unpadded), in);
    std::string unpadded64 = c.base64;
    std::erase(unpadded64, '=');
    // None of these vectors produces `+` or `/`, so the standard and URL alphabets give the same
    // digits and only the padding differs.
    EXPECT_EQ(base64url::encode(in), unpadded64);
  }
}

TEST(Codec, LetterCase) {
  const auto in = bytes("foobar");
  EXPECT_EQ(base32::decode("mzxw6ytboi"), in);
  EXPECT_EQ(base32::decode("MzXw6YtBoI"), in);
  EXPECT_EQ(base32hex::encode(in), "cpnmuoj1e8");
  EXPECT_EQ(base32hex::decode("CpNmUoJ1E8"), in);
  EXPECT_EQ(hex::decode("666F6F", hex::Case::Any), bytes("foo"));
  // Hex decoding takes lowercase only unless told otherwise; the first capital stands at index 3.
  EXPECT_EQ(hex::decode("666F6F").error(), (DecodeError{DecodeError::Kind::InvalidCharacter, 3}));
  // z-base-32 has a lowercase alphabet only, and its own digit order.
  EXPECT_EQ(zbase32::encode(std::vector<std::uint8_t>{0x00}), "yy");
  // 0xff splits into 11111 and 111, and two added zero bits make the latter 11100. Digits 31 and
  // 28 of the alphabet are `9` and `h`.
  EXPECT_EQ(zbase32::encode(std::vector<std::uint8_t>{0xff}), "9h");
  EXPECT_FALSE(zbase32::decode("9H").has_value());
}

TEST(Codec, DecodeErrorsTable) {
  using K = DecodeError::Kind;
  struct Case {
    const char* name;
    std::expected<std::vector<std::uint8_t>, DecodeError> result;
    DecodeError expected;
  };
  // An InvalidLength carries the length of the text; the other kinds carry an index, which for
  // InvalidPadding is that of the first `=`. Length is judged first: the 12-character text with an
  // early `=` reports its length, not its padding. For trailing bits, `MZ` is 01100 11001; eight
  // bits make the byte and the 01 left over is not zero. Likewise the `h` in `Zh==` is 100001,
  // whose last four bits should be clear.
  const Case cases[] = {
      {"hex odd length", hex::decode("abc"), {K::InvalidLength, 3}},
      {"hex bad digit", hex::decode("0g"), {K::InvalidCharacter, 1}},
      {"base32 impossible length", base32::decode("MZX"), {K::InvalidLength, 3}},
      {"base32 one digit", base32::decode("M"), {K::InvalidLength, 1}},
      {"base32 trailing bits", base32::decode("MZ"), {K::NonZeroTrailingBits, 1}},
      {"base32 bad digit", base32::decode("M1"), {K::InvalidCharacter, 1}},
      {"base32 padding when none expected", base32::decode("MY======"), {K::InvalidCharacter, 2}},
      {"base32 missing padding", base32::decode("MY", Padding::Pad), {K::InvalidLength, 2}},
      {"base32 short padding", base32::decode("MZXW6YQ=MY==", Padding::Pad), {K::InvalidLength, 12}},
      {"base32 wrong padding amount", base32::decode("MZXQ====MY======", Padding::Pad), {K::InvalidPadding, 4}},
      {"base32 one digit padded", base32::decode("M=======", Padding::Pad), {K::InvalidLength, 8}},
      {"base32 all padding", base32::decode("========", Padding::Pad), {K::InvalidPadding, 0}},
      {"base32hex letter past v", base32hex::decode("CW"), {K::InvalidCharacter, 1}},
      {"base64 trailing bits", base64::decode("Zh=="), {K::NonZeroTrailingBits, 1}},
      {"base64 url digit", base64::decode("Zm-v"), {K::InvalidCharacter, 2}},
      {"base64url standard digit", base64url::decode("Zm+v"), {K::InvalidCharacter, 2}},
      {"base64 one digit", base64url::decode("Z"), {K::InvalidLength, 1}},
      {"base64 bad padding", base64::decode("Zg=A"), {K::InvalidPadding, 2}},
      {"zbase32 digit 0 not in alphabet", zbase32::decode("y0"), {K::InvalidCharacter, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stop the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.expected) << c.result.error();
  }
}

TEST(Codec, RandomRoundTrips) {
  // The fixed seed makes the generator produce the same bytes on each run, so a failure can be
  // repeated.
  std::mt19937 random(20261221);
  // Lengths 0 to 40 pass through every remainder of the 3-byte base64 and 5-byte base32 groups
  // several times, including the empty input.
  for (std::size_t len = 0; len <= 40; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) b = static_cast<std::uint8_t>(random());
    SCOPED_TRACE(len);
    EXPECT_EQ(hex::decode(hex::encode(in)), in);
    // Both directions get the same setting, since an unpadded decoder treats `=` as an invalid
    // character.
    for (const auto padding : {Padding::None, Padding::Pad}) {
      EXPECT_EQ(base32::decode(base32::encode(in, padding), padding), in);
      EXPECT_EQ(base32hex::decode(base32hex::encode(in, padding), padding), in);
      EXPECT_EQ(base64::decode(base64::encode(in, padding), padding), in);
      EXPECT_EQ(base64url::decode(base64url::encode(in, padding), padding), in);
    }
    EXPECT_EQ(zbase32::decode(zbase32::encode(in)), in);
    // The digit count is the bit count divided by five, rounded up: 1 byte gives 12 / 5 = 2, and 5
    // bytes give 44 / 5 = 8.
    EXPECT_EQ(zbase32::encode(in).size(), (len * 8 + 4) / 5);
  }
}

}  // namespace
}  // namespace zevo::codec
