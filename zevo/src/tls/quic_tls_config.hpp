#pragma once

// The identity rules plugged into the QUIC transport's TLS seam.

#include <memory>

#include "quic/tls.hpp"
#include "zevo/src/tls/session.hpp"

namespace zevo::tls {

// One per endpoint and side (bind makes a server and a client configuration). The client side
// checks the server against SessionSetup::server_name.
class IdentityTlsConfig final : public quorvel::quic::TlsConfig {
 public:
  // Logs "enabling SSLKEYLOGFILE for TLS pre-master keys" (warning, zevo::tls) when the
  // configuration's key-log flag is set.
  explicit IdentityTlsConfig(IdentityConfig config);

  std::expected<void, quorvel::quic::TlsError> configure_session(gnutls_session_t session,
                                                                 quorvel::quic::SessionSetup& setup) const override;

  const IdentityConfig& config() const { return config_; }

 private:
  IdentityConfig config_;
};

}  // namespace zevo::tls
