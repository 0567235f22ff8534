#include "zevo/src/net_report/client.hpp"

namespace zevo::net_report {

namespace rt = quorvel::rt;

NetReportState new_state(ClientConfig config) {
  NetReportState s;
  s.last_full = config.clock->now();
  s.metrics = std::move(config.metrics);
  s.relay_map = std::move(config.relay_map);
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

void Client::set_qad_prober(std::shared_ptr<QadProber> prober) {
  std::lock_guard lock(pending_mutex_);
  pending_prober_ = std::move(prober);
}

boost::asio::awaitable<std::optional<::zevo::Report>> Client::get_report(ReportReason reason, bool have_v4,
                                                                         bool have_v6, rt::CancellationToken token) {
  auto guard = co_await mutex_.lock();
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_prober_) {
      state_.quic_config = std::exchange(pending_prober_, nullptr);
      state_.protocols.insert(ProbeProto::QadIpv4);
      if (have_ipv6_transport_) state_.protocols.insert(ProbeProto::QadIpv6);
    }
  }
  const auto why = update_reason(reason);
  auto report = co_await report_task(state_, why, IfStateDetails{have_v4, have_v6}, std::move(token));
  if (!report) co_return std::nullopt;
  published_.set(Published{report, why});
  co_return socket_report(*report);
}

}  // namespace zevo::net_report
