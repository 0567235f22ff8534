#pragma once

// GnuTLS glue of the identity rules: the endpoint's certified key, the crypto provider (a
// GnuTLS priority string), and the configuration of one session so that it speaks TLS 1.3
// only, with raw Ed25519 keys on both sides, mandatory client authentication, ed25519
// signatures only, no server name indication, and our verifiers on the peer's key.
//
// Works on any gnutls_session_t made with GNUTLS_ENABLE_RAWPK; the QUIC transport's seam is
// in quic_tls_config.hpp.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "zevo-base/src/key.hpp"
#include "zevo/src/tls/session_cache.hpp"
#include "zevo/src/tls/spki.hpp"
#include "zevo/src/tls/tls_error.hpp"
#include "zevo/src/tls/verifier.hpp"

namespace zevo::tls {

enum class Role {
  Dialer,    // TLS client: checks the server against the expected server name
  Acceptor,  // TLS server: requires a client key and accepts any
};

struct TlsSetupError {
  int code = 0;  // the GnuTLS error code
  std::string message;
};

// The TLS library's cipher suites and key-exchange groups, as a GnuTLS priority string. The
// identity rules (versions, certificate types, signature schemes) are appended to it.
struct CryptoProvider {
  static constexpr std::string_view default_priority =
      "NORMAL:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
  std::string priority{default_priority};
};

struct CryptoProviderError {
  enum class Kind {
    NoInitialCipherSuite,  // TLS13_AES_128_GCM_SHA256 is missing: QUIC needs it for Initial packets
    Incompatible,          // GnuTLS refuses the priority string, or it leaves no TLS 1.3 suite
  };
  Kind kind;
  std::string detail;  // GnuTLS's own words, when it gave some

  // "CryptoProviderNoInitialCipherSuite" / "CryptoProviderIncompatible".
  std::string_view variant_name() const;
  std::string_view message() const;
};

// The priority string a session gets from `provider`: the provider's part then ours.
std::string session_priority(const CryptoProvider& provider);

// Whether the provider offers at least one TLS 1.3 cipher suite (bind refuses the provider
// otherwise).
bool offers_tls13_cipher_suite(const CryptoProvider& provider);

// The checks bind makes before it builds the configurations.
std::expected<void, CryptoProviderError> check_crypto_provider(const CryptoProvider& provider);

// The endpoint's certificate chain (its own 44-byte subject public key info, alone) and
// signing key, in GnuTLS credentials. Made once per endpoint and shared by every session;
// it must outlive them.
class CertifiedKey {
 public:
  static std::expected<std::shared_ptr<const CertifiedKey>, TlsSetupError> create(const SecretKey& key);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  const ZevoSecretKey& signing_key() const { return signing_key_; }
  const std::array<std::uint8_t, spki_length>& certificate() const { return certificate_; }

 private:
  explicit CertifiedKey(const SecretKey& key);
  ZevoSecretKey signing_key_;
  std::array<std::uint8_t, spki_length> certificate_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// What one side of an endpoint hands to every session it configures.
struct IdentityConfig {
  std::shared_ptr<const CertifiedKey> key;
  CryptoProvider provider;
  // Application protocols in our order; set on the session when not empty, negotiation mandatory.
  std::vector<std::string> alpn;
  // Write TLS secrets to $SSLKEYLOGFILE (NSS key log format). Off: nothing is written,
  // whatever the environment says.
  bool keylog = false;
  // Dialer: tickets for resumption, by server name (none: no resumption).
  std::shared_ptr<SessionCache> session_cache;
  // Acceptor: the key sealing our tickets (none: no tickets are issued).
  std::shared_ptr<const TicketKey> ticket_key;
};

// QUIC's value for the acceptor's early-data limit: 0-RTT allowed in any amount (RFC 9001
// section 4.6.1); the session takes early data only when the transport enables it.
inline constexpr std::uint32_t max_early_data_size = 0xffffffff;

// Per-session state of the identity rules; keep it alive as long as the session.
class SessionIdentity;
using SessionHandle = std::shared_ptr<SessionIdentity>;

// Configures a fresh session for `role`: priorities, credentials, client certificate
// required (acceptor), the verify function, ALPN and key logging. For a dialer,
// `server_name` is the expected server name (see server_name.hpp); it is never sent.
std::expected<SessionHandle, TlsSetupError> configure_session(gnutls_session_t session, const IdentityConfig& config,
                                                              Role role, std::string_view server_name = {});

// After the handshake: the endpoint id of the peer's raw key, or none when the peer sent no
// usable key.
std::optional<EndpointId> peer_endpoint_id(gnutls_session_t session);

// The last verification failure of the session's peer, when the verify function refused it.
std::optional<TlsVerifyError> verify_failure(gnutls_session_t session);

}  // namespace zevo::tls
