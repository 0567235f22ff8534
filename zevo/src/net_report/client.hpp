// The socket's network-report client: one NetReportState per socket, runs one at a time under its lock, each
// run's report published with its reason and handed to the socket in the socket's form.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/async_mutex.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/net_report/net_report.hpp"
#include "zevo/src/net_report/state.hpp"
#include "zevo/src/socket/services.hpp"

namespace zevo::net_report {

struct ClientConfig {
  relay::RelayMap relay_map;
  dns::WebTlsConfig tls_config;
  std::optional<std::string> proxy_url;
  std::shared_ptr<DnsResolver> dns_resolver;
  // None: the socket has no IP transport, so no QUIC address discovery.
  std::shared_ptr<QadProber> qad_prober;
  bool have_ipv6_transport = false;
  bool https_probes = true;
  bool captive_portal_check = true;
  std::shared_ptr<NetReportMetrics> metrics = std::make_shared<NetReportMetrics>();
  std::shared_ptr<const quorvel::rt::Clock> clock = std::make_shared<quorvel::rt::SystemClock>();
  Timings timings;
};

// The state a socket's runs share, as it is created with the socket.
NetReportState new_state(ClientConfig config);

UpdateReason update_reason(ReportReason r);
// The fields the socket reads.
::zevo::Report socket_report(const Report& r);

class Client final : public NetReportClient {
 public:
  using Published = std::pair<std::optional<Report>, UpdateReason>;

  explicit Client(ClientConfig config);

  boost::asio::awaitable<std::optional<::zevo::Report>> get_report(ReportReason reason, bool have_v4, bool have_v6,
                                                                   quorvel::rt::CancellationToken token) override;

  // The last completed run's report with its reason; an equal pair leaves it (and its version) unchanged.
  const quorvel::rt::Watchable<Published>& published() const { return published_; }
  // The prober once the socket's QUIC endpoint exists; taken into the state by the next run, and a run that began
  // without any prober and ends with one pending runs again with it.
  void set_qad_prober(std::shared_ptr<QadProber> prober);

  // Runs `f` on the state under its lock (tests, metrics).
  template <class F>
  boost::asio::awaitable<void> with_state(F f) {
    auto guard = co_await mutex_.lock();
    f(state_);
  }

 private:
  // Takes a pending prober into the state; whether the state has one. Under mutex_.
  bool take_pending_prober();
  bool prober_pending();

  quorvel::rt::AsyncMutex mutex_;  // guards state_ for a whole run
  NetReportState state_;
  bool have_ipv6_transport_;
  std::mutex pending_mutex_;  // guards pending_prober_
  std::shared_ptr<QadProber> pending_prober_;
  quorvel::rt::Watchable<Published> published_{Published{std::nullopt, UpdateReason::None}};
};

}  // namespace zevo::net_report
