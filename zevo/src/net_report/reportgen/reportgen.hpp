// The report generator of one run: the HTTPS latency probes of its plan and, in runs without a previous report,
// the captive-portal check; each outcome goes to the run the moment it is there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rt/cancel.hpp"
#include "rt/channel.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/net_report/report/report.hpp"
#include "zevo/src/net_report/state.hpp"

namespace zevo::net_report {

struct ProbeSet {
  ProbeProto proto;
  std::vector<Probe> probes;
};
// Ordered and without duplicates (by protocol, then the probes: delay, relay URL, QAD settings, token).
using ProbePlan = std::vector<ProbeSet>;

// Per relay of the map, one Https set with a probe after each delay; empty without Https in `protocols`.
ProbePlan initial_probe_plan(const relay::RelayMap& relays, const std::set<ProbeProto>& protocols,
                             const std::vector<std::chrono::milliseconds>& delays);
// No previous report, or one without any latency: the initial plan; else an empty plan.
ProbePlan choose_probe_plan(const std::optional<Report>& last_report, const relay::RelayMap& relays,
                            const std::set<ProbeProto>& protocols,
                            const std::vector<std::chrono::milliseconds>& delays);
// "ProbePlan {\n    ProbeSet(\"Https\") {\n        200ms to https://relay.example/,\n    }\n}\n"
std::string probe_plan_debug(const ProbePlan& plan);

struct ReportgenInputs {
  dns::WebTlsConfig tls_config;
  std::optional<std::string> proxy_url;
  std::shared_ptr<DnsResolver> dns_resolver;
  std::optional<Report> last_report;
  quorvel::rt::Sender<ProbeFinished> msg_sender;
  relay::RelayMap relay_map;
  std::set<ProbeProto> protocols;
  IfStateDetails if_state;
  bool captive_portal_check = false;
  Timings timings;
};

// The actor's body; the run spawns it inside the span "reportgen-actor" and keeps the handle.
boost::asio::awaitable<void> reportgen_actor_run(ReportgenInputs inputs, quorvel::rt::CancellationToken token);

}  // namespace zevo::net_report
