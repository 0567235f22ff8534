// The services the socket calls below and beside it: relay map, network reports, address lookup, port mapping and
// the network-interface monitor. Each is an interface; until its own implementation lands the socket runs with the
// inactive stand-ins here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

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

// The socket's latest report run: (report or none, reason). Setting an equal value changes nothing.
class NetReportValue {
 public:
  struct Value {
    std::optional<Report> report;
    ReportReason reason = ReportReason::Periodic;
    friend bool operator==(const Value&, const Value&) = default;
  };
  Value get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // True when the value changed.
  bool set(Value v) {
    std::lock_guard lock(mutex_);
    if (v == value_) return false;
    value_ = std::move(v);
    return true;
  }

 private:
  mutable std::mutex mutex_;  // guards value_
  Value value_;
};

// The network-report client: one report run at a time, for a reason.
class NetReportClient {
 public:
  virtual ~NetReportClient() = default;
  // Starts a run; `done` is called once when it ends, with its report or none. Never blocks.
  virtual void run_report(ReportReason reason, bool have_v4, bool have_v6,
                          std::function<void(std::optional<Report>)> done) = 0;
};

// Ends every run at once without a report.
class InactiveNetReportClient final : public NetReportClient {
 public:
  void run_report(ReportReason, bool, bool, std::function<void(std::optional<Report>)> done) override {
    if (done) done(std::nullopt);
  }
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

// The port-mapping client.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  virtual std::optional<SocketAddr> external_addr() const = 0;  // an IPv4 socket address
  virtual void set_local_port(std::uint16_t port) = 0;
  virtual void procure_mapping() = 0;
  virtual void deactivate() = 0;
};

// What the network-interface monitor reports of the machine.
struct InterfaceState {
  std::vector<IpAddr> regular_addrs;   // non-loopback addresses of all interfaces
  std::vector<IpAddr> loopback_addrs;
  bool have_v4 = false;
  bool have_v6 = false;
  std::optional<std::string> default_route_interface;
  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  virtual InterfaceState current() const = 0;
};

// Reads the interfaces once at creation; reports no changes.
class StaticNetworkMonitor final : public NetworkMonitor {
 public:
  StaticNetworkMonitor();
  explicit StaticNetworkMonitor(InterfaceState state) : state_(std::move(state)) {}
  InterfaceState current() const override { return state_; }

 private:
  InterfaceState state_;
};

// Reads the machine's interface addresses now.
InterfaceState read_interface_state();

}  // namespace zevo
