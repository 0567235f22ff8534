/*
 * Runs network reports for one socket and passes each result on in two forms: the full report with
 * its reason goes to a watchable, a reduced copy to the caller. The configuration becomes one
 * state that successive runs share, held under an async mutex for a whole run. The QUIC prober may
 * arrive later, so it waits in a slot with its own short lock until a run moves it into the state.
 */
#include "zevo/src/net_report/client.hpp"

namespace zevo::net_report {

namespace rt = quorvel::rt;

NetReportState new_state(ClientConfig config) {
  NetReportState s;
  // Must come before the clock is moved into the state below, which leaves `config.clock` null.
  s.last_full = config.clock->now();
  s.metrics = std::move(config.metrics);
  s.relay_map = std::move(config.relay_map);
  // Without a prober neither QAD protocol is enabled; `take_pending_prober` adds them by the same
  // rule when one arrives later.
  if (config.qad_prober) {
    s.protocols.insert(ProbeProto::QadIpv4);
    if (config.have_ipv6_transport) s.protocols.insert(ProbeProto::QadIpv6);
  }
  if (config.https_probes) s.protocols.insert(ProbeProto::Https);
  s.captive_portal_check = config.captive_portal_check;
  s.tls_config = std::move(config.tls_config);
  s.proxy_url = std::move(config.proxy_url);
  s.dns_resolver = std::move(config.dns_resolver);
  s.quic_config = std::move(config.qad_prober);
  s.clock = std::move(config.clock);
  s.timings = std::move(config.timings);
  return s;
}

UpdateReason update_reason(ReportReason r) {
  switch (r) {
    case ReportReason::Periodic: return UpdateReason::Periodic;
    case ReportReason::PortmapUpdated: return UpdateReason::PortmapUpdated;
    case ReportReason::LinkChangeMajor: return UpdateReason::LinkChangeMajor;
    case ReportReason::LinkChangeMinor: return UpdateReason::LinkChangeMinor;
    case ReportReason::RelayMapChange: return UpdateReason::RelayMapChange;
  }
  // Reached only by a value outside the enumerators above.
  return UpdateReason::None;
}

::zevo::Report socket_report(const Report& r) {
  ::zevo::Report out;
  out.udp_v6 = r.udp_v6;
  out.preferred_relay = r.preferred_relay;
  out.global_v4 = r.global_v4;
  out.global_v6 = r.global_v6;
  out.mapping_varies_by_dest_ipv4 = r.mapping_varies_by_dest_ipv4;
  out.mapping_varies_by_dest_ipv6 = r.mapping_varies_by_dest_ipv6;
  return out;
}

Client::Client(ClientConfig config)
    : state_(new_state(config)), have_ipv6_transport_(config.have_ipv6_transport) {}

// Takes only the pending lock, so it does not wait for a run in progress. A second prober set
// before the next run replaces the first.
void Client::set_qad_prober(std::shared_ptr<QadProber> prober) {
  std::lock_guard lock(pending_mutex_);
  pending_prober_ = std::move(prober);
}

// True also for a prober held since an earlier run or the configuration. The exchange empties the
// slot, so `prober_pending` afterwards reports only one set since.
bool Client::take_pending_prober() {
  std::lock_guard lock(pending_mutex_);
  if (pending_prober_) {
    state_.quic_config = std::exchange(pending_prober_, nullptr);
    state_.protocols.insert(ProbeProto::QadIpv4);
    if (have_ipv6_transport_) state_.protocols.insert(ProbeProto::QadIpv6);
  }
  return state_.quic_config != nullptr;
}

bool Client::prober_pending() {
  std::lock_guard lock(pending_mutex_);
  return pending_prober_ != nullptr;
}

boost::asio::awaitable<std::optional<::zevo::Report>> Client::get_report(ReportReason reason, bool have_v4,
                                                                         bool have_v6, rt::CancellationToken token) {
  auto guard = co_await mutex_.lock();
  const auto why = update_reason(reason);
  std::optional<Report> report;
  // Goes round again when the prober arrives during a pass that began without one: `had_prober` is
  // false, then true, which ends the loop. One that arrives while another is in use waits for the
  // next call.
  for (;;) {
    const bool had_prober = take_pending_prober();
    report = co_await report_task(state_, why, IfStateDetails{have_v4, have_v6}, token);
    // Leaves the last published report in place and does not retry, even with a prober pending.
    if (!report) co_return std::nullopt;
    // The prober is set once the socket exists, and the socket starts its first run at once: a run that began
    // without it lacks the observed addresses, which peers need to punch through NATs; it goes again with them.
    if (had_prober || !prober_pending()) break;
  }
  published_.set(Published{report, why});
  co_return socket_report(*report);
}

}  // namespace zevo::net_report
