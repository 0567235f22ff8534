/*
 * Builds a relay connection from the bottom up: a TLS context, then a transport from either the
 * direct or the proxy dial, then the relay's own TLS session unless the scheme needs none. Each
 * step that fails ends the call with a ConnectError naming its kind. The context made at the start
 * is lent to the proxy dial and the relay handshake, and leaves with the result.
 */
#include "zevo-relay/src/client/tls/open_stream.hpp"

#include <fmt/format.h>

#include "rt/log.hpp"
#include "zevo-relay/src/client/tls/proxy.hpp"

namespace zevo::relay {
namespace asio = boost::asio;

namespace {
constexpr std::string_view target = "zevo_relay::client::tls";

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}
}  // namespace

asio::awaitable<std::expected<RelayStream, ConnectError>> open_relay_stream(const TlsClientConfig& tls,
                                                                            boost::urls::url_view url,
                                                                            const std::optional<boost::urls::url>& proxy_url,
                                                                            std::shared_ptr<HostResolver> resolver,
                                                                            bool prefer_ipv6) {
  auto context = make_tls_context(tls);
  if (!context) co_return std::unexpected(ConnectError::tls(std::move(context.error())));

  std::optional<ByteStream> transport;
  if (proxy_url) {
    auto tunnel = co_await dial_url_proxy(*proxy_url, url, **context, std::move(resolver), prefer_ipv6);
    if (!tunnel) co_return std::unexpected(ConnectError::dial(std::move(tunnel.error())));
    transport.emplace(std::move(*tunnel));
  } else {
    auto tcp = co_await dial_url_direct(url, std::move(resolver), prefer_ipv6);
    if (!tcp) co_return std::unexpected(ConnectError::dial(std::move(tcp.error())));
    transport.emplace(ByteStream::tcp(std::move(*tcp)));
  }

  boost::system::error_code ec;
  // Read before the transport is moved into the result or the TLS layer. The local address is part
  // of the result, so failing to get it ends the call; the peer address is only logged, so its
  // error becomes log text.
  const auto local = transport->lowest_tcp().local_endpoint(ec);
  if (ec) co_return std::unexpected(ConnectError::no_local_addr());
  boost::system::error_code peer_error;
  const auto peer = transport->lowest_tcp().remote_endpoint(peer_error);
  QV_DEBUG(target, "TCP stream connected", {"server_addr", peer_error ? fmt::format("Err({:?})", peer_error.message()) : endpoint_text(peer)},
           {"local_addr", endpoint_text(local)});

  const auto scheme = url.scheme();
  if (scheme == "ws" || scheme == "http") {
    QV_TRACE(target, "Starting handshake");
    // The context goes along even without TLS to the relay, since a proxy tunnel inside the
    // transport may hold a session made from it.
    co_return RelayStream{std::move(*transport), local, *context};
  }
  QV_TRACE(target, "Starting TLS handshake");
  const auto host = url_host_text(url);
  // Checked before tls_connect() so that a malformed name gets its own error instead of surfacing
  // as a handshake failure.
  if (!valid_tls_server_name(host)) co_return std::unexpected(ConnectError::invalid_tls_servername());
  auto secured = co_await tls_connect(std::move(*transport), **context, host);
  if (!secured) co_return std::unexpected(ConnectError::tls(Cause{secured.error().message(), {}, {}}));
  QV_TRACE(target, "tls_connector connect success");
  co_return RelayStream{std::move(*secured), local, *context};
}

}  // namespace zevo::relay
