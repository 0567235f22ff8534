#pragma once

// The TLS client settings for relays and proxies, and the fresh TLS context each dial makes
// from them.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "zevo-relay/src/cause.hpp"

namespace zevo::relay {

struct TlsClientConfig {
  // PEM file of the trust anchors; none: the system's roots (OpenSSL's default paths, so
  // SSL_CERT_FILE and SSL_CERT_DIR are respected).
  std::optional<std::string> ca_file;
};

// Fixed by our design: room for the sessions of one dial (proxy and relay) and then some.
inline constexpr long TLS_SESSION_CACHE_SIZE = 256;

// A new context: TLS 1.2 or later, peer verification on, and its own empty client session
// cache, so no session carries over from one dial to the next.
std::expected<std::shared_ptr<boost::asio::ssl::context>, Cause> make_tls_context(const TlsClientConfig& config);

// True when `host` (as a URL writes it) is a DNS name or an IP address a certificate can name.
bool valid_tls_server_name(std::string_view host);

}  // namespace zevo::relay
