/*
 * Tests key text forms, point checks, signing, strict verification and hashing. Keys mostly come
 * from seeds filled with one repeated byte, so ids and signatures are the same on each run. Where
 * possible the expected result comes from a second source: published vectors, or libsodium's own
 * point and scalar arithmetic. The strict verification tests build signatures by hand that break
 * one rule at a time, and first confirm that the untouched signature verifies.
 */
#include "zevo-base/src/key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo-base/src/ed25519_point.hpp"
#include "zevo-base/tests/malleable_forms.hpp"

namespace zevo {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;
using Kind = KeyParsingError::Kind;
using testing::add_group_order;

// EXPECT only records a failure, so a mistyped literal marks the test as failed while the function
// still returns an array.
Bytes32 bytes_from_hex(std::string_view text) {
  Bytes32 out{};
  EXPECT_TRUE(codec::hex::decode_into(text, out));
  return out;
}

// The same fill byte gives the same key again, which lets tests name a key by one number.
SecretKey seeded_key(std::uint8_t fill) {
  Bytes32 seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// libsodium's point decoding (through point addition), independent of ours.
bool sodium_decodes(const Bytes32& bytes) {
  Bytes32 base{}, sum{};
  // Multiplying by the scalar 1, little-endian, yields the base point itself. The noclamp variant
  // is needed because clamping would change the scalar.
  crypto_scalarmult_ed25519_base_noclamp(base.data(), std::array<std::uint8_t, 32>{1}.data());
  // The base point is known to decode, so a failed addition can only come from the bytes under
  // test. The sum itself is not used.
  return crypto_core_ed25519_add(sum.data(), bytes.data(), base.data()) == 0;
}

// The first y counting from 2 that is no curve point.
Bytes32 first_invalid_point() {
  // Only the lowest byte is set, so the candidates are small canonical y values with a clear sign
  // bit. The bound stays below 255 because a std::uint8_t compared with `<= 255` would wrap round
  // and never end the loop.
  for (std::uint8_t y = 2; y < 255; ++y) {
    Bytes32 bytes{};
    bytes[0] = y;
    if (!ed25519::is_valid_point(bytes)) return bytes;
  }
  ADD_FAILURE() << "no invalid point found";
  return {};
}

// Lowers the characters at even positions only; digits pass through unchanged.
std::string mixed_case(std::string text) {
  for (std::size_t i = 0; i < text.size(); i += 2) text[i] = static_cast<char>(std::tolower(text[i]));
  return text;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(PublicKeyText, EveryFormRoundTrips) {
  for (std::uint8_t fill : {0x00, 0x01, 0x7f, 0xff}) {
    const auto id = seeded_key(fill).public_key();
    SCOPED_TRACE(id.to_string());
    const auto hex = id.to_string();
    const auto base32 = id.to_base32();
    ASSERT_EQ(hex.size(), 64u);
    ASSERT_EQ(base32.size(), 52u);
    EXPECT_EQ(hex, codec::hex::encode(id.as_bytes()));
    EXPECT_TRUE(std::ranges::none_of(base32, [](char c) { return c >= 'a' && c <= 'z'; }));
    // The hex form and three spellings of the base32 form must all lead back to the same id.
    for (const auto& text : {hex, base32, lower(base32), mixed_case(base32)}) {
      auto parsed = PublicKey::from_str(text);
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a parsed key.
      ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
      EXPECT_EQ(*parsed, id) << text;
    }
    EXPECT_EQ(id.debug(), "PublicKey(" + hex + ")");
    EXPECT_EQ(fmt::format("{}", id), hex);
  }
}

TEST(PublicKeyText, ParseFailuresTable) {
  const auto id = seeded_key(7).public_key();
  const auto hex = id.to_string();
  const auto base32 = id.to_base32();
  const auto invalid = first_invalid_point();
  // Subtracting 32 turns the first letter a to f into its capital and leaves the other 63
  // characters valid, so letter case alone causes the refusal. This needs a letter in the hex of
  // the fixed key.
  std::string capital_hex = hex;
  *std::ranges::find_if(capital_hex, [](char c) { return c >= 'a' && c <= 'f'; }) -= 'a' - 'A';
  // The last of the 52 digits carries one key bit and four unused ones. `B` is 00001, which sets
  // an unused bit.
  std::string base32_last_b = base32;
  base32_last_b.back() = 'B';
  // Base32 digits are A to Z and 2 to 7, so `1` is foreign. It stands in the middle, clear of the
  // rule about the last digit.
  std::string base32_digit_one = base32;
  base32_digit_one[10] = '1';
  // Two UTF-8 bytes form the last character. Length is counted in bytes, so the text still takes
  // the hex path and fails there.
  std::string non_ascii_hex = hex.substr(0, 62) + "\xc3\xa9";  // 64 bytes, 63 characters

  struct Case {
    const char* name;
    std::string text;
    Kind kind;
  };
  // Lengths other than 52 and 64 fail before any decoding, even when each character is valid. The
  // two entries without a curve point decode properly by either path and are refused only by the
  // shared point check.
  const Case cases[] = {
      {"capital hex letter", capital_hex, Kind::FailedToDecodeHex},
      {"64 base32 characters are read as hex", std::string(64, 'A'), Kind::FailedToDecodeHex},
      {"64 bytes with non-ASCII", non_ascii_hex, Kind::FailedToDecodeHex},
      {"empty", "", Kind::InvalidLength},
      {"51 characters", base32.substr(0, 51), Kind::InvalidLength},
      {"53 characters", base32 + "A", Kind::InvalidLength},
      {"63 characters", hex.substr(0, 63), Kind::InvalidLength},
      {"65 characters", hex + "0", Kind::InvalidLength},
      {"padded base32", base32 + "====", Kind::InvalidLength},
      {"last base32 character with unused bits", base32_last_b, Kind::FailedToDecodeBase32},
      {"digit outside the base32 alphabet", base32_digit_one, Kind::FailedToDecodeBase32},
      {"no curve point, hex", codec::hex::encode(invalid), Kind::InvalidKeyData},
      {"no curve point, base32", codec::base32::encode(invalid), Kind::InvalidKeyData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = PublicKey::from_str(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), c.kind) << parsed.error().debug();
  }
  // Only A and Q leave the unused bits clear; both are valid last characters.
  for (char last : {'A', 'Q', 'a', 'q'}) {
    std::string text = base32;
    text.back() = last;
    const auto parsed = PublicKey::from_str(text);
    // `A` is 00000 and `Q` is 10000, so swapping them flips one bit of the key. The altered bytes
    // may be no curve point, which is an allowed outcome; only a base32 failure would be wrong.
    if (!parsed) {
      EXPECT_NE(parsed.error().kind(), Kind::FailedToDecodeBase32) << last;
    }
  }
}

TEST(PublicKeyText, ErrorTexts) {
  const std::pair<Kind, std::string_view> texts[] = {
      {Kind::FailedToDecodeHex, "failed to decode hex string"},
      {Kind::FailedToDecodeBase32, "failed to decode base32 string"},
      {Kind::InvalidLength, "invalid length"},
      {Kind::InvalidKeyData, "data is not a valid public key"},
  };
  for (const auto& [kind, text] : texts) {
    // The default location argument is filled in at this line, which is why the debug text below
    // must name the test file.
    const KeyParsingError error(kind);
    EXPECT_EQ(error.message(), text);
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_TRUE(error.debug().starts_with(std::string(variant_name(kind)) + " { meta: Meta { location: "))
        << error.debug();
    EXPECT_NE(error.debug().find("key_test.cpp"), std::string::npos) << error.debug();
  }
  EXPECT_EQ(SignatureError().message(), "Invalid signature");
  EXPECT_TRUE(SignatureError().debug().starts_with("SignatureError { meta: Meta { location: "));
}

TEST(PublicKeyText, ShortForm) {
  Bytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const auto id = PublicKey::from_bytes(bytes);
  // The bytes 0 to 31 have to be a curve point for this test; the assertion stops it if they are
  // refused.
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->fmt_short(), "0001020304");
}

TEST(PublicKeyBytes, PointValidityAgreesWithLibsodium) {
  // Random strings, plus every non-canonical y (p .. 2^255 - 1) with either sign bit.
  std::vector<Bytes32> samples;
  for (int i = 0; i < 2000; ++i) {
    Bytes32 b;
    randombytes_buf(b.data(), b.size());
    samples.push_back(b);
  }
  // p is 2^255 - 19, so its lowest byte is 0xed and the bytes between the first and last are 0xff.
  // Running the lowest byte up to 0xff gives the 19 values from p to 2^255 - 1, and with both sign
  // bits 38 samples.
  for (int y = 0xed; y <= 0xff; ++y) {
    for (std::uint8_t sign : {0x00, 0x80}) {
      Bytes32 b;
      b.fill(0xff);
      b[0] = static_cast<std::uint8_t>(y);
      b[31] = static_cast<std::uint8_t>(0x7f | sign);
      samples.push_back(b);
    }
  }
  // Of 2000 random strings about 1000 should be valid, with a standard deviation near 22, and the
  // 38 fixed samples add at most 38. The limits below therefore lie far outside chance.
  int valid = 0;
  for (const auto& b : samples) {
    const bool ours = ed25519::is_valid_point(b);
    valid += ours;
    // The random samples are new on each run, so the message prints the bytes needed to repeat a
    // failure.
    ASSERT_EQ(ours, sodium_decodes(b)) << codec::hex::encode(b);
    EXPECT_EQ(PublicKey::from_bytes(b).has_value(), ours);
  }
  // About half of all y values are on the curve; both outcomes must be exercised.
  EXPECT_GT(valid, 800);
  EXPECT_LT(valid, 1300);
}

// The y encodings (sign bit clear) of the small-order points, as a test table of their own.
const char* const small_order_points[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4, other sign
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",  // order 8, other sign
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",  // order 8, other sign
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // identity, y = p + 1
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 4, y = p
};

// Takes each small-order encoding through the whole path: it is accepted as a key, but neither an
// ordinary signature nor a hand-made trivial one verifies under it.
TEST(PublicKeyBytes, SmallOrderPointsAreKeysThatNeverVerify) {
  const auto signer = seeded_key(3);
  const auto message = as_bytes("hello");
  const auto signature = signer.sign(message);
  for (const auto* hex : small_order_points) {
    SCOPED_TRACE(hex);
    const auto bytes = bytes_from_hex(hex);
    // Check the table itself: eight times the point is the identity (libsodium's arithmetic).
    Bytes32 two{}, four{}, eight{};
    // Doubling three times multiplies by eight, so reaching the identity shows that the order of
    // the point divides 8.
    ASSERT_EQ(crypto_core_ed25519_add(two.data(), bytes.data(), bytes.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(four.data(), two.data(), two.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(eight.data(), four.data(), four.data()), 0);
    EXPECT_EQ(codec::hex::encode(eight), small_order_points[0]);
    EXPECT_TRUE(ed25519::has_small_order(bytes));

    const auto key = PublicKey::from_bytes(bytes);
    ASSERT_TRUE(key.has_value());
    EXPECT_FALSE(key->verify(message, signature).has_value());
    // R = identity and s = 0 satisfy [s]B - [k]A = R for any small-order A of order 1;
    // for every other one it simply must not verify either.
    Signature trivial{};
    trivial.bytes[0] = 1;
    EXPECT_FALSE(key->verify(message, trivial).has_value());
  }
}

TEST(Signing, DeterministicAndMatchesRfc8032) {
  // RFC 8032 section 7.1, test 1 (empty message).
  const auto key = SecretKey::from_bytes(bytes_from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  EXPECT_EQ(key.public_key().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto signature = key.sign({});
  EXPECT_EQ(codec::hex::encode(signature.bytes),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
            "bbe24655141438e7a100b");
  // Ed25519 draws no randomness when signing, so a second call returns the same 64 bytes.
  EXPECT_EQ(key.sign({}), signature);
  EXPECT_TRUE(key.public_key().verify({}, signature).has_value());
  // A changed message and then a foreign key are each enough to make the signature fail.
  EXPECT_FALSE(key.public_key().verify(as_bytes("x"), signature).has_value());
  EXPECT_FALSE(seeded_key(1).public_key().verify({}, signature).has_value());
  EXPECT_EQ(key.to_bytes(), bytes_from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
}

TEST(Signing, GeneratedKeysDifferAndSign) {
  const auto a = SecretKey::generate();
  const auto b = SecretKey::generate();
  // Two random 32-byte seeds coincide with negligible probability, so equal keys would point to a
  // broken generator.
  EXPECT_NE(a.public_key(), b.public_key());
  const auto message = as_bytes("quorvel");
  EXPECT_TRUE(a.public_key().verify(message, a.sign(message)).has_value());
  // The exported seed alone restores the key pair.
  EXPECT_EQ(SecretKey::from_bytes(a.to_bytes()).public_key(), a.public_key());
}

TEST(Signing, SecretNeverPrinted) {
  const auto key = seeded_key(0xab);
  const auto seed_hex = codec::hex::encode(key.to_bytes());
  std::ostringstream streamed;
  streamed << key;
  // Covers the three ways a key can reach a log: debug(), fmt and a stream. Besides the exact
  // text, the check below looks for just the first 8 hex characters of the seed, so even a
  // shortened form of the secret would be noticed.
  for (const auto& text : {key.debug(), fmt::format("{}", key), streamed.str()}) {
    EXPECT_EQ(text, "SecretKey(..)");
    EXPECT_EQ(text.find(seed_hex.substr(0, 8)), std::string::npos);
  }
}

// The challenge k = SHA-512(R || A || message) mod L of a signature's R under key A (RFC 8032 section 5.1.7).
Bytes32 challenge(const Signature& signature, const PublicKey& key, std::span<const std::uint8_t> message) {
  std::array<std::uint8_t, 64> wide;
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  // Only the first half of the signature, R, goes into the hash. The order R, key, message is part
  // of the result.
  crypto_hash_sha512_update(&state, signature.bytes.data(), 32);
  crypto_hash_sha512_update(&state, key.as_bytes().data(), 32);
  crypto_hash_sha512_update(&state, message.data(), message.size());
  crypto_hash_sha512_final(&state, wide.data());
  Bytes32 k;
  // Reduces the full 64-byte digest modulo the group order L to a 32-byte scalar.
  crypto_core_ed25519_scalar_reduce(k.data(), wide.data());
  return k;
}

// A signature with R = identity that satisfies the cofactorless equation: s = k·a mod L.
Signature identity_r_signature(const SecretKey& key, std::span<const std::uint8_t> message) {
  const auto seed = key.to_bytes();
  std::array<std::uint8_t, 64> h;
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  // Clamping turns the lower half of the hash into the secret scalar: the low three bits are
  // cleared, making it a multiple of 8, bit 255 is cleared and bit 254 is set.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::array<std::uint8_t, 64> wide{};
  // The reduction reads 64 bytes, so the 32-byte scalar sits in the low half above zeros. The
  // upper half of the hash serves only to derive nonces in normal signing and is not needed here.
  std::memcpy(wide.data(), h.data(), 32);
  Bytes32 a;
  // The base point has order L, so reducing the scalar modulo L leaves its public key the same.
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  Signature signature{};
  signature.bytes[0] = 1;  // identity
  // R must be in place before this call because the challenge hashes it; s is not hashed and can
  // be filled in afterwards. With s = k·a, [s]B equals [k]A and their difference is the identity,
  // which is R.
  const Bytes32 k = challenge(signature, key.public_key(), message);
  crypto_core_ed25519_scalar_mul(signature.bytes.data() + 32, k.data(), a.data());
  return signature;
}

TEST(StrictVerification, RefusesMalleableAndSmallOrderForms) {
  const auto key = seeded_key(9);
  const auto message = as_bytes("strict");
  const auto good = key.sign(message);
  // Shows that key, message and signature fit together, so each later refusal comes from the
  // altered part.
  ASSERT_TRUE(key.public_key().verify(message, good).has_value());

  // Works on a copy of the good signature and replaces only its second half, keeping R.
  auto with_s = [&](const Bytes32& s) {
    Signature sig = good;
    std::memcpy(sig.bytes.data() + 32, s.data(), 32);
    return sig;
  };
  Bytes32 s_top_bit;
  std::memcpy(s_top_bit.data(), good.bytes.data() + 32, 32);
  // A canonical s is below L, which is less than 2^253, so this bit was clear and setting it adds
  // 2^255.
  s_top_bit[31] |= 0x80;

  const auto identity_r = identity_r_signature(key, message);
  {
    // The fixture really satisfies [s]B - [k]A = R: only the small-order rule refuses it.
    Bytes32 k_a{}, s_b{}, diff{};
    // Computes [k]A and [s]B separately with libsodium and compares the 32 bytes of their
    // difference with R.
    const Bytes32 k = challenge(identity_r, key.public_key(), message);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), key.public_key().as_bytes().data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), identity_r.bytes.data() + 32), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(diff.data(), s_b.data(), k_a.data()), 0);
    ASSERT_EQ(std::memcmp(diff.data(), identity_r.bytes.data(), 32), 0);
  }

  Signature r_not_a_point = good;
  // Replaces R with bytes that do not decode and leaves s alone.
  std::memcpy(r_not_a_point.bytes.data(), first_invalid_point().data(), 32);

  struct Case {
    const char* name;
    Signature signature;
  };
  // Adding L to s does not change [s]B, since L times the base point is the identity. The equation
  // thus still holds for the first entry and only the range rule on s refuses it. L itself is the
  // smallest value outside that range and stands for zero.
  const Case cases[] = {
      {"s + L", with_s(add_group_order(good.s()))},
      {"s with top bit set", with_s(s_top_bit)},
      {"s = L", with_s(ed25519::group_order)},
      {"R small order, equation holds", identity_r},
      {"R no curve point", r_not_a_point},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(key.public_key().verify(message, c.signature).has_value());
  }
  // The small-order encodings now take the place of R under an ordinary key, including the two
  // non-canonical ones at the end of the table.
  for (const auto* hex : small_order_points) {
    SCOPED_TRACE(hex);
    Signature sig = good;
    std::memcpy(sig.bytes.data(), bytes_from_hex(hex).data(), 32);
    EXPECT_FALSE(key.public_key().verify(message, sig).has_value());
  }
}

TEST(StrictVerification, NonCanonicalKeyEncodingNeverVerifies) {
  // y + p for a small y that is on the curve: a second encoding of some point.
  std::optional<Bytes32> alias;
  // y + p fits below 2^255 only up to y = 18, as p is 2^255 - 19. Starting at 2 leaves out 0 and
  // 1, which are of small order.
  for (std::uint8_t y = 2; y <= 18 && !alias; ++y) {
    Bytes32 canonical{};
    canonical[0] = y;
    // Skipping small-order points keeps that rule from being the reason for the refusal.
    if (!ed25519::is_valid_point(canonical) || ed25519::has_small_order(canonical)) continue;
    Bytes32 b;
    b.fill(0xff);
    // Adding y to the lowest byte of p cannot carry: 0xed + 18 is 0xff. For y = 3 the byte would
    // be 0xf0, with the remaining bytes equal to those of p.
    b[0] = static_cast<std::uint8_t>(0xed + y);
    b[31] = 0x7f;
    alias = b;
  }
  ASSERT_TRUE(alias.has_value());
  const auto key = PublicKey::from_bytes(*alias);
  // The second encoding is accepted as a key, since from_bytes asks only for a curve point;
  // canonical form is a matter for verify.
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(ed25519::is_canonical_point_encoding(*alias));
  const auto message = as_bytes("m");
  EXPECT_FALSE(key->verify(message, seeded_key(1).sign(message)).has_value());
}

TEST(PublicKeyHash, UsableInUnorderedSet) {
  std::unordered_set<PublicKey> ids;
  for (std::uint8_t i = 0; i < 50; ++i) ids.insert(seeded_key(i).public_key());
  // This key is derived afresh and equals the first one inserted. It must hash to the same value
  // within the process to be recognised, so the set stays at 50.
  ids.insert(seeded_key(0).public_key());
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
}  // namespace zevo
