#pragma once

// The byte stream to a relay in one attempt: directly or through the proxy, then TLS unless
// the URL is "ws"/"http". A fresh TLS context per call serves the proxy's and the relay's
// TLS sessions of that call and nothing else.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "zevo-relay/src/client/errors.hpp"
#include "zevo-relay/src/client/tls/dial.hpp"
#include "zevo-relay/src/client/tls/stream.hpp"
#include "zevo-relay/src/client/tls/tls_config.hpp"

namespace zevo::relay {

struct RelayStream {
  ByteStream stream;
  boost::asio::ip::tcp::endpoint local_addr;  // of the TCP connection at the bottom (to the proxy on that path)
  // Keeps the TLS context alive as long as the sessions made from it.
  std::shared_ptr<boost::asio::ssl::context> tls_context;
};

boost::asio::awaitable<std::expected<RelayStream, ConnectError>> open_relay_stream(
    const TlsClientConfig& tls, boost::urls::url_view url, const std::optional<boost::urls::url>& proxy_url,
    std::shared_ptr<HostResolver> resolver, bool prefer_ipv6);

}  // namespace zevo::relay
