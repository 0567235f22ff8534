// A minimal TLS configuration with raw Ed25519 keys (RFC 7250) on both sides, for the transport's own tests and
// benchmark. Client authentication is required; a side given an expected peer key refuses any other key.
// The endpoint identity rules (strict key checks, server names) live above this library.
#pragma once

#include "quic/config.hpp"
#include "quic/tls.hpp"

#include <array>
#include <expected>
#include <memory>
#include <optional>

namespace quorvel::quic {

struct Ed25519KeyPair {
  std::array<std::uint8_t, 32> seed{};
  std::array<std::uint8_t, 32> public_key{};
  static Ed25519KeyPair generate();
};

// TLS 1.3 only, raw public keys only, Ed25519 signatures only, no compatibility mode.
inline constexpr const char* kRawKeyPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:-CTYPE-ALL:"
    "+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:-GROUP-ALL:+GROUP-X25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

class RawKeyTls final : public TlsConfig {
 public:
  static std::expected<std::shared_ptr<RawKeyTls>, TlsError> create(
      const Ed25519KeyPair& key, std::optional<std::array<std::uint8_t, 32>> expected_peer = std::nullopt);
  ~RawKeyTls() override;

  std::expected<void, TlsError> configure_session(gnutls_session_t session, SessionSetup& setup) const override;

  RawKeyTls(gnutls_certificate_credentials_t cred, gnutls_priority_t priority,
            std::optional<std::array<std::uint8_t, 32>> expected)
      : cred_(cred), priority_(priority), expected_(expected) {}

 private:
  gnutls_certificate_credentials_t cred_;
  gnutls_priority_t priority_;  // parsed once: parsing the text per session costs handshake time
  std::optional<std::array<std::uint8_t, 32>> expected_;
};

// HMAC-SHA-256 under a 32-byte key: a keyed MAC for stateless-reset tokens.
class HmacSha256Key final : public HmacKey {
 public:
  explicit HmacSha256Key(std::array<std::uint8_t, 32> key) : key_(key) {}
  static std::shared_ptr<HmacSha256Key> random();
  std::size_t signature_len() const override { return 32; }
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override;
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> tag) const override;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace quorvel::quic
