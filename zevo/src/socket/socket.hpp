// The shared state of one socket, held by the handle the endpoint keeps, the Transport the QUIC transport owns,
// every Sender and the socket actor.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"
#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/local_addrs.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/services.hpp"
#include "zevo/src/socket/shutdown.hpp"

namespace zevo {

// The process-wide random source, shared.
std::shared_ptr<quorvel::rt::Random> shared_system_random();

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(EndpointId me, boost::asio::any_io_executor executor, std::shared_ptr<SocketMetrics> metrics)
      : me(me), executor(std::move(executor)), metrics(std::move(metrics)) {}

  const EndpointId me;                          // our own endpoint id
  const boost::asio::any_io_executor executor;  // where the socket's tasks run
  RemoteMap remote_actors;
  ShutdownState shutdown;
  DiscoveredDirectAddrs direct_addrs;
  NetReportValue net_report;
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  MappedAddrs mapped_addrs;
  // The local addresses of all transports, in their order: IPv4 sockets, IPv6 sockets, relays, custom.
  std::shared_ptr<LocalAddrsWatch> local_addrs;
  std::vector<SocketAddr> ip_bind_addrs;  // configured bind addresses of the bound IP transports
  std::shared_ptr<RelayMap> relay_map = std::make_shared<RelayMap>();
  std::shared_ptr<AddressLookupServices> address_lookup = std::make_shared<AddressLookupServices>();
  std::shared_ptr<PortMapper> port_mapper;  // absent when port mapping is switched off
  std::shared_ptr<NetworkMonitor> netmon;
  std::shared_ptr<NetReportClient> net_report_client = std::make_shared<InactiveNetReportClient>();
  std::shared_ptr<ReportCounters> net_report_metrics = std::make_shared<ReportCounters>();
  ReportPermit report_permit;  // one report run at a time
  // Where a report run says it ended (capacity 8); the socket actor holds the receiving end.
  std::optional<quorvel::rt::Sender<std::monostate>> report_finished;
  // Called after a major link change: the endpoint swaps in a fresh DNS resolver of the same configuration.
  std::function<void()> reset_dns_resolver;
  std::shared_ptr<quorvel::rt::Clock> clock = std::make_shared<quorvel::rt::SystemClock>();
  std::shared_ptr<quorvel::rt::Random> random = shared_system_random();
  mutable std::shared_mutex configured_addrs_mutex;  // guards configured_addrs
  std::set<SocketAddr> configured_addrs;
  const std::shared_ptr<SocketMetrics> metrics;

  // The URL of the first relay entry among the local addresses, or none.
  std::optional<RelayUrl> current_home_relay() const;
};

}  // namespace zevo
