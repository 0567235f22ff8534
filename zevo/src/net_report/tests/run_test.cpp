// The QUIC address-discovery phase and whole report runs over a scripted prober, with HTTPS probes and the
// captive-portal check off: no network at all. The 300 s rules run on a hand-driven clock.
#include <gtest/gtest.h>

#include <functional>

#include "rt/runtime.hpp"
#include "zevo/src/net_report/client.hpp"
#include "zevo/src/net_report/qad_phase.hpp"
#include "zevo/src/net_report/tests/fake_prober.hpp"
#include "zevo/src/net_report/tests/helpers.hpp"

namespace zevo::net_report {
namespace {

using namespace std::chrono_literals;
namespace rt = quorvel::rt;
using testing::FakeProber;
using testing::LogLines;
using testing::url;
using testing::v4;
using Answer = FakeProber::Answer;

// Every scripted Report answer and every hand-made kept report carries this address, so a report
// whose global_v4 equals it can only have learned it through the prober.
const SocketAddr kOutside = v4("203.0.113.9", 41000);

// The names sort as strings in numeric order only up to n = 10, because "r10" would come before
// "r2". The first test relies on that order when it compares relay names with `<`.
std::vector<std::string> relay_urls(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("https://r" + std::to_string(i) + ".example/");
  return out;
}

// Builds a bare state without a Client, so the tests can call run_qad_probes directly, plant kept
// connections in qad_v4 and look at what is left there afterwards. With the other probe kinds off,
// QAD reports are the only ones that can appear.
NetReportState qad_state(std::shared_ptr<FakeProber> prober, const std::vector<std::string>& relays) {
  ClientConfig c;
  c.relay_map = testing::relay_map(relays);
  c.qad_prober = std::move(prober);
  c.https_probes = false;
  c.captive_portal_check = false;
  return new_state(std::move(c));
}

TEST(QadPhase, ProbesTheFirstFiveRelaysAndKeepsOneConnection) {
  rt::Runtime runtime(2);
  auto prober = std::make_shared<FakeProber>();
  auto relays = relay_urls(7);
  // All seven relays get an answer, with latencies from 10 ms for r0 to 16 ms for r6. The five
  // calls counted below are therefore the phase's own limit and not the result of relays that
  // could not answer.
  for (std::size_t i = 0; i < relays.size(); ++i)
    prober->script(QadFamily::V4, relays[i], Answer{Answer::Kind::Report, kOutside, 10ms + std::chrono::milliseconds(i)});
  auto state = qad_state(prober, relays);
  // Three reports are asked for, with IPv4 present and IPv6 absent. The last argument makes it a
  // full run. No IPv6 probe may start, which the family check and the empty qad_v6 confirm.
  auto list = runtime.block_on(run_qad_probes(state, 3, IfStateDetails{true, false}, rt::CancellationToken(), true));

  auto calls = prober->calls();
  ASSERT_EQ(calls.size(), 5u);
  for (const auto& [family, relay] : calls) {
    EXPECT_EQ(family, QadFamily::V4);
    EXPECT_TRUE(relay < relays[5]) << relay;  // the map's first five
  }
  // The size has a lower bound only: further probes may succeed before the phase has stopped the
  // rest, so three to five reports can come back.
  ASSERT_GE(list.size(), 3u);
  for (const auto& r : list) EXPECT_EQ(r.proto, ProbeProto::QadIpv4);
  ASSERT_TRUE(state.qad_v4);
  EXPECT_FALSE(state.qad_v6);
  // Every successful probe but the kept one was closed as finished; the kept one is open.
  std::size_t finished = 0;
  // Connections fall into three groups here: the kept one must have no close at all, the other
  // successful ones must have exactly one close with code 1, and a connection without a close that
  // is not the kept one is left uncounted, since its probe brought no report.
  for (const auto& m : prober->made()) {
    auto closes = m.conn->closes();
    if (m.relay == state.qad_v4->url().to_string()) {
      EXPECT_TRUE(closes.empty());
    } else if (!closes.empty()) {
      EXPECT_EQ(closes, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "finished"}}));
      ++finished;
    }
    EXPECT_TRUE(m.watcher_token.is_cancelled());  // "enough probes" stops this run's watchers
  }
  // The kept connection also delivered a report, hence the minus one: with three reports in the
  // list, two connections were closed as finished.
  EXPECT_EQ(finished, list.size() - 1);
}

// Three incremental runs share one state whose kept connection was planted by hand. They cover the
// three situations in turn: a live round-trip estimate, no estimate, and a closed connection.
TEST(QadPhase, KeptReportIsReusedWithItsCurrentRoundTrip) {
  rt::Runtime runtime(2);
  auto prober = std::make_shared<FakeProber>();
  auto state = qad_state(prober, relay_urls(2));
  // The connection's own estimate, 7 ms, differs on purpose from the 30 ms in the stored report
  // below, so the latency in the result shows which of the two was used.
  auto conn = std::make_shared<testing::FakeConnection>(std::optional<Nanos>(7ms));
  auto observed = std::make_shared<ObservedReport>();
  observed->set(QadProbeReport{url("https://r0.example/"), 30ms, kOutside});
  // Stands in for the watcher task that belongs to a kept connection. The token is passed as a
  // parameter, so it lives in the coroutine's own frame, and as nobody else holds it the task
  // stays idle instead of ending by itself.
  auto idle = [](rt::CancellationToken t) -> boost::asio::awaitable<void> { co_await t.cancelled(); };
  state.qad_v4.emplace(url("https://r0.example/"), conn, observed,
                       rt::spawn(runtime.executor(), idle(rt::CancellationToken())));

  // Two reports are wanted but one comes back: the kept connection serves its whole family, so no
  // IPv4 probe is started to make up the number, as the empty call list shows.
  auto list = runtime.block_on(run_qad_probes(state, 2, IfStateDetails{true, false}, rt::CancellationToken(), false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<QadProbeReport>(list[0].data).latency, 7ms);
  EXPECT_TRUE(prober->calls().empty());

  conn->set_rtt(std::nullopt);  // without an estimate the stored latency stays
  list = runtime.block_on(run_qad_probes(state, 2, IfStateDetails{true, false}, rt::CancellationToken(), false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::get<QadProbeReport>(list[0].data).latency, 30ms);

  conn->set_closed("timed out");  // a closed kept connection is dropped and its family probed again
  prober->script(QadFamily::V4, "https://r1.example/", Answer{Answer::Kind::Report, kOutside, 9ms});
  list = runtime.block_on(run_qad_probes(state, 1, IfStateDetails{true, false}, rt::CancellationToken(), false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].relay().to_string(), "https://r1.example/");
  // The call list was empty until this run, so both calls belong to it: r0 and r1 were each probed
  // once, although only r1 has a scripted answer.
  EXPECT_EQ(prober->calls().size(), 2u);
}

// A full run gives up the kept connection before it has a replacement. The only relay hangs, so
// the run ends with no report and with no kept connection either.
TEST(QadPhase, FullRunClosesKeptConnectionsAndSilentRelaysTimeOut) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=debug");
  auto prober = std::make_shared<FakeProber>();
  auto state = qad_state(prober, relay_urls(1));
  // The hanging answer never arrives, so this timeout is what ends the probe. It is shortened to
  // keep the test quick.
  state.timings.qad_probe_timeout = 200ms;
  prober->script(QadFamily::V4, "https://r0.example/", Answer{Answer::Kind::Hang, {}, {}});
  auto conn = std::make_shared<testing::FakeConnection>(std::nullopt);
  auto observed = std::make_shared<ObservedReport>();
  observed->set(QadProbeReport{url("https://r0.example/"), 30ms, kOutside});
  auto idle = [](rt::CancellationToken t) -> boost::asio::awaitable<void> { co_await t.cancelled(); };
  state.qad_v4.emplace(url("https://r0.example/"), conn, observed,
                       rt::spawn(runtime.executor(), idle(rt::CancellationToken())));

  auto list = runtime.block_on(run_qad_probes(state, 1, IfStateDetails{true, false}, rt::CancellationToken(), true));
  EXPECT_TRUE(list.empty());
  // The planted connection is closed with the same code and reason as surplus probes in a
  // successful run, even though this run found nothing.
  EXPECT_EQ(conn->closes(), (std::vector<std::pair<std::uint64_t, std::string>>{{1, "finished"}}));
  EXPECT_FALSE(state.qad_v4);
  EXPECT_EQ(logs.with("probe timed out").size(), 1u);
}

// The counterpart of qad_state for tests that go through a Client. The clock passed in decides
// when the 300 s have gone by, so a test can cross that limit without waiting.
ClientConfig run_config(std::shared_ptr<FakeProber> prober, std::shared_ptr<rt::ManualClock> clock) {
  ClientConfig c;
  c.relay_map = testing::relay_map({"https://near.example/", "https://far.example/"});
  c.qad_prober = std::move(prober);
  c.https_probes = false;
  c.captive_portal_check = false;
  c.clock = std::move(clock);
  return c;
}

TEST(ReportRun, FullFirstThenIncrementalUntilMoreThan300Seconds) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::net_report=debug");
  auto prober = std::make_shared<FakeProber>();
  prober->script(QadFamily::V4, "https://near.example/", Answer{Answer::Kind::Report, kOutside, 10ms});
  prober->script(QadFamily::V4, "https://far.example/", Answer{Answer::Kind::Report, kOutside, 80ms});
  auto clock = std::make_shared<rt::ManualClock>();
  auto config = run_config(prober, clock);
  // Copied before the config is moved into the client. Both sides then share the same counters,
  // and the test can read them after each run.
  auto metrics = config.metrics;
  Client client(std::move(config));
  auto run = [&](ReportReason reason) {
    return runtime.block_on(client.get_report(reason, true, false, rt::CancellationToken()));
  };

  auto first = run(ReportReason::Periodic);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->global_v4, kOutside);
  // Both relays saw the same outside address, so the answer must be present and false. An empty
  // value, meaning not known, would fail this check.
  EXPECT_EQ(first->mapping_varies_by_dest_ipv4, false);
  ASSERT_TRUE(first->preferred_relay);
  // The relay with 10 ms wins over the one with 80 ms.
  EXPECT_EQ(first->preferred_relay->to_string(), "https://near.example/");
  EXPECT_EQ(metrics->reports.load(), 1u);
  EXPECT_EQ(metrics->reports_full.load(), 1u);
  EXPECT_EQ(logs.with("net_report starting do_full=true").size(), 1u);

  struct Step {
    std::chrono::nanoseconds advance;
    ReportReason reason;
    // The running total of full runs once the step is done. It starts from 1 because the first run
    // above was full.
    std::uint64_t full_after;
  };
  // The first three advances add up to 299.999 s, 300 s and 300 s plus 1 ns, which pins the rule
  // to strictly more than 300 s. The third step restarts the count, and the four steps of 1 s
  // after it stay far below the limit, so a full run among them can come only from its reason.
  const std::vector<Step> steps = {
      {299'999ms, ReportReason::Periodic, 1},     // 299.999 s after the full run
      {1ms, ReportReason::Periodic, 1},           // exactly 300 s
      {1ns, ReportReason::Periodic, 2},           // 300 s and 1 ns: full, and the clock restarts
      {1s, ReportReason::LinkChangeMinor, 2},     //
      {1s, ReportReason::PortmapUpdated, 2},      //
      {1s, ReportReason::LinkChangeMajor, 3},     // forced
      {1s, ReportReason::RelayMapChange, 4},      // forced
  };
  for (const auto& s : steps) {
    clock->advance(s.advance);
    auto r = run(s.reason);
    ASSERT_TRUE(r);
    EXPECT_EQ(metrics->reports_full.load(), s.full_after) << report_reason_name(s.reason);
  }
  // Each step is one run on top of the first, so seven steps make 8 reports, of which 4 were full.
  EXPECT_EQ(metrics->reports.load(), 1 + steps.size());
}

// A clock that runs a step the first time it is read once armed: the prober arrives while a run is under way, as
// it does for the socket's first run, which starts before the builder has set it.
class HookedClock final : public rt::Clock {
 public:
  // The hook is taken out before it is called. It therefore runs once, and a read of the clock
  // from inside the hook would find it empty instead of calling it again.
  rt::Instant now() const override {
    if (auto h = std::exchange(hook, nullptr)) h();
    return inner.now();
  }
  rt::SystemTime system_now() const override { return inner.system_now(); }
  // Mutable because now() is const and still has to clear it. The test also looks at it after the
  // run: an empty hook proves that the clock was read.
  mutable std::function<void()> hook;
  rt::ManualClock inner;
};

TEST(ReportRun, ProberSetDuringARunWithoutOneRunsItAgainWithObservedAddresses) {
  rt::Runtime runtime(2);
  auto prober = std::make_shared<FakeProber>();
  prober->script(QadFamily::V4, "https://near.example/", Answer{Answer::Kind::Report, kOutside, 10ms});
  prober->script(QadFamily::V4, "https://far.example/", Answer{Answer::Kind::Report, kOutside, 80ms});
  auto clock = std::make_shared<HookedClock>();
  // run_config accepts only a ManualClock, so the hooked clock is put in on the next line. The
  // null prober is the point of the test: the run has to begin without one.
  auto config = run_config(nullptr, nullptr);
  config.clock = clock;
  Client client(std::move(config));
  // Armed only after the client exists, since the hook calls into it, and so that a clock read
  // during construction cannot set it off early. The captured references outlive the blocking call
  // below.
  clock->hook = [&] { client.set_qad_prober(prober); };
  auto r = runtime.block_on(client.get_report(ReportReason::Periodic, true, false, rt::CancellationToken()));
  ASSERT_TRUE(r);
  EXPECT_FALSE(clock->hook);  // the run did read the clock, so the prober came while it ran
  // A single get_report call must return the observed address, so the caller need not ask again
  // after the prober has arrived.
  EXPECT_EQ(r->global_v4, kOutside);
  EXPECT_FALSE(prober->calls().empty());
}

// The manual clock is never advanced here and the run still times out, so the run deadline counts
// real time and not this clock.
TEST(ReportRun, TimedOutRunPublishesNothing) {
  rt::Runtime runtime(2);
  LogLines logs("zevo::socket=debug");
  auto prober = std::make_shared<FakeProber>();
  prober->script(QadFamily::V4, "https://near.example/", Answer{Answer::Kind::Hang, {}, {}});
  prober->script(QadFamily::V4, "https://far.example/", Answer{Answer::Kind::Hang, {}, {}});
  auto config = run_config(prober, std::make_shared<rt::ManualClock>());
  config.timings.run_deadline = 300ms;
  // Far longer than the 300 ms deadline, so the run as a whole times out before any single probe
  // can.
  config.timings.qad_probe_timeout = 60s;
  Client client(std::move(config));
  const auto version = client.published().version();

  auto r = runtime.block_on(client.get_report(ReportReason::Periodic, true, false, rt::CancellationToken()));
  EXPECT_FALSE(r);
  EXPECT_EQ(client.published().version(), version);
  EXPECT_EQ(logs.with("net_report report timed out").size(), 1u);
  // The closing log line appears for a run that timed out as well, so it marks the end of a run
  // and not its success.
  EXPECT_EQ(logs.with("direct addr update done (Periodic)").size(), 1u);
  runtime.block_on(client.with_state([](NetReportState& s) {
    EXPECT_FALSE(s.last_report);  // cleared by the full run's start and not replaced
    EXPECT_TRUE(s.history.empty());
    EXPECT_FALSE(s.next_full);
  }));
}

// The clock moves 1 s before each run, so an equal report counts as equal even when it was made
// later. A changed reason alone is enough for a new version, although the addresses and latencies
// are the same.
TEST(ReportRun, EqualReportWakesNobodyAnotherReasonDoes) {
  rt::Runtime runtime(2);
  auto prober = std::make_shared<FakeProber>();
  prober->script(QadFamily::V4, "https://near.example/", Answer{Answer::Kind::Report, kOutside, 10ms});
  prober->script(QadFamily::V4, "https://far.example/", Answer{Answer::Kind::Report, kOutside, 10ms});
  auto clock = std::make_shared<rt::ManualClock>();
  Client client(run_config(prober, clock));
  auto run = [&](ReportReason reason) {
    clock->advance(1s);
    return runtime.block_on(client.get_report(reason, true, false, rt::CancellationToken()));
  };
  ASSERT_TRUE(run(ReportReason::Periodic));
  const auto after_first = client.published().version();
  ASSERT_TRUE(run(ReportReason::Periodic));
  EXPECT_EQ(client.published().version(), after_first);
  ASSERT_TRUE(run(ReportReason::LinkChangeMinor));
  EXPECT_EQ(client.published().version(), after_first + 1);
}

// A token that is already cancelled gives an empty result before the prober is touched.
TEST(ReportRun, CancelledBeforeStartRunsNothing) {
  rt::Runtime runtime(2);
  auto prober = std::make_shared<FakeProber>();
  Client client(run_config(prober, std::make_shared<rt::ManualClock>()));
  rt::CancellationToken token;
  token.cancel();
  EXPECT_FALSE(runtime.block_on(client.get_report(ReportReason::Periodic, true, false, token)));
  EXPECT_TRUE(prober->calls().empty());
}

TEST(RelayQuicAddr, LiteralsPortsAndTheirErrors) {
  rt::Runtime runtime(1);
  auto resolver = dns_resolver_new(DnsResolverConfig{});  // no name server: only literals resolve
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;  // none: no QUIC settings
    QadFamily family;
    std::string expected;  // the address, or the error's single line
  };
  // Port 0 resolves to 7842, while any other value is used as given. The port in the URL plays no
  // part: the case with :443 still yields 7842. A literal of the wrong family gives an error that
  // names the record type asked for, A or AAAA.
  const std::vector<Case> cases = {
      {"https://192.0.2.1/", 0, QadFamily::V4, "192.0.2.1:7842"},
      {"https://192.0.2.1/", 9000, QadFamily::V4, "192.0.2.1:9000"},
      {"https://[2001:db8::1]:443/", 0, QadFamily::V6, "[2001:db8::1]:7842"},
      {"https://[2001:db8::1]/", 0, QadFamily::V4, "No suitable relay address found for https://[2001:db8::1]/ (A)"},
      {"https://192.0.2.1/", 0, QadFamily::V6, "No suitable relay address found for https://192.0.2.1/ (AAAA)"},
      {"https://192.0.2.1/", std::nullopt, QadFamily::V4, "No port available for this protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    relay::RelayConfig relay{url(c.url), {}, {}};
    if (c.port) relay.quic = relay::RelayQuicConfig{*c.port};
    auto r = runtime.block_on(get_relay_addr(c.family, relay, resolver));
    // Success and failure are both turned into text, which lets one column of the table hold
    // either outcome.
    EXPECT_EQ(r ? r->to_string() : r.error().single_line(), c.expected);
  }
  // The outer error puts its own context in front of the inner message, and both must fit on one
  // line.
  auto e = QadProbeError::get_relay_addr(GetRelayAddrError{GetRelayAddrError::Kind::MissingPort, {}, {}, {}});
  EXPECT_EQ(e.single_line(), "Failed to resolve relay address: No port available for this protocol");
  // The server name drops the port and, for an IPv6 literal, the square brackets too.
  EXPECT_EQ(relay_server_name(url("https://[2001:db8::1]:443/")), "2001:db8::1");
  EXPECT_EQ(relay_server_name(url("https://relay.example:443/")), "relay.example");
}

}  // namespace
}  // namespace zevo::net_report
