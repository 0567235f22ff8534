// The TLS seam of the transport: who fills in each connection's GnuTLS session.
//
// For every connection the transport creates a GnuTLS session with gnutls_init(GNUTLS_CLIENT or GNUTLS_SERVER |
// GNUTLS_ENABLE_RAWPK), installs a key-log function that writes nothing (GnuTLS would otherwise honour
// SSLKEYLOGFILE by itself), then hands the session to TlsConfig::configure_session, and only after that calls the
// ngtcp2 crypto configure and sets the ALPN list of the client or server configuration (when it is not empty).
// configure_session sets priorities, credentials, the verify function and, if wanted, a key-log function.
//
// ngtcp2 owns gnutls_session_get_ptr; per-session data of the TlsConfig goes into SessionSetup::user_data and is
// read back with session_user_data(session) from inside GnuTLS callbacks.
#pragma once

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::quic {

enum class Side { Client, Server };

inline std::string_view side_name(Side s) { return s == Side::Client ? "Client" : "Server"; }

struct TlsError {
  int code = 0;  // a GnuTLS error code, when there is one
  std::string message;
};

struct SessionSetup {
  Side side = Side::Client;
  // The name the dialer gave to connect (empty on the server side). The transport itself never sends it; a
  // verifier may check the peer against it, and a TlsConfig may send it as the server name indication.
  std::string server_name;
  // Per-session data of the TlsConfig, kept alive as long as the session.
  std::shared_ptr<void> user_data;
};

class TlsConfig {
 public:
  virtual ~TlsConfig() = default;
  // Called once per connection, on the thread that creates it. An error aborts the connection attempt.
  virtual std::expected<void, TlsError> configure_session(gnutls_session_t session, SessionSetup& setup) const = 0;
};

// The user_data that configure_session stored for this session; nullptr for a session the transport did not make.
void* session_user_data(gnutls_session_t session);

}  // namespace quorvel::quic
