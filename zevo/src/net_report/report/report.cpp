/*
 * Folds single probe results into one network report and judges when a run has enough of them.
 * update_report records the latency first and then, for address-discovery results, passes the
 * address to a step shared by both families. have_enough_reports counts entries of the latency
 * tables, so a relay that answers twice in one family counts once. Repeated results can shorten a
 * latency or settle whether the mapping varies, but the first global address stays.
 */
#include "zevo/src/net_report/report/report.hpp"

#include "rt/log.hpp"
#include "zevo/src/net_report/durations.hpp"

namespace zevo::net_report {
namespace {

constexpr const char* kTarget = "zevo::net_report::report";

std::string opt_bool(const std::optional<bool>& b) { return b ? (*b ? "Some(true)" : "Some(false)") : "None"; }
std::string opt_addr(const std::optional<SocketAddr>& a) { return a ? "Some(" + a->to_string() + ")" : "None"; }

std::string map_debug(const std::map<RelayUrl, Nanos>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [u, d] : m) {
    out += (first ? "" : ", ") + u.debug() + ": " + short_duration(d);
    first = false;
  }
  return out + "}";
}

// The shared step of both QAD families: set the flag, fill or compare the global address.
void store_qad(bool& udp, std::optional<SocketAddr>& global, std::optional<bool>& varies, const SocketAddr& addr,
               const char* varies_warning, const char* global_field, const char* varies_field) {
  udp = true;
  // Later addresses are compared with the first. The sequence A, A, B, A leaves global at A and
  // takes varies from none through false to true, where it stays, since false is written only into
  // an empty value.
  if (!global) {
    global = addr;
  } else if (*global == addr) {
    if (!varies) varies = false;
  } else {
    varies = true;
    QV_WARN(kTarget, varies_warning);
  }
  QV_TRACE(kTarget, "stored report", {global_field, opt_addr(global)}, {varies_field, opt_bool(varies)},
           {"ipp", addr.to_string()});
}

}  // namespace

void RelayLatencies::update_relay(const RelayUrl& url, Nanos latency, ProbeProto kind) {
  auto& m = kind == ProbeProto::Https ? https : kind == ProbeProto::QadIpv4 ? ipv4 : ipv6;
  // Stores a first value or lowers an existing one: 40 ms, then 25 ms, then 30 ms leaves 25 ms.
  auto [it, inserted] = m.try_emplace(url, latency);
  if (!inserted && latency < it->second) it->second = latency;
}

void RelayLatencies::merge(const RelayLatencies& other) {
  other.for_each([this](ProbeProto kind, const RelayUrl& u, Nanos d) { update_relay(u, d, kind); });
}

std::string RelayLatencies::debug() const {
  return "RelayLatencies { ipv4: " + map_debug(ipv4) + ", ipv6: " + map_debug(ipv6) + ", https: " + map_debug(https) +
         " }";
}

std::string Report::debug() const {
  return std::string("Report { udp_v4: ") + (udp_v4 ? "true" : "false") + ", udp_v6: " + (udp_v6 ? "true" : "false") +
         ", mapping_varies_by_dest_ipv4: " + opt_bool(mapping_varies_by_dest_ipv4) +
         ", mapping_varies_by_dest_ipv6: " + opt_bool(mapping_varies_by_dest_ipv6) +
         ", preferred_relay: " + (preferred_relay ? "Some(" + preferred_relay->debug() + ")" : "None") +
         ", relay_latency: " + relay_latency.debug() + ", global_v4: " + opt_addr(global_v4) +
         ", global_v6: " + opt_addr(global_v6) + ", captive_portal: " + opt_bool(captive_portal) + " }";
}

void update_report(Report& report, const ProbeReport& probe) {
  // Comes before the family check, so a result with an address of the wrong family still counts
  // for latency and for have_enough_reports, while the UDP flag and the global address stay
  // untouched.
  report.relay_latency.update_relay(probe.relay(), probe.latency(), probe.proto);
  // An HTTPS result has no address to store, and std::get below would throw on it.
  if (probe.proto == ProbeProto::Https) return;
  const auto& addr = std::get<QadProbeReport>(probe.data).addr;
  if (probe.proto == ProbeProto::QadIpv4) {
    if (!addr.is_v4()) {
      QV_WARN(kTarget, "received IPv6 address from IPv4 QAD: " + addr.to_string());
      return;
    }
    store_qad(report.udp_v4, report.global_v4, report.mapping_varies_by_dest_ipv4, addr,
              "IPv4 address detected by QAD varies by destination", "self.global_v4",
              "self.mapping_varies_by_dest_ipv4");
  } else {
    if (!addr.is_v6()) {
      QV_WARN(kTarget, "received IPv4 address from IPv6 QAD: " + addr.to_string());
      return;
    }
    store_qad(report.udp_v6, report.global_v6, report.mapping_varies_by_dest_ipv6, addr,
              "IPv6 address detected by QAD varies by destination", "self.global_v6",
              "self.mapping_varies_by_dest_ipv6");
  }
}

bool have_enough_reports(bool have_v4, bool have_v6, bool full, std::size_t relay_count, const Report& report) {
  const auto i = report.relay_latency.ipv4.size();
  const auto j = report.relay_latency.ipv6.size();
  const auto k = report.relay_latency.https.size();
  bool enough = false;
  if (!have_v4 && have_v6) {
    enough = full ? j >= 2 : j >= 1;
  } else if (have_v4 && !have_v6) {
    enough = full ? i >= 2 : i >= 1;
  } else if (have_v4 && have_v6) {
    // A full run on both families wants three results with neither family missing: two IPv4 and
    // one IPv6 are enough, two IPv4 alone are not.
    enough = full ? ((i >= 2 && j >= 1) || (i >= 1 && j >= 2)) : (i >= 1 && j >= 1);
  }
  // HTTPS answers from as many relays as the map held end the wait whatever the families say. With
  // neither family present this is the sole way to stop early, and a relay_count of 0 satisfies it
  // at once.
  return enough || k >= relay_count;
}

std::string NetReportMetrics::debug() const {
  return "Metrics { reports: " + std::to_string(reports.load()) + ", reports_full: " +
         std::to_string(reports_full.load()) + ", portmap_attempts: " + std::to_string(portmap_attempts.load()) +
         ", portmap_external_address_updated: " + std::to_string(portmap_external_address_updated.load()) + " }";
}

}  // namespace zevo::net_report
