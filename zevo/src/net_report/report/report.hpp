// The network report: what one report run learned of the endpoint's network, its latency table, the merge of one
// probe result into it, the early-stop rule, and the report counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zevo-base/src/relay_url.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo::net_report {

// Per probe kind, the shortest latency seen per relay, each map in URL-text order.
struct RelayLatencies {
  std::map<RelayUrl, Nanos> ipv4;
  std::map<RelayUrl, Nanos> ipv6;
  std::map<RelayUrl, Nanos> https;

  // Keeps the shorter of the stored and the new duration.
  void update_relay(const RelayUrl& url, Nanos latency, ProbeProto kind);
  void merge(const RelayLatencies& other);
  // Every entry: https, then ipv4, then ipv6, each in URL order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [u, d] : https) f(ProbeProto::Https, u, d);
    for (const auto& [u, d] : ipv4) f(ProbeProto::QadIpv4, u, d);
    for (const auto& [u, d] : ipv6) f(ProbeProto::QadIpv6, u, d);
  }
  bool empty() const { return ipv4.empty() && ipv6.empty() && https.empty(); }
  std::string debug() const;
  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
};

struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  std::optional<bool> captive_portal;

  std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

// Merges one probe result into the report.
void update_report(Report& report, const ProbeReport& probe);

// Whether a run has enough results to stop early; `relay_count` is the relay map's size at the run's start.
bool have_enough_reports(bool have_v4, bool have_v6, bool full, std::size_t relay_count, const Report& report);

struct NetReportMetrics {
  std::atomic<std::uint64_t> reports{0};
  std::atomic<std::uint64_t> reports_full{0};
  std::atomic<std::uint64_t> portmap_attempts{0};
  std::atomic<std::uint64_t> portmap_external_address_updated{0};
  std::string debug() const;
};

}  // namespace zevo::net_report
