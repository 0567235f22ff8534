/*
 * Adapts the identity TLS setup to the QUIC transport's interface, mapping the connection side to
 * a role and errors to the transport's type.
 */
#include "zevo/src/tls/quic_tls_config.hpp"

#include "rt/log.hpp"

namespace zevo::tls {

IdentityTlsConfig::IdentityTlsConfig(IdentityConfig config) : config_(std::move(config)) {
  if (config_.keylog) QV_WARN("zevo::tls", "enabling SSLKEYLOGFILE for TLS pre-master keys");
}

std::expected<void, quorvel::quic::TlsError> IdentityTlsConfig::configure_session(
    gnutls_session_t session, quorvel::quic::SessionSetup& setup) const {
  const auto role = setup.side == quorvel::quic::Side::Client ? Role::Dialer : Role::Acceptor;
  // The tls:: qualifier is needed: inside this member, the plain name would find the member
  // itself.
  auto handle = tls::configure_session(session, config_, role, setup.server_name);
  if (!handle) return std::unexpected(quorvel::quic::TlsError{handle.error().code, handle.error().message});
  setup.user_data = std::move(*handle);
  return {};
}

}  // namespace zevo::tls
