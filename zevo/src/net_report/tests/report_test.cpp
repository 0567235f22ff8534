// The report record, the preferred relay, the full-run decision and the probe plan: pure logic, no I/O.
#include <gtest/gtest.h>

#include "zevo/src/net_report/net_report.hpp"
#include "zevo/src/net_report/reportgen/reportgen.hpp"
#include "zevo/src/net_report/tests/helpers.hpp"

namespace zevo::net_report {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::ms;
using testing::url;
using testing::v4;
using testing::v6;

// Feeds hand-built probe results and latencies to the functions that build and judge a report,
// mostly through tables whose rows each start from a fresh Report. Results enter through
// update_report, or straight through update_relay where only latencies matter, and are stored per
// relay in separate maps for HTTPS, IPv4 and IPv6 discovery. Those maps then decide whether a run
// has enough answers, which relay is preferred and whether HTTPS probes are planned. The three
// relay URLs sort in the order A, B, C, which the tie and plan cases rely on.
const char* const A = "https://a.example/";
const char* const B = "https://b.example/";
const char* const C = "https://c.example/";

// The address is not tied to the probe's family, so a test can put an IPv6 address into an IPv4
// result. The default latency serves cases that look only at addresses.
ProbeReport qad4(const char* relay, SocketAddr addr, Nanos latency = 10ms) {
  return ProbeReport::qad_v4(QadProbeReport{url(relay), latency, addr});
}
ProbeReport qad6(const char* relay, SocketAddr addr, Nanos latency = 10ms) {
  return ProbeReport::qad_v6(QadProbeReport{url(relay), latency, addr});
}
ProbeReport https(const char* relay, Nanos latency) { return ProbeReport::https(HttpsProbeReport{url(relay), latency}); }

// After one address the varies flag stays unset, as there is nothing to compare; a second one sets
// it to false or true. The global address remains the first one seen.
TEST(UpdateReport, ProbeSequences) {
  struct Case {
    const char* name;
    std::vector<ProbeReport> probes;
    bool udp_v4, udp_v6;
    std::optional<SocketAddr> global_v4, global_v6;
    std::optional<bool> varies_v4, varies_v6;
    std::size_t variance_warnings;
  };
  // The IPv4 pair differs only in port and the IPv6 pair below only in address, so a change in
  // either part must count as varying.
  const auto p1 = v4("203.0.113.7", 4000), p2 = v4("203.0.113.7", 4001);
  const auto q1 = v6("2001:db8::7", 4000), q2 = v6("2001:db8::8", 4000);
  // In the third row p1 becomes the global address, p2 sets the flag to true with one warning, and
  // the returning p1 neither clears the flag nor warns again.
  const std::vector<Case> cases = {
      {"one IPv4 result", {qad4(A, p1)}, true, false, p1, {}, std::nullopt, std::nullopt, 0},
      {"two equal IPv4", {qad4(A, p1), qad4(B, p1)}, true, false, p1, {}, false, std::nullopt, 0},
      {"second differs, third equals the first", {qad4(A, p1), qad4(B, p2), qad4(C, p1)}, true, false, p1, {}, true,
       std::nullopt, 1},
      {"IPv6 address from an IPv4 probe", {qad4(A, q1)}, false, false, {}, {}, std::nullopt, std::nullopt, 0},
      {"IPv4 address from an IPv6 probe", {qad6(A, p1)}, false, false, {}, {}, std::nullopt, std::nullopt, 0},
      {"two IPv6, different", {qad6(A, q1), qad6(B, q2)}, false, true, {}, q1, std::nullopt, true, 1},
      {"both families", {qad4(A, p1), qad6(A, q1), qad4(B, p1), qad6(B, q1)}, true, true, p1, q1, false, false, 0},
      {"HTTPS only", {https(A, 30ms)}, false, false, {}, {}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created per row, so the warning count starts from zero each time.
    LogLines logs("zevo::net_report=warn");
    Report r;
    for (const auto& p : c.probes) update_report(r, p);
    EXPECT_EQ(r.udp_v4, c.udp_v4);
    EXPECT_EQ(r.udp_v6, c.udp_v6);
    EXPECT_EQ(r.global_v4, c.global_v4);
    EXPECT_EQ(r.global_v6, c.global_v6);
    EXPECT_EQ(r.mapping_varies_by_dest_ipv4, c.varies_v4);
    EXPECT_EQ(r.mapping_varies_by_dest_ipv6, c.varies_v6);
    EXPECT_EQ(logs.with("detected by QAD varies by destination").size(), c.variance_warnings);
  }
}

// The address is dropped but the round trip was real, so the 12 ms still enters the IPv4 map,
// chosen by the kind of probe and not by the address.
TEST(UpdateReport, WrongFamilyCountsOnlyAsLatencyAndWarns) {
  LogLines logs("zevo::net_report=warn");
  Report r;
  update_report(r, qad4(A, v6("2001:db8::1", 5), 12ms));
  EXPECT_EQ(r.relay_latency.ipv4.at(url(A)), 12ms);
  EXPECT_EQ(logs.with("received IPv6 address from IPv4 QAD: [2001:db8::1]:5").size(), 1u);
}

TEST(RelayLatencies, KeepsTheShortestPerRelayAndKind) {
  Report r;
  // The shortest value stands in the middle, so keeping the first (40 ms) or the last (35 ms)
  // would both fail.
  for (auto d : {40ms, 30ms, 35ms}) update_report(r, https(A, d));
  EXPECT_EQ(r.relay_latency.https.at(url(A)), 30ms);

  RelayLatencies x, y;
  x.update_relay(url(A), 20ms, ProbeProto::Https);
  x.update_relay(url(A), 50ms, ProbeProto::QadIpv4);
  y.update_relay(url(A), 30ms, ProbeProto::Https);
  y.update_relay(url(A), 10ms, ProbeProto::QadIpv4);
  y.update_relay(url(B), 5ms, ProbeProto::QadIpv6);
  // Each side holds one of the shorter values: HTTPS stays at 20 ms from x, IPv4 drops to 10 ms
  // from y, and B, known only to y, is added.
  x.merge(y);
  EXPECT_EQ(x.https.at(url(A)), 20ms);
  EXPECT_EQ(x.ipv4.at(url(A)), 10ms);
  EXPECT_EQ(x.ipv6.at(url(B)), 5ms);
  EXPECT_FALSE(x.ipv6.contains(url(A)));  // kinds never mix
}

// The two builds differ by one millisecond in a single HTTPS latency; addresses and flags are the
// same.
TEST(Report, EqualityCoversLatencies) {
  auto build = [](Nanos last) {
    Report r;
    update_report(r, qad4(A, v4("203.0.113.1", 1)));
    update_report(r, https(B, last));
    return r;
  };
  EXPECT_EQ(build(20ms), build(20ms));
  EXPECT_NE(build(20ms), build(21ms));
}

// With one family present, a full run needs two discovery answers and another run one. With both,
// each must have answered, and a full run needs a third answer: 1+1 is too few, 2+1 is enough.
// HTTPS answers from all three relays suffice in any case. Answers of a family that is not present
// do not count, as the last row shows with five of each.
TEST(HaveEnoughReports, Table) {
  struct Case {
    bool have_v4, have_v6, full;
    std::size_t i, j, k, relays;
    bool enough;
  };
  const std::vector<Case> cases = {
      {false, true, true, 0, 1, 0, 3, false},  {false, true, true, 0, 2, 0, 3, true},
      {false, true, false, 0, 1, 0, 3, true},  {true, false, true, 1, 0, 0, 3, false},
      {true, false, true, 2, 0, 0, 3, true},   {true, false, false, 1, 0, 0, 3, true},
      {true, true, true, 1, 1, 1, 3, false},   {true, true, false, 1, 1, 1, 3, true},
      {true, true, true, 2, 1, 0, 3, true},    {true, true, true, 1, 2, 0, 3, true},
      {true, true, false, 2, 0, 0, 3, false},  {false, false, true, 0, 0, 2, 3, false},
      {false, false, false, 0, 0, 3, 3, true}, {true, true, true, 1, 1, 3, 3, true},
      {false, false, true, 5, 5, 0, 3, false},
  };
  // Five URLs because the last row asks for five answers per kind. The relay count passed to the
  // function is a separate number and stays at 3.
  const char* relays[] = {"https://r0.example/", "https://r1.example/", "https://r2.example/",
                          "https://r3.example/", "https://r4.example/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "v4=" << c.have_v4 << " v6=" << c.have_v6 << " full=" << c.full
                                      << " i=" << c.i << " j=" << c.j << " k=" << c.k);
    Report r;
    // Latencies are stored per relay, so each answer needs its own URL; repeating one would still
    // count as a single answer.
    for (std::size_t n = 0; n < c.i; ++n) r.relay_latency.update_relay(url(relays[n]), 1ms, ProbeProto::QadIpv4);
    for (std::size_t n = 0; n < c.j; ++n) r.relay_latency.update_relay(url(relays[n]), 1ms, ProbeProto::QadIpv6);
    for (std::size_t n = 0; n < c.k; ++n) r.relay_latency.update_relay(url(relays[n]), 1ms, ProbeProto::Https);
    EXPECT_EQ(have_enough_reports(c.have_v4, c.have_v6, c.full, c.relays, r), c.enough);
  }
}

// The first two arguments each force a full run by themselves, even with no time passed. Otherwise
// the time since the last full run must exceed 300 s, so one nanosecond more tips it.
TEST(DecideFull, ExactlyThreeHundredSecondsIsNotMore) {
  const quorvel::rt::Instant t0 = quorvel::rt::ManualClock().now();
  EXPECT_FALSE(decide_full(false, false, t0, t0 + 299'999ms));
  EXPECT_FALSE(decide_full(false, false, t0, t0 + 300s));
  EXPECT_TRUE(decide_full(false, false, t0, t0 + 300s + 1ns));
  EXPECT_FALSE(decide_full(false, false, t0 + 10s, t0));  // a clock that went back: no time passed
  EXPECT_TRUE(decide_full(true, false, t0, t0));
  EXPECT_TRUE(decide_full(false, true, t0, t0));
  for (auto r : {UpdateReason::Periodic, UpdateReason::PortmapUpdated, UpdateReason::LinkChangeMinor})
    EXPECT_FALSE(forces_full(r)) << update_reason_name(r);
  for (auto r : {UpdateReason::LinkChangeMajor, UpdateReason::RelayMapChange})
    EXPECT_TRUE(forces_full(r)) << update_reason_name(r);
}

struct Latency {
  const char* relay;
  ProbeProto kind;
  Nanos d;
};
Report with_latencies(const std::vector<Latency>& ls) {
  Report r;
  for (const auto& l : ls) r.relay_latency.update_relay(url(l.relay), l.d, l.kind);
  return r;
}

// The shortest latency wins, but a previous relay that is still measured is kept unless the best
// is at most two thirds of its latency. With 30 ms before, 21 ms is not enough and 20 ms is.
TEST(PreferredRelay, Choice) {
  using P = ProbeProto;
  struct Case {
    const char* name;
    std::vector<Latency> now;
    std::optional<const char*> previous;
    std::vector<std::pair<std::chrono::seconds, std::vector<Latency>>> history;  // age, latencies
    std::optional<const char*> chosen;
  };
  // In the ipv6 row, A's 30 ms sets the limit at 20 ms, so B's 21 ms loses; A's HTTPS 90 ms would
  // have let B win. The tie goes to C because HTTPS latencies are walked first. With recent
  // history A counts as 10 ms instead of 50 and beats B's 30.
  const std::vector<Case> cases = {
      {"no latency at all", {}, {}, {}, std::nullopt},
      {"shortest wins", {{A, P::Https, 30ms}, {B, P::Https, 20ms}}, {}, {}, B},
      {"previous kept at 21 of 30", {{A, P::Https, 30ms}, {B, P::Https, 21ms}}, A, {}, A},
      {"previous replaced at 20 of 30", {{A, P::Https, 30ms}, {B, P::Https, 20ms}}, A, {}, B},
      {"previous not measured now", {{B, P::Https, 29ms}, {C, P::Https, 30ms}}, A, {}, B},
      {"previous's ipv6 latency counts over its https one",
       {{A, P::Https, 90ms}, {A, P::QadIpv6, 30ms}, {B, P::QadIpv4, 21ms}}, A, {}, A},
      {"tie: first of the walk", {{B, P::QadIpv4, 20ms}, {A, P::QadIpv4, 20ms}, {C, P::Https, 20ms}}, {}, {}, C},
      {"recent history counts", {{A, P::Https, 50ms}, {B, P::Https, 30ms}}, {}, {{100s, {{A, P::Https, 10ms}}}}, A},
      {"history older than 300 s does not", {{A, P::Https, 50ms}, {B, P::Https, 30ms}}, {},
       {{301s, {{A, P::Https, 10ms}}}}, B},
      {"a relay only in history is never chosen", {{B, P::Https, 30ms}}, {}, {{10s, {{C, P::Https, 1ms}}}}, B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Moved well past the clock's start, so that subtracting an age of up to 301 s stays after it.
    const quorvel::rt::Instant now = quorvel::rt::ManualClock().now() + 1000s;
    std::map<quorvel::rt::Instant, Report> history;
    for (const auto& [age, ls] : c.history) history.emplace(now - age, with_latencies(ls));
    Report r = with_latencies(c.now);
    std::optional<RelayUrl> previous;
    if (c.previous) previous = url(*c.previous);
    // Takes the history by reference and prunes it as well as setting the preferred relay, which
    // is why each row builds its own map.
    choose_preferred_relay(history, r, now, previous);
    if (c.chosen) {
      ASSERT_TRUE(r.preferred_relay);
      EXPECT_EQ(r.preferred_relay->to_string(), *c.chosen);
    } else {
      EXPECT_FALSE(r.preferred_relay);
    }
    for (const auto& [t, h] : history) EXPECT_LE(now - t, kHistoryWindow);  // old entries removed
  }
}

// A plan holds one set of delayed HTTPS probes per relay, in the map's sorted order although B was
// given first. The QadIpv4 entry in the protocol set adds nothing to it.
TEST(ProbePlan, ChoiceAndForm) {
  const auto relays = testing::relay_map({B, A});
  const std::set<ProbeProto> with_https{ProbeProto::Https, ProbeProto::QadIpv4};
  const Timings t;
  auto full = choose_probe_plan(std::nullopt, relays, with_https, t.https_probe_delays);
  EXPECT_EQ(probe_plan_debug(full),
            "ProbePlan {\n"
            "    ProbeSet(\"Https\") {\n"
            "        200ms to https://a.example/,\n"
            "        300ms to https://a.example/,\n"
            "        400ms to https://a.example/,\n"
            "    }\n"
            "    ProbeSet(\"Https\") {\n"
            "        200ms to https://b.example/,\n"
            "        300ms to https://b.example/,\n"
            "        400ms to https://b.example/,\n"
            "    }\n"
            "}\n");
  Report measured;
  measured.relay_latency.update_relay(url(A), 5ms, ProbeProto::QadIpv4);  // a QUIC latency is enough
  // One latency for A alone empties the whole plan, including the probes for B.
  EXPECT_TRUE(choose_probe_plan(measured, relays, with_https, t.https_probe_delays).empty());
  EXPECT_EQ(probe_plan_debug({}), "ProbePlan {\n}\n");
  // A previous report without latencies is treated like no previous report: both relays get their
  // set again.
  EXPECT_EQ(choose_probe_plan(Report{}, relays, with_https, t.https_probe_delays).size(), 2u);
  // Without HTTPS among the protocols, or without relays, the plan is empty and not an error.
  EXPECT_TRUE(choose_probe_plan(std::nullopt, relays, {ProbeProto::QadIpv4}, t.https_probe_delays).empty());
  EXPECT_TRUE(choose_probe_plan(std::nullopt, relay::RelayMap{}, with_https, t.https_probe_delays).empty());
}

}  // namespace
}  // namespace zevo::net_report
