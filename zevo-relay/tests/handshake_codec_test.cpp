/*
 * Exercises both ways a client proves its key to the relay: signing a challenge sent by the relay,
 * or signing keying material exported from the connection and sending the proof in a header.
 * Signatures are checked with libsodium directly as well as with the matching verify function, so
 * a mistake shared by signer and verifier would still show. The remaining tests cover the
 * challenge, confirm and deny frames, whose decoders take the payload without its leading type
 * byte.
 */
#include "zevo-relay/src/protos/handshake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "zevo-base/src/blake3.hpp"
#include "zevo-base/src/codec/base64.hpp"
#include "zevo-relay/tests/relay_test_keys.hpp"

namespace zevo::relay {
namespace {

const SecretKey key = testing::secret_key(7);

Challenge challenge_of(std::uint8_t fill) {
  Challenge c;
  c.fill(fill);
  return c;
}

TEST(HandshakeCodec, ChallengeSignatureVerifiesWithLibsodiumOverDerivedKey) {
  // sodium_init returns 0 the first time, 1 if already initialised and -1 on failure, so each test
  // may call it whatever ran before.
  ASSERT_GE(sodium_init(), 0);
  const auto challenge = challenge_of(0x5a);
  const auto frame = encode_client_auth(sign_challenge(key, challenge));
  // 1 type byte, 32 key bytes, 1 byte equal to the signature's length (0x40 is 64) and 64
  // signature bytes make 98. The signature therefore starts at offset 34.
  ASSERT_EQ(frame.size(), 98u);
  EXPECT_EQ(frame[0], 0x01);
  EXPECT_EQ(frame[33], 0x40);
  const auto own_id = key.public_key().as_bytes();
  EXPECT_TRUE(std::equal(own_id.begin(), own_id.end(), frame.begin() + 1));

  // Independently of our signing code: libsodium checks the signature over BLAKE3 derive-key output.
  const auto derived = blake3::derive_key("zevo-relay handshake v1 challenge signature", challenge);
  EXPECT_EQ(crypto_sign_verify_detached(frame.data() + 34, derived.data(), derived.size(), frame.data() + 1), 0);
  // ... and not over the raw challenge.
  EXPECT_NE(crypto_sign_verify_detached(frame.data() + 34, challenge.data(), challenge.size(), frame.data() + 1), 0);

  // Deterministic: the same key and challenge give the same frame.
  EXPECT_EQ(encode_client_auth(sign_challenge(key, challenge)), frame);
  // The relay's side reads and checks it.
  auto auth = decode_client_auth(std::span<const std::uint8_t>(frame).subspan(1));
  ASSERT_TRUE(auth);
  EXPECT_TRUE(verify_client_auth(*auth, challenge));
  // 0x5a and 0x5b differ in the lowest bit, so a signature for one challenge must not pass for a
  // near copy.
  EXPECT_FALSE(verify_client_auth(*auth, challenge_of(0x5b)));
}

TEST(HandshakeCodec, KeyExportHeaderIs151CharactersAndVerifies) {
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> exported;
  // Gives 32 distinct bytes, from 1 to 218, so mixing up the two halves would be noticed.
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const auto header = encode_client_auth_header(key_material_client_auth(key, exported));
  // The raw form is 32 + 1 + 64 + 16 = 113 bytes. Unpadded base64 turns 37 groups of 3 into 148
  // characters and the 2 bytes left over into 3, making 151.
  ASSERT_EQ(header.size(), CLIENT_AUTH_HEADER_LENGTH);
  for (char ch : header) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // may hold.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;
  }
  auto raw = codec::base64url::decode(header, codec::Padding::None);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 113u);
  EXPECT_EQ((*raw)[32], 0x40);
  // The last 16 exported bytes travel in the clear, after key, length byte and signature (offset
  // 97).
  EXPECT_TRUE(std::equal(exported.begin() + 16, exported.end(), raw->begin() + 97));
  // Signature over the first 16 exported bytes, by libsodium.
  EXPECT_EQ(crypto_sign_verify_detached(raw->data() + 33, exported.data(), 16, raw->data()), 0);

  auto decoded = decode_client_auth_header(header);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(verify_key_material(*decoded, exported));
  auto other = exported;
  // Byte 31 lies in the half that is sent and byte 0 in the half that is signed, so the two
  // changes show that verification depends on both.
  other[31] ^= 1;  // another connection's export
  EXPECT_FALSE(verify_key_material(*decoded, other));
  other = exported;
  other[0] ^= 1;
  EXPECT_FALSE(verify_key_material(*decoded, other));
}

struct ReasonCase {
  std::string name;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> reason;  // none: refused
};

TEST(HandshakeCodec, DeniesReason) {
  std::vector<std::uint8_t> long_reason;
  // 200 needs two LEB128 bytes, 0xc8 0x01, which exercises the continuation bit.
  put_leb128(long_reason, 200);
  long_reason.insert(long_reason.end(), 200, 'r');
  // Nine bytes of seven bits fill 63 bits, so the tenth may add only one more: a value of 2 there
  // would overflow 64 bits. An eleventh byte is refused even when it is zero.
  const std::vector<ReasonCase> cases = {
      {"empty payload", {}, std::nullopt},
      {"zero length", {0x00}, ""},
      {"text", {0x02, 'n', 'o'}, "no"},
      {"bytes after the text ignored", {0x01, 'x', 0xff}, "x"},
      {"two-byte length", long_reason, std::string(200, 'r')},
      {"truncated text", {0x05, 'a'}, std::nullopt},
      {"unterminated length", {0x80}, std::nullopt},
      {"not utf-8", {0x01, 0xff}, std::nullopt},
      {"ten-byte length with tenth byte 2", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, std::nullopt},
      {"eleven-byte length", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_denies_reason(c.payload);
    if (c.reason) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.reason);
    } else {
      EXPECT_FALSE(got);
    }
  }
  const auto frame = encode_server_denies_auth("go away");
  EXPECT_EQ(frame[0], 3);
  EXPECT_EQ(decode_denies_reason(std::span<const std::uint8_t>(frame).subspan(1)).value(), "go away");
}

TEST(HandshakeCodec, ChallengeUsesFirstSixteenBytes) {
  std::vector<std::uint8_t> payload(20);
  // Ascending values reveal a wrong starting offset, which a uniform fill would hide.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
  auto got = decode_server_challenge(payload);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), payload.begin()));
  EXPECT_FALSE(decode_server_challenge(std::span<const std::uint8_t>(payload).first(15)));
  const auto frame = encode_server_challenge(*got);
  EXPECT_EQ(frame.size(), 17u);
  EXPECT_EQ(frame[0], 0);
  EXPECT_EQ(encode_server_confirms_auth(), std::vector<std::uint8_t>{2});
}

}  // namespace
}  // namespace zevo::relay
