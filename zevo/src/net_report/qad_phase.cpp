/*
 * Gathers QUIC address-discovery results for one report run, first from connections kept in the
 * state's slots, then from fresh probes. A closed connection leaves its slot before the slot is
 * asked for a report, and a family with a live report is not probed. Probe tasks run side by side
 * and hand their outcomes over one channel to the loop in run_qad_probes, which builds the report
 * list and fills the slots. That loop ends when enough reports are in, when no probe is pending,
 * or when the run's token fires.
 */
#include "zevo/src/net_report/qad_phase.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <variant>

#include "rt/channel.hpp"
#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "rt/task_set.hpp"
#include "rt/timeout.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace rt = quorvel::rt;

constexpr const char* kTarget = "zevo::net_report";

struct TimedOut {};
struct Panicked {
  std::string what;
};
// What one probe task hands back; a task stopped by its guard token hands back nothing.
struct Finished {
  QadFamily family;
  std::variant<QadProbeResult, TimedOut, Panicked> outcome;
};

// Runs one probe under two limits, the guard outside and the timeout inside. The nesting of the
// result shows which one hit: an empty outer value is the guard, an empty inner value is the
// timeout, for which the preset TimedOut stays in place.
asio::awaitable<void> probe_task(std::shared_ptr<QadProber> prober, QadFamily family,
                                 std::shared_ptr<const relay::RelayConfig> relay, std::shared_ptr<DnsResolver> resolver,
                                 rt::CancellationToken guard, rt::CancellationToken watcher_token,
                                 std::chrono::milliseconds timeout, rt::Sender<Finished> out) {
  std::variant<QadProbeResult, TimedOut, Panicked> outcome = TimedOut{};
  try {
    auto probe = prober->run_probe(family, relay, resolver, std::move(watcher_token));
    auto limited = rt::with_timeout(timeout, std::move(probe));
    auto r = co_await rt::until_cancelled(guard, std::move(limited));
    // Sending nothing leaves the pending count as it was, which is fine because the loop in
    // run_qad_probes leaves on the same cancellation.
    if (!r) co_return;  // the guard fired: no result
    if (*r) outcome = std::move(**r);
  } catch (const boost::system::system_error& e) {
    // An aborted operation is taken as this task being stopped. It must not become Panicked, which
    // would end the program.
    if (e.code() == asio::error::operation_aborted) throw;
    outcome = Panicked{e.what()};
  } catch (const std::exception& e) {
    outcome = Panicked{e.what()};
  }
  auto done = Finished{family, std::move(outcome)};
  (void)out.try_send(std::move(done));
}

// Close reason set: the connection is gone; drop it.
void drop_if_closed(std::optional<QadConn>& slot, const char* text) {
  if (!slot) return;
  if (auto reason = slot->conn().close_reason()) {
    QV_TRACE(kTarget, std::string(text) + *reason, {"url", slot->url().to_string()});
    slot.reset();
  }
}

// An occupied slot gives nothing until its watchable holds a report. The connection's current RTT
// replaces the stored latency if there is one.
std::optional<QadProbeReport> kept_report(const std::optional<QadConn>& slot) {
  if (!slot) return std::nullopt;
  auto r = slot->observed()->get();
  if (!r) return std::nullopt;
  if (auto rtt = slot->conn().rtt()) r->latency = *rtt;
  return r;
}

}  // namespace

asio::awaitable<std::vector<ProbeReport>> run_qad_probes(NetReportState& state, std::size_t enough,
                                                         IfStateDetails if_state, rt::CancellationToken token,
                                                         bool do_full) {
  std::vector<ProbeReport> reports;
  if (!state.quic_config) co_return reports;
  if (do_full) {
    for (auto* slot : {&state.qad_v4, &state.qad_v6}) {
      if (!*slot) continue;
      (*slot)->conn().close(QAD_CLOSE_CODE, QAD_CLOSE_REASON);
      slot->reset();
    }
  }
  // Must come before kept_report: the watchable of a closed connection can still hold its last
  // report, which would count as live and keep the family from being probed.
  drop_if_closed(state.qad_v4, "QAD v4 conn closed: ");
  drop_if_closed(state.qad_v6, "QAD v6 conn closed: ");

  auto live_v4 = kept_report(state.qad_v4);
  auto live_v6 = kept_report(state.qad_v6);
  if (live_v4) reports.push_back(ProbeReport::qad_v4(*live_v4));
  if (live_v6) reports.push_back(ProbeReport::qad_v6(*live_v6));
  // With IPv4 live, have_v6 true and no live IPv6 report, the run goes on and probes IPv6 alone.
  if (live_v4 && live_v6.has_value() == if_state.have_v6) co_return reports;

  QV_TRACE(kTarget, "spawning QAD probes");
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::unbounded_channel<Finished>();
  rt::TaskSet<void> tasks(ex);
  rt::CancellationToken token_v4 = token.child_token();
  rt::CancellationToken token_v6 = token.child_token();
  std::size_t pending_v4 = 0, pending_v6 = 0;
  auto relays = state.relay_map.relays();
  if (relays.size() > kQadMaxRelays) relays.resize(kQadMaxRelays);
  auto spawn = [&](QadFamily family, const std::shared_ptr<const relay::RelayConfig>& relay,
                   const rt::CancellationToken& set_token) {
    const bool v4 = family == QadFamily::V4;
    QV_TRACE(kTarget, v4 ? "v4 QAD probe starting" : "v6 QAD probe starting", {"relay.url", relay->url.to_string()});
    rt::Span span(rt::Level::Info, kTarget, v4 ? "QADv4" : "QADv6", {{"relay_url", relay->url.to_string()}});
    auto entered = span.enter();
    tasks.spawn(probe_task(state.quic_config, family, relay, state.dns_resolver, set_token.child_token(),
                           set_token.child_token(), state.timings.qad_probe_timeout, tx));
  };
  for (const auto& relay : relays) {
    if (!live_v4 && if_state.have_v4) {
      spawn(QadFamily::V4, relay, token_v4);
      ++pending_v4;
    }
    if (!live_v6 && if_state.have_v6) {
      spawn(QadFamily::V6, relay, token_v6);
      ++pending_v6;
    }
  }
  if (pending_v4 == 0 && pending_v6 == 0) co_return reports;

  // A family stops being waited for at its first outcome, even a timeout or a failure. With enough
  // at 1 and a kept IPv4 report, the loop still waits for one IPv6 outcome before it may stop
  // early.
  bool waiting_v4 = pending_v4 > 0, waiting_v6 = pending_v6 > 0;
  while (pending_v4 > 0 || pending_v6 > 0) {
    if (reports.size() >= enough && !waiting_v4 && !waiting_v6) {
      QV_DEBUG(kTarget, "enough probes: " + std::to_string(reports.size()));
      token_v4.cancel();
      token_v6.cancel();
      break;
    }
    auto next = co_await rt::until_cancelled(token, rx.recv());
    if (!next) {
      QV_TRACE(kTarget, "qad report cancelled");
      break;
    }
    if (!*next) break;  // cannot happen while `tx` lives
    Finished& f = **next;
    const bool v4 = f.family == QadFamily::V4;
    rt::Span span(rt::Level::Info, kTarget, v4 ? "QADv4" : "QADv6");
    auto entered = span.enter();
    (v4 ? pending_v4 : pending_v6)--;
    (v4 ? waiting_v4 : waiting_v6) = false;
    if (auto* p = std::get_if<Panicked>(&f.outcome)) {
      QV_ERROR(kTarget, "probe panicked: " + p->what);
      std::terminate();  // a programming fault in a probe ends the program
    }
    if (std::holds_alternative<TimedOut>(f.outcome)) {
      QV_DEBUG(kTarget, "probe timed out");
      continue;
    }
    auto& result = std::get<QadProbeResult>(f.outcome);
    if (!result) {
      QV_DEBUG(kTarget, "probe failed: " + result.error().single_line());
      continue;
    }
    QV_DEBUG(kTarget, "probe report", {"r", result->report.debug()});
    reports.push_back(v4 ? ProbeReport::qad_v4(result->report) : ProbeReport::qad_v6(result->report));
    auto& slot = v4 ? state.qad_v4 : state.qad_v6;
    // The first success of a family takes the empty slot. A later one still adds its report, but
    // its connection is closed, so a family keeps at most one.
    if (slot) {
      result->conn.conn().close(QAD_CLOSE_CODE, QAD_CLOSE_REASON);
    } else {
      slot.emplace(std::move(result->conn));
    }
  }
  // Each way out of the loop leads here, and tasks still running have no reader left for their
  // results.
  tasks.abort_all();
  co_return reports;
}

}  // namespace zevo::net_report
