// The state kept from one report run to the next. One per socket, behind an asynchronous mutex: a run holds it
// from start to end.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "rt/clock.hpp"
#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/dns/http_client.hpp"
#include "zevo-relay/src/relay_map.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/net_report/qad.hpp"
#include "zevo/src/net_report/report/report.hpp"

namespace zevo::net_report {

// The time limits of a run and its probes. Fixed in production; tests shorten them.
struct Timings {
  std::chrono::milliseconds run_deadline{10'000};
  std::chrono::milliseconds reportgen_deadline{5'000};
  std::chrono::milliseconds https_probe_deadline{3'000};
  std::chrono::milliseconds qad_probe_timeout{QAD_PROBE_TIMEOUT};
  std::chrono::milliseconds captive_portal_delay{200};
  std::chrono::milliseconds captive_portal_timeout{2'000};
  std::vector<std::chrono::milliseconds> https_probe_delays{std::chrono::milliseconds(200),
                                                            std::chrono::milliseconds(300),
                                                            std::chrono::milliseconds(400)};
};

// Seconds within which earlier runs' latencies count for the preferred relay, and after which a run is full.
inline constexpr std::chrono::seconds kFullReportInterval{300};
inline constexpr std::chrono::seconds kHistoryWindow{300};

struct NetReportState {
  std::optional<Report> last_report;
  quorvel::rt::Instant last_full;
  std::map<quorvel::rt::Instant, Report> history;
  bool next_full = true;
  std::shared_ptr<NetReportMetrics> metrics = std::make_shared<NetReportMetrics>();
  relay::RelayMap relay_map;
  std::set<ProbeProto> protocols;
  bool captive_portal_check = true;
  dns::WebTlsConfig tls_config;
  std::optional<std::string> proxy_url;
  std::shared_ptr<DnsResolver> dns_resolver;
  // The single QAD probe with its QUIC endpoint and client configuration; none: QAD finds nothing.
  std::shared_ptr<QadProber> quic_config;
  std::optional<QadConn> qad_v4;
  std::optional<QadConn> qad_v6;

  std::shared_ptr<const quorvel::rt::Clock> clock = std::make_shared<quorvel::rt::SystemClock>();
  Timings timings;
};

}  // namespace zevo::net_report
