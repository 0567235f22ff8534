/*
 * Builds GnuTLS certificate credentials once and attaches them to any number of sessions. Each
 * create() allocates credentials, loads trust roots or a key pair into them, and passes them to
 * X509Credentials::adopt, which pairs them with a parsed priority and owns both from then on.
 * Later configure_session calls only read that pair through apply. GnuTLS keeps a pointer to the
 * credentials rather than a copy, so the config object must outlive the sessions it set up.
 */
#include "quic/x509_tls.hpp"

#include <gnutls/x509.h>

#include <boost/asio/ip/address.hpp>

#include <string>

namespace quorvel::quic {

namespace {

TlsError tls_error(int rv) { return TlsError{rv, gnutls_strerror(rv)}; }

// Only parses the text and makes no lookup: dotted IPv4 or colon-separated IPv6 text succeeds,
// while a host name sets `ec`.
bool is_ip_literal(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

namespace detail {

X509Credentials::~X509Credentials() {
  gnutls_priority_deinit(priority_);
  gnutls_certificate_free_credentials(cred_);
}

std::expected<std::unique_ptr<X509Credentials>, TlsError> X509Credentials::adopt(
    gnutls_certificate_credentials_t cred) {
  gnutls_priority_t priority;
  const int rv = gnutls_priority_init(&priority, kX509Priority, nullptr);
  if (rv != 0) {
    // No X509Credentials exists yet to free `cred`, so this path must do it.
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error(rv));
  }
  return std::make_unique<X509Credentials>(cred, priority);
}

std::expected<void, TlsError> X509Credentials::apply(gnutls_session_t session) const {
  int rv = gnutls_priority_set(session, priority_);
  if (rv != 0) return std::unexpected(tls_error(rv));
  rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv != 0) return std::unexpected(tls_error(rv));
  return {};
}

}  // namespace detail

std::expected<std::shared_ptr<X509ClientTls>, TlsError> X509ClientTls::create(
    std::optional<std::filesystem::path> ca_file) {
  gnutls_certificate_credentials_t cred;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return std::unexpected(tls_error(rv));
  // Both calls return the number of certificates taken, or a negative error.
  rv = ca_file ? gnutls_certificate_set_x509_trust_file(cred, ca_file->c_str(), GNUTLS_X509_FMT_PEM)
               : gnutls_certificate_set_x509_system_trust(cred);
  // Zero needs its own branch: tls_error(0) would pair a success code with a success text.
  if (rv <= 0) {
    gnutls_certificate_free_credentials(cred);
    if (rv == 0) {
      return std::unexpected(TlsError{GNUTLS_E_NO_CERTIFICATE_FOUND,
                                      ca_file ? "no CA certificate in " + ca_file->string() : "no system roots"});
    }
    return std::unexpected(tls_error(rv));
  }
  // adopt owns `cred` from here even when it fails, so freeing it again below would be a double
  // free.
  auto held = detail::X509Credentials::adopt(cred);
  if (!held) return std::unexpected(held.error());
  return std::make_shared<X509ClientTls>(std::move(*held));
}

std::expected<void, TlsError> X509ClientTls::configure_session(gnutls_session_t session, SessionSetup& setup) const {
  // Refused before the session is touched, since the certificate check below needs a name to
  // compare with.
  if (setup.server_name.empty()) return std::unexpected(TlsError{GNUTLS_E_INVALID_REQUEST, "no server name"});
  if (auto applied = cred_->apply(session); !applied) return applied;
  // Server name indication carries DNS names only, so an IP literal skips it but is still verified
  // below.
  if (!is_ip_literal(setup.server_name)) {
    const int rv =
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, setup.server_name.data(), setup.server_name.size());
    if (rv != 0) return std::unexpected(tls_error(rv));
  }
  // GnuTLS keeps the name's pointer: the copy lives as long as the session.
  auto name = std::make_shared<std::string>(setup.server_name);
  gnutls_session_set_verify_cert(session, name->c_str(), 0);
  // Moving the shared_ptr does not relocate the string, so the pointer given to GnuTLS above stays
  // valid.
  setup.user_data = std::move(name);
  return {};
}

std::expected<std::shared_ptr<X509ServerTls>, TlsError> X509ServerTls::create(const std::filesystem::path& cert_file,
                                                                               const std::filesystem::path& key_file) {
  gnutls_certificate_credentials_t cred;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv != 0) return std::unexpected(tls_error(rv));
  rv = gnutls_certificate_set_x509_key_file2(cred, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM,
                                             nullptr, 0);
  // Only a negative result is a failure here, unlike the client's trust loading, where zero is
  // refused too.
  if (rv < 0) {
    gnutls_certificate_free_credentials(cred);
    return std::unexpected(tls_error(rv));
  }
  auto held = detail::X509Credentials::adopt(cred);
  if (!held) return std::unexpected(held.error());
  return std::make_shared<X509ServerTls>(std::move(*held));
}

std::expected<void, TlsError> X509ServerTls::configure_session(gnutls_session_t session, SessionSetup&) const {
  if (auto applied = cred_->apply(session); !applied) return applied;
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  return {};
}

}  // namespace quorvel::quic
