#pragma once

// The identity rules of a connection, as pure functions over certificate bytes, so they can
// be checked without a handshake. The GnuTLS glue (session.hpp) calls them.
//
// Dialing side: the server must present exactly the key that the server name names, with no
// intermediates. Accepting side: any client key is accepted (the endpoint reads the remote id
// from it afterwards); intermediates are not. Both sides: handshake signatures are ed25519
// only and checked with strict verification.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "zevo-base/src/key.hpp"
#include "zevo/src/tls/tls_error.hpp"

namespace zevo::tls {

using CertificateBytes = std::span<const std::uint8_t>;

// Verifies handshake signatures of Ed25519 raw keys.
struct Ed25519Algorithm {
  // `public_key` is the BIT STRING contents of the subject public key info (the 32 key bytes).
  // Success only when the key is 32 bytes and a curve point, the signature is 64 bytes and
  // strict verification accepts it; anything else is `BadSignature`.
  static std::expected<void, TlsVerifyError> verify_signature(std::span<const std::uint8_t> public_key,
                                                              std::span<const std::uint8_t> message,
                                                              std::span<const std::uint8_t> signature);
  // Public-key and signature algorithm identifiers: both the 5-byte Ed25519 OID.
  static std::span<const std::uint8_t> public_key_algorithm_id();
  static std::span<const std::uint8_t> signature_algorithm_id();
  static constexpr bool fips = false;
};

// The TLS 1.3 handshake signature check of both verifiers: scheme ed25519, the certificate an
// Ed25519 subject public key info, then `Ed25519Algorithm`.
std::expected<void, TlsVerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                           CertificateBytes certificate, std::uint16_t scheme,
                                                           std::span<const std::uint8_t> signature);

// TLS 1.2 is never negotiated: always `Tls12NotOffered`.
std::expected<void, TlsVerifyError> verify_tls12_signature();

// The signature schemes both verifiers support: ed25519 only.
std::span<const std::uint16_t> supported_verify_schemes();

class ServerCertificateVerifier {
 public:
  // The server name's checks come first, so a bad name fails before the certificate is read.
  std::expected<void, TlsVerifyError> verify_server_certificate(CertificateBytes end_entity,
                                                                std::span<const CertificateBytes> intermediates,
                                                                std::string_view server_name) const;
  bool requires_raw_public_keys() const { return true; }
  std::string debug() const { return "ServerCertificateVerifier"; }
};

class ClientCertificateVerifier {
 public:
  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  // Any key, as long as there are no intermediates; the identity is not checked here.
  std::expected<void, TlsVerifyError> verify_client_certificate(CertificateBytes end_entity,
                                                                std::span<const CertificateBytes> intermediates) const;
  bool requires_raw_public_keys() const { return true; }
  std::string debug() const { return "ClientCertificateVerifier"; }
};

// The own endpoint's signing key as the TLS layer sees it.
class ZevoSecretKey {
 public:
  explicit ZevoSecretKey(SecretKey key) : key(std::move(key)) {}

  // Whether ed25519 is among the offered schemes: only then can this key sign.
  bool can_sign_for(std::span<const std::uint16_t> offered_schemes) const;
  // The 64-byte Ed25519 signature; never fails.
  Signature sign(std::span<const std::uint8_t> message) const { return key.sign(message); }
  // "ZevoSecretKey { key: SecretKey(..) }".
  std::string debug() const;

  SecretKey key;
};

}  // namespace zevo::tls
