// In-memory stand-ins for the services beside the socket: port mapper, interface monitor, address lookup,
// report client. Each records what it was asked and lets the test set what it reports.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "zevo/src/socket/services.hpp"

namespace zevo::testing {

class FakePortMapper final : public PortMapper {
 public:
  quorvel::rt::Watcher<ExternalAddr> watch_external() const override { return external->watch(); }
  void set_local_port(std::uint16_t p) override {
    std::lock_guard lock(mutex);
    ports.push_back(p);
  }
  void procure_mapping() override { ++procured; }
  void deactivate() override { ++deactivated; }
  void set_external(std::optional<SocketAddr> a) {
    external->set(a ? ExternalAddr(a->to_endpoint()) : std::nullopt);
  }
  // The client ended: its watchers disconnect.
  void end() { external.reset(); }

  std::optional<quorvel::rt::Watchable<ExternalAddr>> external{std::in_place};
  std::mutex mutex;  // guards ports
  std::vector<std::uint16_t> ports;
  std::atomic<int> procured{0}, deactivated{0};
};

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(InterfaceState initial = {}) : state(std::move(initial)) {}
  quorvel::rt::Watcher<InterfaceState> watch() const override { return state.watch(); }
  boost::asio::awaitable<void> recheck() override {
    ++rechecks;
    co_return;
  }
  void set(InterfaceState s) { state.set(std::move(s)); }

  quorvel::rt::Watchable<InterfaceState> state;
  std::atomic<int> rechecks{0};
};

class RecordingLookup final : public AddressLookupService {
 public:
  struct Published {
    std::optional<RelayUrl> home_relay;
    std::vector<SocketAddr> direct;
  };
  void publish(const std::optional<RelayUrl>& home, const std::vector<SocketAddr>& direct) override {
    std::lock_guard lock(mutex);
    got.push_back({home, direct});
  }
  std::size_t count() const {
    std::lock_guard lock(mutex);
    return got.size();
  }
  std::optional<Published> last() const {
    std::lock_guard lock(mutex);
    if (got.empty()) return std::nullopt;
    return got.back();
  }
  mutable std::mutex mutex;  // guards got
  std::vector<Published> got;
};

// Report runs that wait until the test ends them, one at a time, with the report the test gives.
class ScriptedReportClient final : public NetReportClient {
 public:
  boost::asio::awaitable<std::optional<Report>> get_report(ReportReason reason, bool, bool,
                                                           quorvel::rt::CancellationToken) override {
    {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
    }
    co_return answer;
  }
  std::vector<ReportReason> started() const {
    std::lock_guard lock(mutex);
    return reasons;
  }
  std::optional<Report> answer;
  mutable std::mutex mutex;  // guards reasons
  std::vector<ReportReason> reasons;
};

}  // namespace zevo::testing
