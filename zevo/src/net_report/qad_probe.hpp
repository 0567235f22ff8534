// One QUIC address-discovery probe over our QUIC transport: the relay's QUIC address, a plain QUIC connection to it
// in the observed-address client mode, the first address the relay saw us at, and the watcher that follows later
// changes on a kept connection. The scheduling around it (how many probes, which connection is kept) is in qad.hpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "rt/cancel.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/net_report/qad.hpp"

namespace zevo::net_report {

inline constexpr std::string_view QAD_ALPN = "/zevo-qad/0";

// The discovery connections' transport and client settings: the endpoint that carries the socket's traffic (so the
// observed address is the one peers can reach) and the client configuration.
struct QadQuicConfig {
  // Weak: the socket owns the report client that holds this, and the endpoint owns the socket.
  std::weak_ptr<quorvel::quic::Endpoint> endpoint;
  quorvel::quic::ClientConfig client_config;
};

// A client configuration for discovery connections: `tls` (a relay TLS configuration: web roots, server name
// checked), the single ALPN "/zevo-qad/0", the observed-address client mode, and `base` with an idle timeout of
// 35 s, an initial RTT of 111 ms and a keep-alive interval of 25 s.
quorvel::quic::ClientConfig qad_client_config(std::shared_ptr<const quorvel::quic::TlsConfig> tls,
                                              quorvel::quic::TransportConfig base = {});

// ::ffff:a.b.c.d:p becomes a.b.c.d:p; everything else stays.
SocketAddr canonical_addr(const SocketAddr& addr);

// A connection's stream of observed addresses.
class ObservedAddrStream {
 public:
  explicit ObservedAddrStream(quorvel::rt::Watcher<std::optional<quorvel::quic::SocketAddr>> watcher)
      : watcher_(std::move(watcher)) {}

  // The first call gives the address the connection holds already, else waits for one; later calls wait for the
  // next change. None once the connection is gone.
  boost::asio::awaitable<std::optional<SocketAddr>> next();

 private:
  quorvel::rt::Watcher<std::optional<quorvel::quic::SocketAddr>> watcher_;
  bool started_ = false;
};

inline boost::asio::awaitable<std::optional<SocketAddr>> next_observed_addr(ObservedAddrStream& stream) {
  return stream.next();
}

// Connects and awaits the handshake: Connect when the endpoint refuses the attempt, Connection when the handshake
// fails.
boost::asio::awaitable<std::expected<quorvel::quic::Connection, QadClientError>> create_conn(
    const QadQuicConfig& config, const SocketAddr& addr, std::string_view server_name);

// A QUIC connection as the phase sees it. Once the connection has closed, `release` lets go of its handle and
// keeps only the close reason: a kept connection must not keep alive the endpoint that owns this report client.
class QuicQadConnection final : public QadConnection {
 public:
  explicit QuicQadConnection(quorvel::quic::Connection conn) : conn_(std::move(conn)) {}
  std::optional<std::string> close_reason() const override;
  std::optional<Nanos> rtt() const override;
  void close(std::uint64_t code, std::string_view reason) override;
  // None once released.
  std::optional<quorvel::quic::Connection> connection() const;
  void release();

 private:
  mutable std::mutex mutex_;  // guards conn_, final_reason_
  std::optional<quorvel::quic::Connection> conn_;
  std::optional<std::string> final_reason_;
};

// Waits until `conn` has closed, then releases it.
boost::asio::awaitable<void> release_when_closed(std::shared_ptr<QuicQadConnection> conn);

// The watcher of a kept connection: sets `observed` to a fresh report on every later address, until `token` fires
// or the stream ends. Logs nothing.
boost::asio::awaitable<void> watch_qad_addr(quorvel::rt::CancellationToken token, RelayUrl url,
                                            std::shared_ptr<QadConnection> conn,
                                            std::shared_ptr<ObservedReport> observed, ObservedAddrStream stream);

class QuicQadProber final : public QadProber {
 public:
  explicit QuicQadProber(QadQuicConfig config) : config_(std::move(config)) {}

  boost::asio::awaitable<QadProbeResult> run_probe(QadFamily family, std::shared_ptr<const relay::RelayConfig> relay,
                                                   std::shared_ptr<DnsResolver> resolver,
                                                   quorvel::rt::CancellationToken watcher_token) override;

 private:
  QadQuicConfig config_;
};

}  // namespace zevo::net_report
