// The services the socket calls below and beside it: relay map, network reports, address lookup, port mapping and
// the network-interface monitor. Each is an interface; the stand-ins here serve where no implementation is given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "rt/cancel.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/netmon/interface_state.hpp"
#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/metrics.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

// What the network-interface monitor reports of the machine.
using InterfaceState = netmon::InterfaceState;
using InterfaceAddr = netmon::InterfaceAddr;
using Interface = netmon::Interface;
using Ipv6Flags = netmon::Ipv6Flags;

// The name of the program's own virtual adapter. Its addresses are a tunnel inside the tunnel: never a direct
// address, never a hole-punch candidate, and its coming and going is no change of the machine's network.
inline constexpr const char* OWN_ADAPTER_NAME = "Quorvel";

// The state without our own adapter, its availability flags worked out again.
InterfaceState without_own_adapter(InterfaceState st);

// The relays an endpoint may use, keyed by URL. Shared; thread-safe.
class RelayMap {
 public:
  RelayMap() = default;
  explicit RelayMap(std::set<RelayUrl> urls) : urls_(std::move(urls)) {}
  bool empty() const {
    std::lock_guard lock(mutex_);
    return urls_.empty();
  }
  std::set<RelayUrl> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;  // guards urls_
  std::set<RelayUrl> urls_;
};

enum class ReportReason { Periodic, PortmapUpdated, LinkChangeMajor, LinkChangeMinor, RelayMapChange };
const char* report_reason_name(ReportReason r);

// The fields of a network report the socket reads.
struct Report {
  bool udp_v6 = false;
  std::optional<RelayUrl> preferred_relay;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  friend bool operator==(const Report&, const Report&) = default;
};

// The socket's latest report run: (report or none, reason), watchable. Setting an equal value changes nothing.
class NetReportValue {
 public:
  struct Value {
    std::optional<Report> report;
    ReportReason reason = ReportReason::Periodic;
    friend bool operator==(const Value&, const Value&) = default;
  };
  Value get() const { return value_.get(); }
  // True when the value changed.
  bool set(Value v) { return value_.set(std::move(v)); }
  // A watcher whose first change is the first value set after this call.
  quorvel::rt::Watcher<Value> watch() const { return value_.watch(); }

 private:
  quorvel::rt::Watchable<Value> value_;
};

// The network-report client: one report run at a time, for a reason.
class NetReportClient {
 public:
  virtual ~NetReportClient() = default;
  // One run; its report, or none when it found nothing. Ends early (with none) when `token` is cancelled.
  virtual boost::asio::awaitable<std::optional<Report>> get_report(ReportReason reason, bool have_v4, bool have_v6,
                                                                   quorvel::rt::CancellationToken token) = 0;
};

// Ends every run at once without a report.
class InactiveNetReportClient final : public NetReportClient {
 public:
  boost::asio::awaitable<std::optional<Report>> get_report(ReportReason, bool, bool,
                                                           quorvel::rt::CancellationToken) override {
    co_return std::nullopt;
  }
};

// The single permit of report runs: taken without waiting, given back when the run ends. Thread-safe.
class ReportPermit {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(ReportPermit* owner) : owner_(owner) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Held& operator=(Held&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Held() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (auto* o = std::exchange(owner_, nullptr)) o->taken_.store(false, std::memory_order_release);
    }

   private:
    ReportPermit* owner_ = nullptr;
  };

  // Empty when the permit is taken or the permits are closed.
  Held try_acquire() {
    if (closed_.load(std::memory_order_acquire)) return Held{};
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return Held{};
    return Held(this);
  }
  void close() { closed_.store(true, std::memory_order_release); }
  bool is_taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> closed_{false};
};

// The report counters the socket keeps.
struct ReportCounters {
  Counter portmap_attempts;                  // one per report request
  Counter portmap_external_address_updated;  // the port mapper reported an external address
};

// The endpoint's address-lookup services. The socket only clears them on close and publishes through them.
class AddressLookupService {
 public:
  virtual ~AddressLookupService() = default;
  virtual void publish(const std::optional<RelayUrl>& home_relay, const std::vector<SocketAddr>& direct) = 0;
};

class AddressLookupServices {
 public:
  void add(std::shared_ptr<AddressLookupService> s);
  // Removes and drops every service.
  void clear_services();
  std::size_t size() const;
  // Hands the data to every service, unless there is nothing to publish.
  void publish(const std::optional<RelayUrl>& home_relay, const std::vector<SocketAddr>& direct);

 private:
  mutable std::mutex mutex_;  // guards services_
  std::vector<std::shared_ptr<AddressLookupService>> services_;
};

// The port-mapping client. Requests are queued without waiting; the client logs what it cannot queue. Any thread.
class PortMapper {
 public:
  using ExternalAddr = std::optional<boost::asio::ip::udp::endpoint>;  // an IPv4 socket address, or none

  virtual ~PortMapper() = default;
  // The external address of the mapping as a watchable value (none while there is no mapping). The watcher
  // disconnects when the client ends.
  virtual quorvel::rt::Watcher<ExternalAddr> watch_external() const = 0;
  std::optional<SocketAddr> external_addr() const {
    auto e = watch_external().get();
    return e ? std::optional<SocketAddr>(SocketAddr::from_endpoint(*e)) : std::nullopt;
  }
  // The local port to map (the first IPv4 socket's port).
  virtual void set_local_port(std::uint16_t port) = 0;
  virtual void procure_mapping() = 0;
  virtual void deactivate() = 0;
  // Deletes the mapping at the gateway and ends the client (bounded time).
  virtual boost::asio::awaitable<void> stop() { co_return; }
};

// The network-interface monitor. Any thread.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // The interface state as a watchable value; disconnects when the monitor ends.
  virtual quorvel::rt::Watcher<InterfaceState> watch() const = 0;
  InterfaceState current() const { return watch().get(); }
  // The monitor's verdict on a new state against an old one.
  virtual bool is_major_change(const InterfaceState& old_state, const InterfaceState& new_state) const {
    return netmon::is_major_change(old_state, new_state);
  }
  // Asks for a re-check now; waits for room in the monitor's requests, returns quietly when it has ended.
  virtual boost::asio::awaitable<void> recheck() = 0;
};

// A state given at creation that never changes: for sockets built without the platform's monitor.
class StaticNetworkMonitor final : public NetworkMonitor {
 public:
  explicit StaticNetworkMonitor(InterfaceState state) : state_(std::move(state)) {}
  quorvel::rt::Watcher<InterfaceState> watch() const override { return state_.watch(); }
  boost::asio::awaitable<void> recheck() override { co_return; }

 private:
  quorvel::rt::Watchable<InterfaceState> state_;
};

}  // namespace zevo
