/*
 * Produces a report by combining two sources: the QAD phase, which is awaited first, and a
 * generator task that works alongside it. If the QAD results are not enough, both sources feed one
 * merge channel, and the loop folds its events into the report until enough is known or the
 * generator ends. The preferred relay is then chosen and the report stored in the state, which
 * carries history, last report and full-run marks from run to run. report_task puts the token and
 * the deadline around all of this.
 */
#include "zevo/src/net_report/net_report.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

#include "rt/channel.hpp"
#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "rt/task_set.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/net_report/durations.hpp"
#include "zevo/src/net_report/qad_phase.hpp"
#include "zevo/src/net_report/reportgen/reportgen.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace rt = quorvel::rt;

constexpr const char* kTarget = "zevo::net_report";
constexpr const char* kSocketTarget = "zevo::socket";
// Bounds what the generator can queue while get_report still awaits the QAD phase and nothing
// reads the channel.
constexpr std::size_t kReportgenChannel = 32;

// The generator task stops when its owner lets go of it.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(rt::JoinHandle<void> h) : handle_(std::move(h)) {}
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { abort(); }
  // Clearing the handle turns a second call into a no-op, so get_report can abort early, abort
  // again at its end and still run the destructor.
  void abort() {
    if (handle_) handle_->abort();
    handle_.reset();
  }

 private:
  std::optional<rt::JoinHandle<void>> handle_;
};

struct FromQad {
  QadFamily family;
  QadProbeReport report;
};
// Tells the merge loop that the generator has no more results. The loop's own sender stays in
// scope while it reads, so the end has to arrive as an event.
struct GeneratorClosed {};
using MergeEvent = std::variant<FromQad, ProbeFinished, GeneratorClosed>;

// Skips empty values, which hold no measurement, and ends when the watcher yields nothing more or
// the merge channel refuses a value.
asio::awaitable<void> forward_observed(rt::Watcher<std::optional<QadProbeReport>> watcher, QadFamily family,
                                       rt::Sender<MergeEvent> out) {
  for (;;) {
    auto v = co_await watcher.updated();
    if (!v) co_return;
    if (!*v) continue;
    MergeEvent e = FromQad{family, std::move(**v)};
    if (!out.try_send(std::move(e))) co_return;
  }
}

// Passes each result on and, once the generator's channel ends, sends a single GeneratorClosed
// before stopping; the end is tested after the send so that the marker goes out.
asio::awaitable<void> forward_generator(rt::Receiver<ProbeFinished> rx, rt::Sender<MergeEvent> out) {
  for (;;) {
    auto m = co_await rx.recv();
    MergeEvent e = m ? MergeEvent{std::move(*m)} : MergeEvent{GeneratorClosed{}};
    if (!out.try_send(std::move(e)) || !m) co_return;
  }
}

}  // namespace

bool decide_full(bool force_full, bool next_full, rt::Instant last_full, rt::Instant now) {
  if (force_full || next_full) return true;
  auto since = now > last_full ? now - last_full : rt::Duration::zero();
  return since > kFullReportInterval;
}

// Ranks the relays of this report by their best latency over the history window, so one slow
// sample does not displace a relay that was fast a minute ago. Relays seen only in history are not
// candidates.
void choose_preferred_relay(std::map<rt::Instant, Report>& history, Report& report, rt::Instant now,
                            const std::optional<RelayUrl>& previous) {
  RelayLatencies best;
  // Expired keys are collected first and erased after the loop, because erasing the current map
  // entry would invalidate the loop's iterator.
  std::vector<rt::Instant> old;
  for (const auto& [t, h] : history) {
    if (now - t > kHistoryWindow) {
      old.push_back(t);
    } else {
      best.merge(h.relay_latency);
    }
  }
  best.merge(report.relay_latency);
  for (auto t : old) history.erase(t);

  std::optional<RelayUrl> candidate;
  Nanos candidate_latency{0};
  // Zero stands for "not measured in this report" and lets the candidate win below.
  Nanos previous_latency{0};
  report.relay_latency.for_each([&](ProbeProto, const RelayUrl& u, Nanos d) {
    if (previous && u == *previous) previous_latency = d;
    std::optional<Nanos> b;
    for (const auto* m : {&best.https, &best.ipv4, &best.ipv6}) {
      if (auto it = m->find(u); it != m->end() && (!b || it->second < *b)) b = it->second;
    }
    // Reading *b relies on the merge of this report's own latencies into best above. The strict
    // comparison keeps the relay visited first when two are equal.
    if (!candidate || *b < candidate_latency) {
      candidate = u;
      candidate_latency = *b;
    }
  });
  report.preferred_relay = candidate;
  // Keeps the previous relay unless the gain is clear. With the previous one at 30 ms the limit is
  // 20 ms: a candidate at 21 ms is turned down, one at exactly 20 ms takes over. The candidate's
  // figure comes from the whole window, the previous relay's from this report alone.
  if (previous && candidate && *candidate != *previous && previous_latency != Nanos::zero() &&
      candidate_latency > (previous_latency / 3) * 2) {
    report.preferred_relay = previous;
  }
}

asio::awaitable<Report> get_report(NetReportState& state, IfStateDetails if_state, bool force_full,
                                   rt::CancellationToken token) {
  const auto start = state.clock->now();
  bool do_full = decide_full(force_full, state.next_full, state.last_full, start);
  QV_DEBUG(kTarget, "net_report starting", {"do_full", do_full});
  // An incremental run becomes a full one when the last report had no UDP in either family and
  // found a captive portal; an unknown portal result does not count as found.
  if (!do_full && state.last_report && !state.last_report->udp_v4 && !state.last_report->udp_v6 &&
      state.last_report->captive_portal == true) {
    do_full = true;
  }
  // Has to come before the generator's inputs are built: with last_report cleared, the generator
  // starts without an earlier report, and neither the old relay nor the old mapping results are
  // carried over below.
  if (do_full) {
    state.last_report.reset();
    state.next_full = false;
    state.last_full = start;
    state.metrics->reports_full.fetch_add(1);
  }
  state.metrics->reports.fetch_add(1);
  const std::size_t relay_count = state.relay_map.len();
  Report report;

  auto ex = co_await asio::this_coro::executor;
  auto [gen_tx, gen_rx] = rt::channel<ProbeFinished>(kReportgenChannel);
  // The run gives its sender away and keeps none, so the generator's end can close the channel and
  // forward_generator can notice it.
  ReportgenInputs inputs{state.tls_config, state.proxy_url,  state.dns_resolver,  state.last_report,
                         std::move(gen_tx), state.relay_map, state.protocols,     if_state,
                         state.captive_portal_check, state.timings};
  // Declared outside the block so that the span covers just the spawn, while the owner lasts for
  // the whole run and aborts the task if this coroutine is destroyed midway.
  std::optional<AbortOnDrop> generator;
  {
    rt::Span span(rt::Level::Info, "zevo::net_report::reportgen", "reportgen-actor");
    auto entered = span.enter();
    generator.emplace(rt::spawn(ex, reportgen_actor_run(std::move(inputs), token.child_token())));
  }

  auto qad = co_await run_qad_probes(state, std::min<std::size_t>(3, relay_count), if_state, token.child_token(),
                                     do_full);
  for (const auto& r : qad) update_report(report, r);

  // Captures the report by reference, so each call judges what has been merged up to then.
  auto enough = [&] {
    return have_enough_reports(if_state.have_v4, if_state.have_v6, do_full, relay_count, report);
  };
  // When the QAD results suffice, the merge loop is skipped and a captive portal result still on
  // its way is not taken.
  if (enough()) {
    QV_TRACE(kTarget, "have enough probe reports, aborting further probes");
    generator->abort();
  } else {
    auto [tx, rx] = rt::unbounded_channel<MergeEvent>();
    rt::TaskSet<void> forwarders(ex);
    // A kept connection can observe a new address while the generator is still working; these
    // forwarders bring such changes into the running report.
    if (state.qad_v4) forwarders.spawn(forward_observed(state.qad_v4->observed()->watch(), QadFamily::V4, tx));
    if (state.qad_v6) forwarders.spawn(forward_observed(state.qad_v6->observed()->watch(), QadFamily::V6, tx));
    forwarders.spawn(forward_generator(std::move(gen_rx), tx));
    for (bool done = false; !done;) {
      auto event = co_await rx.recv();
      if (!event) break;
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, FromQad>) {
              const bool v4 = e.family == QadFamily::V4;
              QV_TRACE(kTarget, v4 ? "new report from QAD V4" : "new report from QAD V6", {"r", e.report.debug()});
              // Does not ask enough(): the loop ends through a generator result or the closing
              // marker.
              update_report(report, v4 ? ProbeReport::qad_v4(e.report) : ProbeReport::qad_v6(e.report));
            } else if constexpr (std::is_same_v<E, GeneratorClosed>) {
              done = true;
            } else if (auto* regular = std::get_if<ProbeFinished::Regular>(&e.value)) {
              if (auto* p = std::get_if<ProbeReport>(&regular->outcome)) {
                update_report(report, *p);
                if (enough()) {
                  QV_TRACE(kTarget, "have enough probe reports, aborting further probes");
                  generator->abort();
                  done = true;
                }
              } else {
                // A failed probe is only logged; the loop goes on waiting for the others.
                QV_TRACE(kTarget, "probe failed: " + std::get<ProbesError>(regular->outcome).debug());
              }
            } else {
              report.captive_portal = std::get<ProbeFinished::CaptivePortal>(e.value).portal;
            }
          },
          *event);
    }
  }

  std::optional<RelayUrl> previous;
  if (state.last_report) {
    previous = state.last_report->preferred_relay;
    // Fills gaps from the last report, which is present only in incremental runs because a full
    // run has cleared it.
    if (!report.mapping_varies_by_dest_ipv4)
      report.mapping_varies_by_dest_ipv4 = state.last_report->mapping_varies_by_dest_ipv4;
    if (!report.mapping_varies_by_dest_ipv6)
      report.mapping_varies_by_dest_ipv6 = state.last_report->mapping_varies_by_dest_ipv6;
  }
  const auto chosen_at = state.clock->now();
  // Choosing comes before both stores, so the saved copies carry the preferred relay that the next
  // run reads as previous.
  choose_preferred_relay(state.history, report, chosen_at, previous);
  state.history.insert_or_assign(chosen_at, report);
  state.last_report = report;
  auto took = state.clock->now() - start;
  QV_DEBUG(kTarget, "net_report generated", {"report", report.debug()},
           {"duration", short_duration(std::max(took, rt::Duration::zero()))});
  generator->abort();
  co_return report;
}

asio::awaitable<std::optional<Report>> report_task(NetReportState& state, UpdateReason reason,
                                                   IfStateDetails if_state, rt::CancellationToken token) {
  std::optional<Report> out;
  // Stopping here keeps an already cancelled run from touching the state, since get_report clears
  // the last report and moves the full-run marks early on.
  if (token.is_cancelled()) {
    QV_TRACE(kSocketTarget, "net_report cancelled");
  } else {
    auto run = get_report(state, if_state, forces_full(reason), token.child_token());
    auto cancellable = rt::until_cancelled(token, std::move(run));
    // The result is nested: an empty outer value means the deadline passed, an empty inner one
    // that the token fired, and otherwise the report lies inside both.
    auto r = co_await rt::with_timeout(state.timings.run_deadline, std::move(cancellable));
    if (!r) {
      QV_WARN(kSocketTarget, "net_report report timed out");
    } else if (!*r) {
      QV_TRACE(kSocketTarget, "net_report cancelled");
    } else {
      out = std::move(**r);
    }
  }
  QV_DEBUG(kSocketTarget, std::string("direct addr update done (") + update_reason_name(reason) + ")");
  co_return out;
}

}  // namespace zevo::net_report
