// TLS with X.509 certificates (the web PKI), for plain connections to relays: the client checks the server's
// chain against the system's roots or a CA file and the chain's names against the server name it dialed; the
// server (our test relays) presents a certificate and key read from PEM files. Neither side asks for a client
// certificate. TLS 1.3 only, as QUIC needs.
#pragma once

#include "quic/tls.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::quic {

inline constexpr const char* kX509Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

namespace detail {
// Credentials and the parsed priority, shared by every session of one configuration.
class X509Credentials {
 public:
  X509Credentials(gnutls_certificate_credentials_t cred, gnutls_priority_t priority)
      : cred_(cred), priority_(priority) {}
  ~X509Credentials();
  X509Credentials(const X509Credentials&) = delete;
  X509Credentials& operator=(const X509Credentials&) = delete;
  // Takes `cred` (freed on failure too) and parses kX509Priority.
  static std::expected<std::unique_ptr<X509Credentials>, TlsError> adopt(gnutls_certificate_credentials_t cred);
  std::expected<void, TlsError> apply(gnutls_session_t session) const;

 private:
  gnutls_certificate_credentials_t cred_;
  gnutls_priority_t priority_;  // parsed once: parsing the text per session costs handshake time
};
}  // namespace detail

class X509ClientTls final : public TlsConfig {
 public:
  // Trusts the system's roots, or only the PEM certificates in `ca_file` when one is given. An unreadable or empty
  // CA file (or a system without roots) is an error, never a client that trusts nothing silently.
  static std::expected<std::shared_ptr<X509ClientTls>, TlsError> create(
      std::optional<std::filesystem::path> ca_file = std::nullopt);

  // The server name (SessionSetup::server_name) must be set: it is checked against the certificate's names (an IP
  // literal against its IP entries) and sent as the server name indication when it is a DNS name.
  std::expected<void, TlsError> configure_session(gnutls_session_t session, SessionSetup& setup) const override;

  explicit X509ClientTls(std::unique_ptr<detail::X509Credentials> cred) : cred_(std::move(cred)) {}

 private:
  std::unique_ptr<detail::X509Credentials> cred_;
};

class X509ServerTls final : public TlsConfig {
 public:
  // `cert_file` holds the certificate chain (leaf first), `key_file` its private key, both PEM.
  static std::expected<std::shared_ptr<X509ServerTls>, TlsError> create(const std::filesystem::path& cert_file,
                                                                        const std::filesystem::path& key_file);

  std::expected<void, TlsError> configure_session(gnutls_session_t session, SessionSetup& setup) const override;

  explicit X509ServerTls(std::unique_ptr<detail::X509Credentials> cred) : cred_(std::move(cred)) {}

 private:
  std::unique_ptr<detail::X509Credentials> cred_;
};

}  // namespace quorvel::quic
