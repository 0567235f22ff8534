/*
 * Prepares what a TLS client session needs before it starts: a context with its trust anchors, and
 * a check that a host can serve as a server name. The two are independent; the caller runs the
 * name check before the handshake that uses the context.
 */
#include "zevo-relay/src/client/tls/tls_config.hpp"

#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>

namespace zevo::relay {

std::expected<std::shared_ptr<boost::asio::ssl::context>, Cause> make_tls_context(const TlsClientConfig& config) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_cache_size(context->native_handle(), TLS_SESSION_CACHE_SIZE);
  // A configured file replaces the system's roots and is not added to them, so a certificate that
  // chains only to a system root is then rejected.
  if (config.ca_file) {
    context->load_verify_file(*config.ca_file, ec);
    if (ec) return std::unexpected(Cause{"cannot load the CA file " + *config.ca_file, {ec.message()}, {}});
  } else {
    context->set_default_verify_paths(ec);
    if (ec) return std::unexpected(Cause{"cannot load the system's root certificates", {ec.message()}, {}});
  }
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

bool valid_tls_server_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // Three characters are the least that leave something between the brackets, so "[]" fails
    // here.
    if (host.size() < 3 || host.back() != ']') return false;
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec;
  }
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return true;
  if (host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    // The end of the host counts as a dot, so the last label is checked too.
    if (i == host.size() || host[i] == '.') {
      // Rejects empty labels, as in "a..b", and must come first: with label at least 1, the index
      // i - 1 below can't fall before the start.
      if (label == 0 || label > 63) return false;
      // Looks at the label's last and first characters. For "a-.com", i is 2 and label is 2, so
      // host[1] is the hyphen that rejects it.
      if (host[i - 1] == '-' || host[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace zevo::relay
