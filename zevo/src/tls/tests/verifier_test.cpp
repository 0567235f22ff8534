/*
 * Checks the rules of raw-key authentication by direct calls, without sessions or a network. The
 * tests start at the encoding of a public key and the server name built from it, go on to the
 * certificate verifiers that compare the two, and then to handshake signatures, the signing key
 * and the choice of ciphers. Most follow one pattern: a valid input is built from a fixed key, one
 * thing in it is changed, and the exact error kind is compared, because callers can tell the kinds
 * apart. Nothing is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "zevo-base/src/codec/base32.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo/src/tls/server_name.hpp"
#include "zevo/src/tls/session.hpp"
#include "zevo/src/tls/spki.hpp"
#include "zevo/src/tls/verifier.hpp"

namespace zevo::tls {
namespace {

using Kind = TlsVerifyError::Kind;
using Bytes = std::vector<std::uint8_t>;

SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// Five bits go into each character, so 32 bytes give 52 characters, 31 give 50 and 33 give 53.
// Padding is off because a name label carries none.
std::string label_of(std::span<const std::uint8_t> bytes, codec::LetterCase letters = codec::LetterCase::Lower) {
  return codec::base32hex::encode(bytes, codec::Padding::None, letters);
}

// 32 bytes that are no curve point.
std::array<std::uint8_t, 32> not_a_point() {
  // About half of all y values have no matching x on the curve, so counting up from 2 finds one
  // quickly. The value sits in the first byte because the encoding is little-endian.
  for (std::uint8_t y = 2;; ++y) {
    std::array<std::uint8_t, 32> b{};
    b[0] = y;
    if (!PublicKey::from_bytes(b)) return b;
  }
}

TEST(SubjectPublicKeyInfo, EncodesAndParsesStrictly) {
  std::array<std::uint8_t, 32> counting;
  // Distinct bytes in rising order make a shifted or reversed copy visible, which a constant fill
  // would hide. The check below confirms that they form a usable key.
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const auto key = PublicKey::from_bytes(counting);
  ASSERT_TRUE(key.has_value());
  // The encoding is a fixed 12-byte header followed by the 32 key bytes, 44 in all, so the cases
  // below are one byte too long and one too short.
  const auto der = subject_public_key_info(*key);
  EXPECT_EQ(codec::hex::encode(der),
            "302a300506032b6570032100000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(parse_subject_public_key_info(der), counting);

  Bytes longer(der.begin(), der.end());
  longer.push_back(0);
  Bytes shorter(der.begin(), der.end() - 1);
  Bytes other_oid(der.begin(), der.end());
  other_oid[8] = 0x71;  // 1.3.101.113, Ed448
  Bytes unused_bits(der.begin(), der.end());
  // Index 11 is the last header byte, right before the key; a DER bit string states its number of
  // unused bits there, and a whole-byte key has none.
  unused_bits[11] = 0x01;
  Bytes with_params(der.begin(), der.end());
  // Index 3 is the length of the algorithm sequence. Raising it from 5 to 7 claims room for
  // parameters, which this key type does not have.
  with_params[3] = 0x07;
  for (const auto& [name, bytes] : {std::pair{"45 bytes", longer}, std::pair{"43 bytes", shorter},
                                    std::pair{"other algorithm", other_oid}, std::pair{"unused bits", unused_bits},
                                    std::pair{"parameters", with_params}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parse_subject_public_key_info(bytes).error().kind, Kind::BadEncoding);
  }
}

TEST(ServerName, FormAndReading) {
  const auto id = key_of(1).public_key();
  const auto name = server_name(id);
  // 256 bits at 5 per character need 52 characters, the last one only partly used.
  ASSERT_EQ(name.size(), 52 + server_name_suffix.size());
  EXPECT_EQ(name.substr(0, 52), label_of(id.as_bytes()));
  EXPECT_TRUE(std::ranges::none_of(name, [](char c) { return c >= 'A' && c <= 'Z'; }));
  // Reading the name back must give the same id, since a dialer gets the expected key from the
  // name alone.
  EXPECT_EQ(endpoint_id_from_server_name(name), id);
}

TEST(ServerName, CheckedBeforeTheCertificate) {
  const auto id = key_of(1).public_key();
  const auto label = label_of(id.as_bytes());
  const std::array<std::uint8_t, 31> short_bytes{};
  const std::array<std::uint8_t, 33> long_bytes{};
  struct Case {
    const char* name;
    std::string server_name;
    std::optional<Kind> failure;  // with the right certificate
  };
  // The label must decode to exactly 32 bytes that form a valid key, and the suffix must match to
  // the letter. Only the label may change case. Base32 and base32hex give the same characters
  // different values, so an id written in the former does not pass. IP addresses have an error
  // kind of their own.
  const Case cases[] = {
      {"lowercase label", label + ".zevo.invalid", std::nullopt},
      {"capital label", label_of(id.as_bytes(), codec::LetterCase::Upper) + ".zevo.invalid", std::nullopt},
      {"capital suffix", label + ".ZEVO.INVALID", Kind::NotValidForName},
      {"capital zevo", label + ".Zevo.invalid", Kind::NotValidForName},
      {"trailing dot", label + ".zevo.invalid.", Kind::NotValidForName},
      {"two labels", label + ".invalid", Kind::NotValidForName},
      {"four labels", label + ".x.zevo.invalid", Kind::NotValidForName},
      {"31-byte label", label_of(short_bytes) + ".zevo.invalid", Kind::NotValidForName},
      {"33-byte label", label_of(long_bytes) + ".zevo.invalid", Kind::NotValidForName},
      {"no curve point", label_of(not_a_point()) + ".zevo.invalid", Kind::NotValidForName},
      {"padded label", label + "====.zevo.invalid", Kind::NotValidForName},
      {"base32 instead of base32hex", id.to_base32() + ".zevo.invalid", Kind::NotValidForName},
      {"empty", "", Kind::NotValidForName},
      {"IPv4 address", "127.0.0.1", Kind::UnsupportedNameType},
      {"IPv6 address", "::1", Kind::UnsupportedNameType},
  };
  const auto right = subject_public_key_info(id);
  const Bytes garbage = {0x01, 0x02};
  const std::vector<CertificateBytes> one_intermediate = {garbage};
  const ServerCertificateVerifier verifier;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Certificate and chain are right here, so a refusal can only come from the name.
    const auto with_right_key = verifier.verify_server_certificate(right, {}, c.server_name);
    if (!c.failure) {
      EXPECT_TRUE(with_right_key.has_value()) << with_right_key.error();
      continue;
    }
    ASSERT_FALSE(with_right_key.has_value());
    EXPECT_EQ(with_right_key.error().kind, *c.failure);
    // A bad name decides even when the certificate and chain are wrong too.
    const auto with_garbage = verifier.verify_server_certificate(garbage, one_intermediate, c.server_name);
    ASSERT_FALSE(with_garbage.has_value());
    EXPECT_EQ(with_garbage.error().kind, *c.failure);
  }
}

TEST(Verifiers, CertificateRules) {
  const auto id = key_of(1).public_key();
  const auto other = key_of(2).public_key();
  const auto name = server_name(id);
  const auto right = subject_public_key_info(id);
  const auto wrong = subject_public_key_info(other);
  // The extra certificate repeats the right key, which shows that a chain is refused for being
  // there and not for what it contains.
  const std::vector<CertificateBytes> intermediate = {right};
  const ServerCertificateVerifier server;
  const ClientCertificateVerifier client;

  EXPECT_TRUE(server.verify_server_certificate(right, {}, name).has_value());
  EXPECT_EQ(server.verify_server_certificate(wrong, {}, name).error().kind, Kind::UnknownIssuer);
  EXPECT_EQ(server.verify_server_certificate(right, intermediate, name).error().kind, Kind::UnknownIssuer);
  const Bytes truncated(right.begin(), right.end() - 1);
  // The server-side check reports a damaged encoding as UnknownIssuer, unlike the parser, which
  // reports BadEncoding.
  EXPECT_EQ(server.verify_server_certificate(truncated, {}, name).error().kind, Kind::UnknownIssuer);

  // The acceptor expects no particular client, so another endpoint's key is fine at this stage. A
  // non-empty chain is refused all the same.
  EXPECT_TRUE(client.verify_client_certificate(wrong, {}).has_value());
  EXPECT_TRUE(client.verify_client_certificate(Bytes{0xff}, {}).has_value());  // identity is read later
  EXPECT_EQ(client.verify_client_certificate(right, intermediate).error().kind, Kind::UnknownIssuer);
  EXPECT_TRUE(client.offer_client_auth());
  EXPECT_TRUE(client.client_auth_mandatory());
  EXPECT_TRUE(server.requires_raw_public_keys());
  EXPECT_EQ(server.debug(), "ServerCertificateVerifier");
  EXPECT_EQ(client.debug(), "ClientCertificateVerifier");
}

TEST(Verifiers, HandshakeSignatures) {
  const auto key = key_of(5);
  const auto spki = subject_public_key_info(key.public_key());
  const Bytes message = {'t', 'l', 's'};
  const auto sig = key.sign(message);
  auto tampered = sig;
  // Flips one bit in the first half of the signature; the length and the second half stay valid.
  tampered.bytes[5] ^= 1;
  Bytes other_oid(spki.begin(), spki.end());
  other_oid[8] = 0x71;

  struct Case {
    const char* name;
    // Filled in while the table is built, so all calls have been made before the loop compares
    // them.
    std::expected<void, TlsVerifyError> result;
    std::optional<Kind> failure;
  };
  // The cases separate the stages: an unsupported scheme and a certificate that does not parse
  // have their own kinds, while a wrong length of key or signature, or a key that is no curve
  // point, counts as a plain BadSignature.
  const Case cases[] = {
      {"valid", verify_tls13_signature(message, spki, ed25519_scheme, sig.bytes), std::nullopt},
      {"tampered", verify_tls13_signature(message, spki, ed25519_scheme, tampered.bytes), Kind::BadSignature},
      {"other message", verify_tls13_signature(Bytes{'x'}, spki, ed25519_scheme, sig.bytes), Kind::BadSignature},
      {"ecdsa scheme", verify_tls13_signature(message, spki, 0x0403, sig.bytes), Kind::UnsupportedSignatureScheme},
      {"ed448 certificate", verify_tls13_signature(message, other_oid, ed25519_scheme, sig.bytes), Kind::BadEncoding},
      {"63-byte signature",
       verify_tls13_signature(message, spki, ed25519_scheme, std::span(sig.bytes).first(63)), Kind::BadSignature},
      {"31-byte key", Ed25519Algorithm::verify_signature(std::span(key.public_key().as_bytes()).first(31), message,
                                                         sig.bytes),
       Kind::BadSignature},
      {"key no curve point", Ed25519Algorithm::verify_signature(not_a_point(), message, sig.bytes), Kind::BadSignature},
      {"tls 1.2", verify_tls12_signature(), Kind::Tls12NotOffered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.failure) {
      EXPECT_TRUE(c.result.has_value());
    } else {
      ASSERT_FALSE(c.result.has_value());
      EXPECT_EQ(c.result.error().kind, *c.failure);
    }
  }
  ASSERT_EQ(supported_verify_schemes().size(), 1u);
  EXPECT_EQ(supported_verify_schemes()[0], 0x0807);
  EXPECT_TRUE(std::ranges::equal(Ed25519Algorithm::signature_algorithm_id(), Bytes{0x06, 0x03, 0x2b, 0x65, 0x70}));
  EXPECT_TRUE(std::ranges::equal(Ed25519Algorithm::public_key_algorithm_id(), Bytes{0x06, 0x03, 0x2b, 0x65, 0x70}));
}

TEST(ZevoSecretKey, SignsOnlyForEd25519AndHidesTheSecret) {
  const ZevoSecretKey key(key_of(3));
  // The two lists differ only in their second entry: 0x0807 is the ed25519 scheme, and its
  // presence anywhere in the peer's list is enough.
  const std::array<std::uint16_t, 2> with = {0x0403, 0x0807};
  const std::array<std::uint16_t, 2> without = {0x0403, 0x0804};
  EXPECT_TRUE(key.can_sign_for(with));
  EXPECT_FALSE(key.can_sign_for(without));
  // The debug text must show a placeholder, so that printing the key never puts secret bytes into
  // a log.
  EXPECT_EQ(key.debug(), "ZevoSecretKey { key: SecretKey(..) }");
  const Bytes message = {1, 2, 3};
  EXPECT_TRUE(key.key.public_key().verify(message, key.sign(message)).has_value());
}

TEST(CryptoProvider, Requirements) {
  EXPECT_TRUE(check_crypto_provider(CryptoProvider{}).has_value());
  EXPECT_TRUE(offers_tls13_cipher_suite(CryptoProvider{}));
  struct Case {
    const char* name;
    const char* priority;
    CryptoProviderError::Kind kind;
  };
  // The first string keeps TLS 1.3 ciphers but lacks the one QUIC needs for initial packets. The
  // second lacks that one too, yet must give Incompatible, so having no TLS 1.3 cipher at all
  // takes precedence. The third does not parse.
  const Case cases[] = {
      {"no AES-128-GCM", "NORMAL:-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305", CryptoProviderError::Kind::NoInitialCipherSuite},
      {"no TLS 1.3 cipher", "NORMAL:-CIPHER-ALL:+AES-128-CBC", CryptoProviderError::Kind::Incompatible},
      {"not a priority string", "NOT-A-PRIORITY", CryptoProviderError::Kind::Incompatible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = check_crypto_provider(CryptoProvider{c.priority});
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, c.kind) << checked.error().detail;
  }
  EXPECT_FALSE(offers_tls13_cipher_suite(CryptoProvider{"NORMAL:-CIPHER-ALL:+AES-128-CBC"}));
  // The detail is left empty because the message and the variant name have to follow from the kind
  // alone.
  const CryptoProviderError missing{CryptoProviderError::Kind::NoInitialCipherSuite, {}};
  const CryptoProviderError incompatible{CryptoProviderError::Kind::Incompatible, {}};
  EXPECT_EQ(missing.message(),
            "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required for "
            "QUIC initial packets.");
  EXPECT_EQ(incompatible.message(), "The configured crypto provider is incompatible with zevo and QUIC encryption");
  EXPECT_EQ(missing.variant_name(), "CryptoProviderNoInitialCipherSuite");
  EXPECT_EQ(incompatible.variant_name(), "CryptoProviderIncompatible");
}

}  // namespace
}  // namespace zevo::tls
