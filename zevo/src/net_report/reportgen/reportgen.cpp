/*
 * Plans the probes of one report run, runs them concurrently and forwards their results.
 * reportgen_actor_run puts a deadline and a cancellation token around collect, which asks
 * choose_probe_plan for a plan, spawns a task per probe and perhaps a captive-portal check, then
 * joins the tasks and sends each result to msg_sender. collect only borrows the inputs, which live
 * in the actor's coroutine frame, so it must be awaited there and not detached.
 */
#include "zevo/src/net_report/reportgen/reportgen.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <compare>

#include "rt/log.hpp"
#include "rt/log_span.hpp"
#include "rt/task_set.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/net_report/durations.hpp"
#include "zevo/src/net_report/reportgen/probes.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace rt = quorvel::rt;
constexpr const char* kTarget = "zevo::net_report::reportgen";

// The first difference decides. A relay without QUIC settings sorts before one with them, as an
// empty optional is less than any port.
std::weak_ordering compare_probe(const Probe& a, const Probe& b) {
  if (auto c = a.delay <=> b.delay; c != 0) return c;
  if (auto c = a.relay->url <=> b.relay->url; c != 0) return c;
  auto port = [](const Probe& p) { return p.relay->quic ? std::optional<int>(p.relay->quic->port) : std::nullopt; };
  if (auto c = port(a) <=> port(b); c != 0) return c;
  return a.relay->auth_token <=> b.relay->auth_token;
}

// With the same protocol, a set whose probes are a prefix of the other's comes first: delays {200,
// 300} sort before {200, 300, 400} for one relay.
std::weak_ordering compare_set(const ProbeSet& a, const ProbeSet& b) {
  if (auto c = a.proto <=> b.proto; c != 0) return c;
  return std::lexicographical_compare_three_way(a.probes.begin(), a.probes.end(), b.probes.begin(), b.probes.end(),
                                                compare_probe);
}

// The binary search needs a plan already sorted by compare_set, so sets should enter a plan only
// through here. An equal set is dropped; any other goes in at the position that keeps the order.
void add_set(ProbePlan& plan, ProbeSet set) {
  auto pos = std::lower_bound(plan.begin(), plan.end(), set,
                              [](const ProbeSet& a, const ProbeSet& b) { return compare_set(a, b) < 0; });
  if (pos != plan.end() && compare_set(*pos, set) == 0) return;
  plan.insert(pos, std::move(set));
}

asio::awaitable<void> collect(ReportgenInputs& in) {
  QV_TRACE(kTarget, "reportgen actor starting");
  auto ex = co_await asio::this_coro::executor;
  rt::TaskSet<ProbeFinished> tasks(ex);
  QV_TRACE(kTarget, "local interface details", {"if_state", in.if_state.debug()});
  auto plan = choose_probe_plan(in.last_report, in.relay_map, in.protocols, in.timings.https_probe_delays);
  QV_TRACE(kTarget, "probe plan", {"plan", probe_plan_debug(plan)});
  for (const auto& set : plan) {
    for (const auto& probe : set.probes) {
      rt::Span span(rt::Level::Info, kTarget, "run-probe",
                    {{"proto", probe_proto_name(set.proto)},
                     {"delay", short_duration(probe.delay)},
                     {"relay", probe.relay->url.to_string()}});
      auto entered = span.enter();
      tasks.spawn(https_probe_task(probe, in.tls_config, in.proxy_url, in.dns_resolver,
                                   in.timings.https_probe_deadline));
    }
  }
  // Counted before the captive-portal task joins the set: one relay with three delays gives 3.
  // Counted later it would be 4 and would not reach zero, since only regular results lower it.
  std::size_t outstanding = tasks.len();
  // Any previous report rules the check out, even one without latencies, for which
  // choose_probe_plan still returns probes.
  if (in.captive_portal_check && !in.last_report) {
    rt::Span span(rt::Level::Info, kTarget, "captive-portal");
    auto entered = span.enter();
    // Wraps the check's optional result in the type the task set holds; an empty one is forwarded
    // as well. The lambda must not capture: it dies at the end of this block while its coroutine
    // still runs, whereas parameters live in the coroutine frame.
    auto check = [](std::shared_ptr<DnsResolver> resolver, relay::RelayMap relays,
                    std::optional<std::string> proxy_url, dns::WebTlsConfig tls,
                    Timings timings) -> asio::awaitable<ProbeFinished> {
      auto portal = co_await captive_portal_task(std::move(resolver), std::move(relays), std::move(proxy_url),
                                                 std::move(tls), std::move(timings));
      co_return ProbeFinished{ProbeFinished::CaptivePortal{portal}};
    };
    tasks.spawn(check(in.dns_resolver, in.relay_map, in.proxy_url, in.tls_config, in.timings));
  }
  for (;;) {
    // Empty once no task is left, so an empty plan without a check ends the loop at once.
    auto next = co_await tasks.join_next();
    if (!next) break;
    QV_TRACE(kTarget, "processing finished probe",
             {"probe_result", *next ? (*next)->debug() : next->error().message()}, {"num_probes", outstanding});
    // A panic ends collecting, and results not yet joined are not forwarded. Other join errors
    // skip just that task.
    if (!*next) {
      if (next->error().is_panic()) {
        QV_ERROR(kTarget, "Task panicked " + next->error().message());
        break;
      }
      QV_WARN(kTarget, "probes task join error: " + next->error().message());
      continue;
    }
    if (std::holds_alternative<ProbeFinished::Regular>((*next)->value)) {
      // The count serves the log alone; the loop ends by the task set running empty. The test for
      // zero keeps the unsigned value from wrapping.
      if (outstanding > 0 && --outstanding == 0) QV_TRACE(kTarget, "all regular probes done");
    }
    (void)co_await in.msg_sender.send(std::move(**next));  // a closed channel drops it
  }
}

}  // namespace

// Two relays with delays of 200, 300 and 400 ms give two sets of three probes, hence six tasks in
// collect.
ProbePlan initial_probe_plan(const relay::RelayMap& relays, const std::set<ProbeProto>& protocols,
                             const std::vector<std::chrono::milliseconds>& delays) {
  ProbePlan plan;
  if (!protocols.contains(ProbeProto::Https)) return plan;
  for (const auto& relay : relays.relays()) {
    ProbeSet set{ProbeProto::Https, {}};
    for (auto d : delays) set.probes.push_back(Probe{d, relay});
    add_set(plan, std::move(set));
  }
  return plan;
}

ProbePlan choose_probe_plan(const std::optional<Report>& last_report, const relay::RelayMap& relays,
                            const std::set<ProbeProto>& protocols,
                            const std::vector<std::chrono::milliseconds>& delays) {
  if (last_report && !last_report->relay_latency.empty()) return {};
  return initial_probe_plan(relays, protocols, delays);
}

std::string probe_plan_debug(const ProbePlan& plan) {
  std::string out = "ProbePlan {\n";
  for (const auto& set : plan) {
    out += std::string("    ProbeSet(\"") + probe_proto_name(set.proto) + "\") {\n";
    for (const auto& p : set.probes) out += "        " + short_duration(p.delay) + " to " + p.relay->url.to_string() + ",\n";
    out += "    }\n";
  }
  return out + "}\n";
}

asio::awaitable<void> reportgen_actor_run(ReportgenInputs inputs, rt::CancellationToken token) {
  if (token.is_cancelled()) co_return;
  auto deadline = inputs.timings.reportgen_deadline;
  // An empty outer result means the deadline passed; an empty inner one means cancellation, which
  // ends without a log line. By default 5000 ms apply here against 3000 ms per HTTPS probe, so a
  // probe normally reports its own timeout first.
  auto r = co_await rt::with_timeout(deadline, rt::until_cancelled(token, collect(inputs)));
  if (!r) {
    QV_DEBUG(kTarget, "reportgen timed out");
    co_return;
  }
  if (*r) QV_TRACE(kTarget, "reportgen actor finished");
}

}  // namespace zevo::net_report
