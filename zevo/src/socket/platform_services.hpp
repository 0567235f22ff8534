// The platform's network-interface monitor (rtnetlink) and port-mapping client (PCP, NAT-PMP, UPnP IGD) behind
// the socket's seams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "rt/cancel.hpp"
#include "zevo/src/netmon/monitor.hpp"
#include "zevo/src/portmapper/client.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo {

// The rtnetlink monitor, with our own adapter left out of every state it reports.
class NetmonNetworkMonitor final : public NetworkMonitor {
 public:
  // Opens the monitor in the calling thread's network namespace and follows it on `executor`; the monitor's
  // error text on failure.
  static boost::asio::awaitable<std::expected<std::shared_ptr<NetmonNetworkMonitor>, std::string>> create(
      boost::asio::any_io_executor executor);
  ~NetmonNetworkMonitor() override;

  quorvel::rt::Watcher<InterfaceState> watch() const override { return state_->watch(); }
  boost::asio::awaitable<void> recheck() override;

  NetmonNetworkMonitor(std::shared_ptr<netmon::Monitor> monitor, boost::asio::any_io_executor executor);

 private:
  std::shared_ptr<netmon::Monitor> monitor_;
  std::shared_ptr<quorvel::rt::Watchable<InterfaceState>> state_;
  quorvel::rt::CancellationToken stop_;
};

class PortmapperClient final : public PortMapper {
 public:
  explicit PortmapperClient(boost::asio::any_io_executor executor, portmapper::Config config = {});
  ~PortmapperClient() override;

  quorvel::rt::Watcher<ExternalAddr> watch_external() const override { return client_->watch_external(); }
  void set_local_port(std::uint16_t port) override { client_->set_local_port(port); }
  void procure_mapping() override { client_->procure_mapping(); }
  void deactivate() override { client_->deactivate(); }
  boost::asio::awaitable<void> stop() override;

 private:
  std::unique_ptr<portmapper::Client> client_;
};

}  // namespace zevo
