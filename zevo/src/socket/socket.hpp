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
#include <vector>

#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/mapped_addrs.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/services.hpp"
#include "zevo/src/socket/shutdown.hpp"

namespace zevo {

class Socket {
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
  std::function<std::vector<TransportsAddr>()> local_addrs;
  std::vector<SocketAddr> ip_bind_addrs;  // configured bind addresses of the bound IP transports
  std::shared_ptr<RelayMap> relay_map = std::make_shared<RelayMap>();
  std::shared_ptr<AddressLookupServices> address_lookup = std::make_shared<AddressLookupServices>();
  std::shared_ptr<PortMapper> port_mapper;  // absent when port mapping is switched off
  std::shared_ptr<NetworkMonitor> netmon;
  std::shared_ptr<NetReportClient> net_report_client = std::make_shared<InactiveNetReportClient>();
  mutable std::shared_mutex configured_addrs_mutex;  // guards configured_addrs
  std::set<SocketAddr> configured_addrs;
  const std::shared_ptr<SocketMetrics> metrics;

  // The URL of the first relay entry among the local addresses, or none.
  std::optional<RelayUrl> current_home_relay() const;
};

}  // namespace zevo
