/*
 * Opens an address-discovery connection to a relay, takes the first address the relay reports
 * back, and returns it together with the connection. run_probe resolves the relay, connects
 * through create_conn, reads the stream once, then hands the same stream to a background task that
 * writes later addresses into a shared report. That task also waits for the connection to close
 * and then releases its handle. The handle is guarded by a mutex, since the holder of the
 * connection and the task both reach it.
 */
#include "zevo/src/net_report/qad_probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/task_set.hpp"

namespace zevo::net_report {

namespace quic = quorvel::quic;
using namespace std::chrono_literals;

quic::ClientConfig qad_client_config(std::shared_ptr<const quic::TlsConfig> tls, quic::TransportConfig base) {
  quic::ClientConfig config;
  config.tls = std::move(tls);
  config.alpn = {std::string(QAD_ALPN)};
  config.path_layer = quic::PathLayerMode::ObservedAddressClient;
  config.transport = base;
  // These three settings override whatever base carries. The keep-alive at 25 s comes 10 s before
  // the idle limit of 35 s, so a quiet kept connection stays open.
  config.transport.max_idle_timeout = 35s;
  config.transport.initial_rtt = 111ms;
  config.transport.keep_alive_interval = 25s;
  return config;
}

SocketAddr canonical_addr(const SocketAddr& addr) { return to_canonical(addr); }

namespace {
// Runs both to their ends; aborting the whole aborts both.
boost::asio::awaitable<void> both(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (std::move(a) && std::move(b));
}
}  // namespace

boost::asio::awaitable<std::optional<SocketAddr>> ObservedAddrStream::next() {
  if (!started_) {
    started_ = true;
    // Marks the held address as seen, so updated() below wakes on later changes and does not
    // repeat it. started_ moves along with the stream, so after run_probe's first call the watcher
    // task gets changes alone.
    if (auto current = watcher_.get_and_mark_seen()) co_return SocketAddr::from_endpoint(*current);
  }
  for (;;) {
    auto changed = co_await watcher_.updated();
    if (!changed) co_return std::nullopt;
    // A change to an empty value carries no address, so the wait goes on.
    if (*changed) co_return SocketAddr::from_endpoint(**changed);
  }
}

boost::asio::awaitable<std::expected<quic::Connection, QadClientError>> create_conn(const QadQuicConfig& config,
                                                                                    const SocketAddr& addr,
                                                                                    std::string_view server_name) {
  // The strong reference lasts until this coroutine ends and so keeps the endpoint alive through
  // the handshake.
  auto endpoint = config.endpoint.lock();
  if (!endpoint) {
    QadClientError error{QadClientError::Kind::Connect, {"endpoint closed"}};
    co_return std::unexpected(std::move(error));
  }
  // An IPv4 relay from an IPv6 socket: the endpoint dials it in its IPv4-mapped form itself.
  auto connecting = endpoint->connect(addr.to_endpoint(), config.client_config, server_name);
  if (!connecting) {
    QadClientError error{QadClientError::Kind::Connect, {connecting.error().message()}};
    co_return std::unexpected(std::move(error));
  }
  auto conn = co_await connecting->wait();
  if (!conn) {
    QadClientError error{QadClientError::Kind::Connection, {conn.error().message()}};
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*conn);
}

std::optional<std::string> QuicQadConnection::close_reason() const {
  std::lock_guard lock(mutex_);
  // After release the answer comes from the saved text, so drop_if_closed can still learn that the
  // connection is gone.
  if (!conn_) return final_reason_;
  auto reason = conn_->close_reason();
  if (!reason) return std::nullopt;
  return reason->message();
}

std::optional<Nanos> QuicQadConnection::rtt() const {
  std::lock_guard lock(mutex_);
  return conn_ ? conn_->first_path_rtt() : std::nullopt;
}

void QuicQadConnection::close(std::uint64_t code, std::string_view reason) {
  const std::vector<std::uint8_t> bytes(reason.begin(), reason.end());
  std::lock_guard lock(mutex_);
  if (conn_) conn_->close(code, bytes);
}

std::optional<quic::Connection> QuicQadConnection::connection() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

void QuicQadConnection::release() {
  // Declared before the lock so that it is destroyed after it: this may be the last handle, and
  // its destructor then runs without mutex_ held.
  std::optional<quic::Connection> gone;
  std::lock_guard lock(mutex_);
  if (!conn_) return;
  if (auto reason = conn_->close_reason()) final_reason_ = reason->message();
  gone = std::exchange(conn_, std::nullopt);
}

boost::asio::awaitable<void> release_when_closed(std::shared_ptr<QuicQadConnection> conn) {
  // Waits on a copy of the handle, so mutex_ is not held meanwhile. The copy dies with the if
  // statement, before release drops the stored one.
  if (auto handle = conn->connection()) co_await handle->closed();
  conn->release();
}

boost::asio::awaitable<void> watch_qad_addr(quorvel::rt::CancellationToken token, RelayUrl url,
                                            std::shared_ptr<QadConnection> conn,
                                            std::shared_ptr<ObservedReport> observed, ObservedAddrStream stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (!token.is_cancelled()) {
    // Whichever side finishes first cancels the other. Index 0 is the token, index 1 an address or
    // the end of the stream.
    auto woke = co_await (token.cancelled() || stream.next());
    if (woke.index() == 0) break;
    const auto& addr = std::get<1>(woke);
    if (!addr) break;
    QadProbeReport report{url, conn->rtt().value_or(Nanos{0}), canonical_addr(*addr)};
    observed->set(std::move(report));
  }
}

boost::asio::awaitable<QadProbeResult> QuicQadProber::run_probe(QadFamily family,
                                                                std::shared_ptr<const relay::RelayConfig> relay,
                                                                std::shared_ptr<DnsResolver> resolver,
                                                                quorvel::rt::CancellationToken watcher_token) {
  auto addr = co_await get_relay_addr(family, *relay, std::move(resolver));
  if (!addr) co_return std::unexpected(QadProbeError::get_relay_addr(addr.error()));
  auto server_name = relay_server_name(relay->url);
  if (!server_name) {
    QadProbeError error{QadProbeError::Kind::MissingHost, {}};
    co_return std::unexpected(std::move(error));
  }
  auto conn = co_await create_conn(config_, *addr, *server_name);
  if (!conn) co_return std::unexpected(QadProbeError::quic(conn.error()));

  ObservedAddrStream stream(conn->observed_address());
  auto first = co_await stream.next();
  if (!first) {
    QadProbeError error{QadProbeError::Kind::ReceiverDropped, {}};
    co_return std::unexpected(std::move(error));
  }
  auto shared = std::make_shared<QuicQadConnection>(std::move(*conn));
  QadProbeReport report{relay->url, shared->rtt().value_or(Nanos{0}), canonical_addr(*first)};

  auto observed = std::make_shared<ObservedReport>(std::nullopt);
  // Locked anew, as create_conn gave up its reference and the endpoint may have gone during the
  // wait for the first address.
  auto endpoint = config_.endpoint.lock();
  if (!endpoint) {
    QadProbeError error{QadProbeError::quic(QadClientError{QadClientError::Kind::Connect, {"endpoint closed"}})};
    co_return std::unexpected(std::move(error));
  }
  // Runs on the endpoint's executor, outside the phase's task set, so the end of the probe task
  // does not end it. Its halves finish separately: a fired token stops the address updates, while
  // the other half still waits for the close to release the handle.
  auto watcher = quorvel::rt::spawn(endpoint->runtime()->executor(),
                                    both(watch_qad_addr(std::move(watcher_token), relay->url, shared, observed,
                                                        std::move(stream)),
                                         release_when_closed(shared)));
  QadProbeSuccess success{std::move(report), QadConn(relay->url, shared, observed, std::move(watcher))};
  co_return std::move(success);
}

}  // namespace zevo::net_report
