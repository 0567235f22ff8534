// Turning the endpoint's settings into a running socket, and taking it down again.
//
//   auto handle = spawn_socket(executor, options);        // binds, builds the QUIC endpoint over the socket
//   handle->endpoint()->connect(...);                      // the QUIC endpoint runs on the socket's Transport
//   co_await handle->close();                              // graceful: drain, stop the actor, stop the runtime
//   // dropping the last handle without close aborts at once, with an error line
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/config.hpp"
#include "quic/endpoint.hpp"
#include "quic/runtime.hpp"
#include "rt/channel.hpp"
#include "zevo/src/socket/bind_plan.hpp"
#include "zevo/src/socket/remote_map/address_lookup.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_actor.hpp"
#include "zevo/src/socket/transport.hpp"

namespace zevo {

// What the relay transport of the socket's relay entry is made from.
struct RelayTransportContext {
  std::shared_ptr<RelayMap> relay_map;
  std::shared_ptr<SocketMetrics> metrics;
  std::shared_ptr<std::atomic<bool>> ipv6_reported;
  quorvel::rt::CancellationToken shutdown;         // the relay actor stops when it is cancelled
  std::function<std::vector<IpAddr>()> local_ips;  // every address of every interface
};
using RelayTransportFactory = std::function<std::shared_ptr<RelayTransport>(const RelayTransportContext&)>;

struct SocketOptions {
  explicit SocketOptions(SecretKey key) : secret_key(std::move(key)) {}

  std::vector<TransportSetting> transports = default_transport_settings();
  SecretKey secret_key;
  std::optional<quorvel::quic::ServerConfig> server_config;  // present: the endpoint accepts connections
  std::shared_ptr<AddressLookupServices> address_lookup = std::make_shared<AddressLookupServices>();
  // What the remote actors ask for a remote's addresses; none: the socket's own services, which never resolve.
  std::shared_ptr<RemoteAddressLookup> remote_lookup;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  bool port_mapping_off = false;
  // Seams; left empty: system UDP sockets, a monitor that knows no interface, no port mapping.
  UdpBinder udp_binder;
  std::shared_ptr<NetworkMonitor> netmon;
  std::shared_ptr<PortMapper> port_mapper;  // the port-mapping client, when one exists
  std::shared_ptr<NetReportClient> net_report_client;  // none: runs that never find anything
  std::function<void()> reset_dns_resolver;            // called after a major link change
  RelayTransportFactory relay_transport_factory;       // none: relay channels that no relay actor serves
  std::shared_ptr<const PathSelector> path_selector;   // none: the program's biased selector
};

class SocketHandle {
 public:
  SocketHandle(std::shared_ptr<Socket> socket, std::shared_ptr<Transport> transport,
               std::shared_ptr<quorvel::quic::Endpoint> endpoint, std::shared_ptr<quorvel::quic::Runtime> runtime,
               quorvel::rt::Sender<ActorMessage> actor_sender, std::unique_ptr<ActorTask> actor_task);
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  // Without a finished close: logs the error line and aborts without waiting.
  ~SocketHandle();

  // Address lookup cleared, connections closed (code 0, empty reason) and drained, actor stopped (100 ms, then
  // aborted), runtime shut down, socket closed. A second call, or one while another close runs, returns at once.
  // Unbounded waits: the caller bounds the whole close.
  boost::asio::awaitable<void> close();

  const std::shared_ptr<Socket>& socket() const { return socket_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const std::shared_ptr<quorvel::quic::Endpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<quorvel::quic::Runtime>& runtime() const { return runtime_; }
  // The actor's inbox (capacity 256).
  const quorvel::rt::Sender<ActorMessage>& actor_sender() const { return actor_sender_; }
  // Puts another task in the actor's place and gives back the old one (tests of the close bounds).
  std::unique_ptr<ActorTask> exchange_actor_task(std::unique_ptr<ActorTask> task);

 private:
  std::unique_ptr<ActorTask> take_actor_task();
  void abort();

  std::shared_ptr<Socket> socket_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<quorvel::quic::Endpoint> endpoint_;
  std::shared_ptr<quorvel::quic::Runtime> runtime_;
  quorvel::rt::Sender<ActorMessage> actor_sender_;
  std::mutex actor_task_mutex_;  // guards actor_task_
  std::unique_ptr<ActorTask> actor_task_;
  std::atomic<bool> close_begun_{false};  // a close or an abort has taken over
};

// Binds the socket's transports and builds the QUIC endpoint on them. Must run with a live executor (it starts the
// endpoint's tasks and the socket actor on it). Any thread.
std::expected<std::shared_ptr<SocketHandle>, SocketBindError> spawn_socket(boost::asio::any_io_executor executor,
                                                                          SocketOptions options);

// Report runs say they ended on a channel of this capacity; one run at a time never fills it.
inline constexpr std::size_t REPORT_FINISHED_CAPACITY = 8;

// How long the actor may take to stop before it is aborted.
inline constexpr std::chrono::milliseconds ACTOR_STOP_BOUND{100};

}  // namespace zevo
