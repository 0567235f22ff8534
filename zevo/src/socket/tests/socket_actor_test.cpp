/*
 * Calls the handlers of the socket actor one by one, without its running loop, and checks what
 * they do to the fakes around it. ActorFixture supplies a hand-moved clock, a network monitor, a
 * socket binder, a port mapper, a relay, an address lookup and a report client. Link changes,
 * reports, messages and timer ticks go in through the on_ methods; rebinds, relay messages,
 * published addresses, log lines and deadlines come out. A deadline passes only when a test
 * advances the clock and then calls the matching handler. Started reports are brought to their end
 * with finish_reports, so until then a run counts as going on.
 */
#include "zevo/src/socket/socket_actor.hpp"

#include <gtest/gtest.h>

#include "zevo/src/socket/tests/actor_fixture.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"

namespace zevo {
namespace {

using namespace std::chrono_literals;
using testing::ActorFixture;
using testing::lan_state;
using testing::sa;

// Runs an awaited action of the actor on the fixture's context.
void run(ActorFixture& f, boost::asio::awaitable<void> a) {
  bool done = false;
  boost::asio::co_spawn(f.io, std::move(a), [&done](std::exception_ptr e) {
    // Thrown from the completion handler, the exception leaves through run() below and fails the
    // test instead of being lost.
    if (e) std::rethrow_exception(e);
    done = true;
  });
  // A context whose earlier run() ran out of work stays stopped, and run() would then return at
  // once without touching the coroutine.
  f.io.restart();
  f.io.run();
  // run() also returns when the coroutine is suspended with no work left to wake it, so this
  // catches an action that never finished.
  ASSERT_TRUE(done);
}

// Gives a state that differs from its input by one address on eth0, which the actor takes for a
// minor change. A state without an eth0 comes back unchanged.
InterfaceState with_link_local(InterfaceState st, const char* v6) {
  for (auto& i : st.interfaces)
    if (i.name == "eth0") i.addrs.push_back(InterfaceAddr{boost::asio::ip::make_address(v6), 64, {}});
  return st;
}

// Drives the retry by hand: every deadline the actor asks for is met exactly. Gives the deadlines as offsets from
// `start`, up to the one at which the change was handed on.
std::vector<std::chrono::milliseconds> run_retry(ActorFixture& f, quorvel::rt::Instant start,
                                                 const std::function<void(std::size_t)>& before_deadline = {}) {
  std::vector<std::chrono::milliseconds> offsets;
  // The bound of 20 ends the test with a wrong list of offsets, not a hang, should the actor keep
  // arming itself.
  for (std::size_t i = 0; i < 20 && f.actor->retry_deadline(); ++i) {
    const auto d = *f.actor->retry_deadline();
    offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d - start));
    f.clock->advance(d - f.clock->now());
    // Runs when the clock has reached the deadline but before the actor looks, so a route set here
    // is seen at this same deadline.
    if (before_deadline) before_deadline(i);
    f.actor->on_retry_deadline();
  }
  return offsets;
}

// A change seen while there is no default route is held back and retried with growing waits. It is
// passed on once, either when the route is back or when the waiting has gone on long enough.
TEST(SocketActorRetry, WithoutADefaultRouteTheChangeWaitsThenIsHandedOnOnce) {
  using ms = std::chrono::milliseconds;
  const InterfaceState no_route = lan_state("192.168.1.5", false);

  {
    SCOPED_TRACE("no route at all: handed on at the first deadline 5 s after arming");
    ActorFixture f;
    testing::LogCapture logs;
    const auto start = f.clock->now();
    f.monitor->set(no_route);
    f.actor->on_link_change(no_route);  // the route went away: a major change
    EXPECT_TRUE(f.handed_on().empty());
    // The waits are 100, 200, 400 and 800 ms and then 1000 ms each, which puts the deadlines at
    // 100, 300, 700, 1500 and so on. At 4500 ms the 5 s are not yet over, so one more wait follows
    // and the change goes out at 5500 ms, still without a route.
    EXPECT_EQ(run_retry(f, start),
              (std::vector<ms>{ms(100), ms(300), ms(700), ms(1500), ms(2500), ms(3500), ms(4500), ms(5500)}));
    EXPECT_EQ(f.handed_on(), (std::vector<bool>{true}));
    // Seven of the eight deadlines retry; the eighth hands the change on and logs no retry.
    EXPECT_EQ(logs.with("no default route yet, retrying").size(), 7u);
    EXPECT_EQ(logs.with("no default route yet, retrying").front().field("interval"), "100ms");
    EXPECT_FALSE(f.actor->retry_deadline());
    // The major change asked for its report before the route was looked at.
    f.finish_reports();
    EXPECT_EQ(f.reports->started(), (std::vector<ReportReason>{ReportReason::LinkChangeMajor}));
  }
  {
    SCOPED_TRACE("the route comes back before the third retry");
    ActorFixture f;
    const auto start = f.clock->now();
    f.monitor->set(no_route);
    f.actor->on_link_change(no_route);
    auto offsets = run_retry(f, start, [&](std::size_t i) {
      // Index 1 is the second deadline, at 300 ms. Only the monitor is told of the route, with no
      // call to on_link_change, so the actor has to read the monitor's current state at each
      // deadline.
      if (i == 1) f.monitor->set(lan_state("192.168.1.5", true));
    });
    EXPECT_EQ(offsets, (std::vector<ms>{ms(100), ms(300)}));
    EXPECT_EQ(f.handed_on(), (std::vector<bool>{true}));
  }
  {
    SCOPED_TRACE("two minor and one major change while armed: one hand-on, major, deadline kept");
    ActorFixture::Options o;
    // Starting without a route makes the first change a minor one; from the usual start, losing
    // the route would itself be major.
    o.initial = no_route;
    ActorFixture f(o);
    const auto start = f.clock->now();
    const InterfaceState minor1 = with_link_local(no_route, "fe80::1");
    f.monitor->set(minor1);
    f.actor->on_link_change(minor1);
    ASSERT_TRUE(f.actor->retry_deadline());
    const auto first_deadline = *f.actor->retry_deadline();
    // The two steps of 30 ms bring the clock to 60 ms, short of the first deadline at 100 ms.
    f.clock->advance(30ms);
    const InterfaceState minor2 = with_link_local(minor1, "fe80::2");
    f.actor->on_link_change(minor2);
    f.clock->advance(30ms);
    const InterfaceState major = lan_state("192.168.1.6", false);
    f.actor->on_link_change(major);
    // Later changes join the wait already going on. If each restarted it, a link that keeps
    // changing could hold the hand-on back without end.
    EXPECT_EQ(*f.actor->retry_deadline(), first_deadline);
    auto offsets = run_retry(f, start, [&](std::size_t) { f.monitor->set(lan_state("192.168.1.6", true)); });
    EXPECT_EQ(offsets, (std::vector<ms>{ms(100)}));
    // The flag tells whether the change was major. One major change among the three is enough to
    // set it, and the minor ones get no hand-on of their own.
    EXPECT_EQ(f.handed_on(), (std::vector<bool>{true}));
  }
  {
    SCOPED_TRACE("with a route the change is handed on at once and nothing is armed");
    ActorFixture f;
    const InterfaceState minor = with_link_local(lan_state("192.168.1.5"), "fe80::1");
    f.monitor->set(minor);
    f.actor->on_link_change(minor);
    // Handed on with the flag false, since only a link-local address was added.
    EXPECT_EQ(f.handed_on(), (std::vector<bool>{false}));
    EXPECT_FALSE(f.actor->retry_deadline());
  }
}

TEST(SocketActorLinkChange, MajorRebindsChecksRelaysResetsDnsAndAsksForAReport) {
  ActorFixture f;
  testing::LogCapture logs;
  f.binder->taken_port = 40000;  // the old port went to someone else: the socket moves
  const InterfaceState moved = lan_state("10.0.0.5");
  f.monitor->set(moved);
  f.actor->on_link_change(moved);

  // The old port is asked for first, to keep the address that others know. Since it is taken, port
  // 0 lets the system choose, and the fake binder answers with 50000.
  EXPECT_EQ(f.binder->asked, (std::vector<SocketAddr>{sa("0.0.0.0", 40000), sa("0.0.0.0", 0)}));
  EXPECT_EQ(f.ip->published_local_addr().get(), sa("0.0.0.0", 50000));
  EXPECT_EQ(f.mapper->ports, (std::vector<std::uint16_t>{50000}));  // the mapping follows the socket
  EXPECT_TRUE(transport_addr_eq(f.sock->local_addrs->current().at(0), sa("0.0.0.0", 50000)));
  const auto rebound = logs.with("rebound from 0.0.0.0:40000 to 0.0.0.0:50000");
  ASSERT_EQ(rebound.size(), 1u);
  EXPECT_EQ(rebound[0].target, "zevo::socket::transports::ip");
  auto msgs = f.relay->take_actor_messages();
  ASSERT_EQ(msgs.size(), 2u);
  // Two checks go out for one rebind, told apart by this flag, and their order matters: the
  // unflagged one comes first.
  EXPECT_FALSE(std::get<RelayActorCheckConnections>(msgs[0]).after_rebind_result);
  EXPECT_TRUE(std::get<RelayActorCheckConnections>(msgs[1]).after_rebind_result);
  EXPECT_EQ(f.dns_resets, 1);
  EXPECT_EQ(f.sock->metrics->actor_link_change.get(), 1u);
  EXPECT_EQ(f.handed_on(), (std::vector<bool>{true}));
  const auto events = logs.with("");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].target, "zevo::_events::link_change");
  EXPECT_EQ(events[0].field("is_major"), "true");
  // The new state is stored, and the next change is judged against it: the minor one below differs
  // from this state by a single address.
  EXPECT_EQ(f.actor->interface_state(), moved);

  // A minor change: no rebind, no relay check, no DNS reset; its report waits behind the running one.
  const InterfaceState minor = with_link_local(moved, "fe80::5");
  f.monitor->set(minor);
  f.actor->on_link_change(minor);
  // The two requests are those of the major change; a minor one asks for no socket.
  EXPECT_EQ(f.binder->asked.size(), 2u);
  EXPECT_TRUE(f.relay->take_actor_messages().empty());
  EXPECT_EQ(f.dns_resets, 1);
  // The major change's report is still running, so this one can only be noted for later.
  EXPECT_EQ(f.actor->pending_reason(), ReportReason::LinkChangeMinor);
  EXPECT_EQ(f.handed_on(), (std::vector<bool>{true, false}));
  f.finish_reports();
  EXPECT_EQ(f.reports->started(), (std::vector<ReportReason>{ReportReason::LinkChangeMajor, ReportReason::LinkChangeMinor}));
}

TEST(SocketActorLinkChange, AFailedRebindIsLoggedAndTheNextMajorChangeTriesAgain) {
  ActorFixture f;
  testing::LogCapture logs;
  // With every bind failing, the same error is logged twice, once for the socket and once for the
  // transports as a whole.
  f.binder->fail = true;
  f.actor->on_link_change(lan_state("10.0.0.5"));
  EXPECT_EQ(logs.with("failed to rebind Address already in use (os error 98)").size(), 1u);
  EXPECT_EQ(logs.with("failed to rebind transports: Address already in use (os error 98)").size(), 1u);
  EXPECT_EQ(f.relay->take_actor_messages().size(), 2u);  // both checks go out all the same
  f.binder->fail = false;
  // Another new address, because the actor needs a further major change before it tries to bind
  // again.
  f.actor->on_link_change(lan_state("10.0.0.6"));
  // The failed attempt didn't lose the port: 40000 is asked for again and, now free, is kept.
  EXPECT_EQ(f.binder->asked.back(), sa("0.0.0.0", 40000));
  EXPECT_EQ(logs.with("rebound from 0.0.0.0:40000 to 0.0.0.0:40000").size(), 1u);
  EXPECT_TRUE(f.mapper->ports.empty());  // the port stayed: the mapping needs no word
}

// One report runs at a time, guarded by the permit. Requests made meanwhile share a single pending
// slot that each of them overwrites, so four requests here lead to two runs.
TEST(SocketActorReports, RequestsWhileARunIsGoingLeaveOnlyTheLastReasonPending) {
  ActorFixture f;
  f.actor->on_periodic_tick();  // the first timer ticks at once
  EXPECT_EQ(f.sock->metrics->actor_tick_re_stun.get(), 1u);
  EXPECT_TRUE(f.sock->report_permit.is_taken());
  f.actor->on_portmap(std::nullopt);
  f.actor->on_portmap(sa("203.0.113.5", 1234));
  f.actor->on_link_change(with_link_local(lan_state("192.168.1.5"), "fe80::9"));
  // Both port mapping requests have been overwritten by now; their reasons never reach the report
  // client.
  EXPECT_EQ(f.actor->pending_reason(), ReportReason::LinkChangeMinor);
  f.finish_reports();
  // The end of the first run starts the pending one, which empties the slot and gives the permit
  // back when it ends too.
  EXPECT_EQ(f.reports->started(), (std::vector<ReportReason>{ReportReason::Periodic, ReportReason::LinkChangeMinor}));
  EXPECT_FALSE(f.actor->pending_reason());
  EXPECT_FALSE(f.sock->report_permit.is_taken());
  EXPECT_EQ(f.sock->net_report_metrics->portmap_attempts.get(), 2u);
  EXPECT_EQ(f.mapper->procured.load(), 2);
  // A finished run with nothing pending gives the permit straight back.
  f.actor->on_report_finished();
  EXPECT_FALSE(f.sock->report_permit.is_taken());
}

// With no relays there is nothing to ask for a report, so the direct addresses are recomputed and
// published straight away, whatever the reason for the request.
TEST(SocketActorReports, AnEmptyRelayMapRecomputesAtOnceAndPushesThePeriodicTickAFullPeriodAway) {
  for (ReportReason reason : {ReportReason::Periodic, ReportReason::PortmapUpdated, ReportReason::RelayMapChange}) {
    SCOPED_TRACE(report_reason_name(reason));
    ActorFixture::Options o;
    o.relays_in_map = false;
    ActorFixture f(o);
    // Moves the clock off the time at which the actor was built, so that a timer left as it was
    // can't pass for one set anew.
    f.clock->advance(3s);
    const auto now = f.clock->now();
    switch (reason) {
      case ReportReason::Periodic: f.actor->on_periodic_tick(); break;
      case ReportReason::PortmapUpdated: f.actor->on_portmap(sa("203.0.113.5", 1234)); break;
      // This reason arrives as a message, whose handler is a coroutine and needs the context to
      // run it.
      default: run(f, f.actor->on_message(ActorRelayMapChange{})); break;
    }
    EXPECT_EQ(f.actor->periodic_deadline(), now + f.actor->periodic_period());
    EXPECT_GE(f.actor->periodic_period(), PERIODIC_STUN_MIN);
    EXPECT_FALSE(f.sock->report_permit.is_taken());
    EXPECT_FALSE(f.sock->direct_addrs.addrs().empty());
    EXPECT_GE(f.lookup->count(), 1u);
    f.finish_reports();
    // No run was left waiting either: finishing the outstanding work starts none.
    EXPECT_TRUE(f.reports->started().empty());
  }
}

TEST(SocketActorReports, AReportReachesTheRelaysWithTheHomeRelayAndReplacesTheTimer) {
  struct Case {
    const char* name;
    std::optional<const char*> home;
    std::optional<const char*> preferred;
    std::optional<const char*> expect_preferred;
  } cases[] = {
      {"no preferred relay: the home relay stands in", "https://home.test./", std::nullopt, "https://home.test./"},
      {"no preferred relay and no home relay", std::nullopt, std::nullopt, std::nullopt},
      {"a preferred relay stays", "https://home.test./", "https://near.test./", "https://near.test./"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    // Set before the report comes in, because the actor fills in the home relay while handling it.
    if (c.home) f.relay->set_home_relay(testing::relay_url(*c.home));
    f.clock->advance(1s);
    Report r;
    r.udp_v6 = true;
    r.global_v4 = sa("198.51.100.7", 40000);
    if (c.preferred) r.preferred_relay = testing::relay_url(*c.preferred);
    f.actor->on_report(NetReportValue::Value{r, ReportReason::Periodic});
    EXPECT_TRUE(f.sock->ipv6_reported->load());
    auto msgs = f.relay->take_actor_messages();
    ASSERT_EQ(msgs.size(), 1u);
    const auto& sent = std::get<RelayActorReport>(msgs[0]).report;
    EXPECT_EQ(sent.preferred_relay.has_value(), c.expect_preferred.has_value());
    if (c.expect_preferred) {
      EXPECT_EQ(relay_url_text(*sent.preferred_relay), relay_url_text(testing::relay_url(*c.expect_preferred)));
    }
    // The global address of the report becomes a direct address of type Qad.
    EXPECT_TRUE(f.sock->direct_addrs.addrs().contains(DirectAddr{sa("198.51.100.7", 40000), DirectAddrType::Qad}));
    // A full period counted from now: a report just received makes an earlier tick needless.
    EXPECT_EQ(f.actor->periodic_deadline(), f.clock->now() + f.actor->periodic_period());
  }
  // A value without a report recomputes without one and replaces the timer all the same.
  ActorFixture f;
  f.actor->on_report(NetReportValue::Value{std::nullopt, ReportReason::LinkChangeMajor});
  EXPECT_TRUE(f.relay->take_actor_messages().empty());
  EXPECT_FALSE(f.sock->ipv6_reported->load());
  EXPECT_EQ(f.actor->periodic_deadline(), f.clock->now() + f.actor->periodic_period());
}

TEST(SocketActorArms, MessagesPortMappingAndLocalAddressesCountAndActAsTheirTableSays) {
  ActorFixture f;
  testing::LogCapture logs;
  auto& m = *f.sock->metrics;

  run(f, f.actor->on_message(ActorNetworkChange{}));
  EXPECT_EQ(f.monitor->rechecks.load(), 1);
  Report r;
  r.global_v4 = sa("198.51.100.9", 41000);
  // Stored on the socket, not passed to the actor: the refresh below has to pick up the latest
  // report from there, without running a new one.
  f.sock->net_report.set(NetReportValue::Value{r, ReportReason::Periodic});
  run(f, f.actor->on_message(ActorDirectAddrRefresh{}));
  EXPECT_TRUE(f.sock->direct_addrs.addrs().contains(DirectAddr{sa("198.51.100.9", 41000), DirectAddrType::Qad}));
  EXPECT_EQ(m.actor_tick_msg.get(), 2u);
  EXPECT_EQ(logs.with("tick: msg").back().field("msg"), "DirectAddrRefresh");

  f.actor->on_portmap(sa("203.0.113.5", 1234));
  f.actor->on_portmap(std::nullopt);
  EXPECT_EQ(m.actor_tick_portmap_changed.get(), 2u);
  // Both calls count as a change of the mapping, but only the one that brings an address counts as
  // an update.
  EXPECT_EQ(f.sock->net_report_metrics->portmap_external_address_updated.get(), 1u);
  EXPECT_EQ(logs.with("external address updated: Some(203.0.113.5:1234)").size(), 1u);
  EXPECT_EQ(logs.with("external address updated: None").size(), 1u);

  const auto published = f.lookup->count();
  // An empty list publishes nothing, so the addresses published before stay in place.
  f.actor->on_local_addrs(LocalAddrList{});
  EXPECT_EQ(f.lookup->count(), published);
  f.actor->on_local_addrs(LocalAddrList{{sa("0.0.0.0", 40000)}});
  EXPECT_EQ(f.lookup->count(), published + 1);
  EXPECT_EQ(logs.with("local addrs").back().field("addrs"), "[Ip(0.0.0.0:40000)]");

  EXPECT_FALSE(f.actor->inbox_closed());
  EXPECT_FALSE(f.actor->portmap_closed());
  f.actor->on_inbox_closed();
  f.actor->on_portmap_closed();
  f.actor->on_link_change_closed();
  EXPECT_TRUE(f.actor->inbox_closed());
  EXPECT_TRUE(f.actor->portmap_closed());
  // Each of the three closed sources counts once here. The inbox and the port mapper also leave a
  // flag behind that marks them as closed.
  EXPECT_EQ(m.actor_tick_other.get(), 3u);
  f.actor->on_report_stopped();
  f.actor->on_local_addrs_stopped();
  f.actor->on_report_finished_closed();
  EXPECT_EQ(logs.with("net report watcher stopped").size(), 1u);
  EXPECT_EQ(logs.with("local addr watcher stopped").size(), 1u);
  EXPECT_EQ(logs.with("direct addr watcher died").size(), 1u);
}

TEST(PeriodicStun, PeriodStaysWithinItsRangeAndTheFirstTickComesAtOnceOrAPeriodLater) {
  ActorFixture f;
  // The period is drawn from the socket's random source, so many seeds are tried to cover the
  // range. Even seeds ask for a delayed first tick, odd ones for an immediate one.
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    f.sock->random = std::make_shared<quorvel::rt::SeededRandom>(seed);
    const bool delayed = seed % 2 == 0;
    const auto now = f.clock->now();
    auto t = schedule_periodic_stun(*f.sock, delayed);
    ASSERT_GE(t.period, PERIODIC_STUN_MIN);
    ASSERT_LE(t.period, PERIODIC_STUN_MAX);
    ASSERT_EQ(t.next, delayed ? now + t.period : now);
  }
  // Ticks come one period apart; one that is early does nothing.
  ActorFixture g;
  g.actor->on_periodic_tick();
  g.finish_reports();
  const auto period = g.actor->periodic_period();
  // One millisecond short of the deadline the tick must change nothing; with the last millisecond
  // added, the deadline is met exactly and that is enough.
  g.clock->advance(period - 1ms);
  g.actor->on_periodic_tick();
  EXPECT_EQ(g.sock->metrics->actor_tick_re_stun.get(), 1u);
  g.clock->advance(1ms);
  g.actor->on_periodic_tick();
  EXPECT_EQ(g.sock->metrics->actor_tick_re_stun.get(), 2u);
}

// A route interface alone is not enough, and neither is an address family alone.
TEST(NetworkChange, DefaultRouteNeedsAnInterfaceAndAnAddressFamily) {
  struct Case {
    const char* name;
    bool route, v4, v6, expect;
  } cases[] = {
      {"route and IPv4", true, true, false, true},
      {"route and IPv6", true, false, true, true},
      {"route without any family", true, false, false, false},
      {"no route", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceState st;
    // Only the IPv6 route field is filled, even in the IPv4 row that expects true: the family of
    // the route need not match the family of the address.
    if (c.route) st.default_route_interface_v6 = "eth0";
    st.have_v4 = c.v4;
    st.have_v6 = c.v6;
    EXPECT_EQ(has_default_route(st), c.expect);
  }
}

}  // namespace
}  // namespace zevo
