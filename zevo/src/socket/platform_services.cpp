#include "zevo/src/socket/platform_services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zevo {

namespace asio = boost::asio;

namespace {
asio::awaitable<void> follow(quorvel::rt::Watcher<netmon::InterfaceState> from,
                             std::weak_ptr<quorvel::rt::Watchable<InterfaceState>> to,
                             quorvel::rt::CancellationToken stop) {
  for (;;) {
    auto next = co_await quorvel::rt::until_cancelled(stop, from.updated());
    if (!next || !*next) co_return;  // stopped, or the monitor ended
    auto target = to.lock();
    if (!target) co_return;
    target->set(without_own_adapter(**next));
  }
}
}  // namespace

asio::awaitable<std::expected<std::shared_ptr<NetmonNetworkMonitor>, std::string>> NetmonNetworkMonitor::create(
    asio::any_io_executor executor) {
  auto monitor = co_await netmon::Monitor::create(executor);
  if (!monitor) co_return std::unexpected(monitor.error().message);
  co_return std::make_shared<NetmonNetworkMonitor>(std::move(*monitor), executor);
}

NetmonNetworkMonitor::NetmonNetworkMonitor(std::shared_ptr<netmon::Monitor> monitor, asio::any_io_executor executor)
    : monitor_(std::move(monitor)),
      state_(std::make_shared<quorvel::rt::Watchable<InterfaceState>>(without_own_adapter(monitor_->current()))) {
  // Watching starts before the state is read again, so no change between the two is missed.
  auto from = monitor_->watch();
  state_->set(without_own_adapter(from.get()));
  asio::co_spawn(executor, follow(std::move(from), state_, stop_), asio::detached);
}

NetmonNetworkMonitor::~NetmonNetworkMonitor() {
  stop_.cancel();
  monitor_->stop();
}

asio::awaitable<void> NetmonNetworkMonitor::recheck() { co_await monitor_->request_recheck(); }

namespace {
// The clients' blocking library calls. A client's deletion at the gateway may still run after the client is gone,
// so the pool lives as long as the process.
asio::thread_pool& portmapper_blocking_pool() {
  static asio::thread_pool pool(1);
  return pool;
}
}  // namespace

PortmapperClient::PortmapperClient(asio::any_io_executor executor, portmapper::Config config)
    : client_(std::make_unique<portmapper::Client>(std::move(executor), portmapper_blocking_pool(), std::move(config))) {}

PortmapperClient::~PortmapperClient() = default;

asio::awaitable<void> PortmapperClient::stop() { co_await client_->stop(); }

}  // namespace zevo
