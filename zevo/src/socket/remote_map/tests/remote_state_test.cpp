// One remote's actor against scripted connections on a manual clock: datagram fan-out, opening paths, hole
// punching and path selection.
#include <gtest/gtest.h>

#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;

const SocketAddr A = addr("192.0.2.1", 4000);
const SocketAddr B = addr("198.51.100.2", 4000);
const SocketAddr OWN = addr("203.0.113.5", 5000);

// A direct path without a local side, the form in which selections are compared in these tests.
NetworkPath ip(const SocketAddr& a) { return NetworkPathIp{a, std::nullopt}; }
RelayUrl relay1() { return relay_url("https://relay1.example/"); }
RelayUrl relay2() { return relay_url("https://relay2.example/"); }

// Keeps the order of the polls, so a comparison checks the order of sending as well as the set of
// paths.
std::vector<std::string> texts(const std::vector<FakeSender::Call>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(network_path_text(c.path));
  return out;
}

// Goes through the three states of sending: no path known, several known with none selected, and
// one selected. The log and the task count tell a dropped datagram from one that is merely waiting
// for its task to run.
TEST(Fanout, EveryKnownPathButOurOwnUntilOneIsSelectedThenOnlyThatOne) {
  ActorFixture f;
  f.start();
  f.direct->set({DirectAddr{OWN, DirectAddrType::Local}});
  // Without this turn the actor would not yet know OWN as its own address, and the fan-out below
  // could not skip it.
  f.settle();  // the loop takes the new local addresses
  LogCapture logs;
  f.send_datagram();
  EXPECT_EQ(logs.with("Cannot send datagrams: No paths to remote endpoint known").size(), 1u);
  EXPECT_EQ(f.actor->send_task_count(), 0u);

  // Our own address is skipped; the rest get the datagram, sharing one payload.
  f.resolve({A, OWN, TransportsAddrRelay{relay1(), remote_id()}});
  logs.clear();
  f.send_datagram(1200);
  EXPECT_EQ(logs.with("not sending datagram to our own address").size(), 1u);
  // One task serves both remaining paths; the count is per datagram, not per path.
  EXPECT_EQ(f.actor->send_task_count(), 1u);
  EXPECT_TRUE(f.sender->calls.empty());  // a task first runs when the loop polls the set
  f.settle();
  ASSERT_EQ(f.sender->calls.size(), 2u);
  EXPECT_EQ(texts(f.sender->calls),
            (std::vector<std::string>{"Ip(192.0.2.1:4000)", "Relay(https://relay1.example/, " +
                                                                remote_id().fmt_short() + ")"}));
  // Equal pointers show that the fan-out hands each path the same buffer and makes no copy.
  EXPECT_EQ(f.sender->calls[0].data, f.sender->calls[1].data);
  EXPECT_EQ(f.sender->calls[0].len, 1200u);
  EXPECT_EQ(f.actor->send_task_count(), 0u);

  // A selected path (here with a local side) takes the datagram alone, without its local side.
  f.add_connection(1, true, std::nullopt);
  // The connection was adopted without a path 0, so the path added next is its only one and the
  // selection can fall on nothing else.
  auto c = std::static_pointer_cast<FakeConnection>(f.actor->connections().at(1).handle);
  // Added before the event is pushed, because Established carries only the id and the actor has to
  // look the path up on the connection.
  c->add_path(1, B, boost::asio::ip::make_address("10.0.0.2"));
  c->set_rtt(1, 20ms);
  c->push_event(qp::Established{qp::PathId{1}});
  f.settle();
  ASSERT_TRUE(f.actor->selected_path());
  f.sender->calls.clear();
  f.send_datagram();
  f.settle();
  EXPECT_EQ(texts(f.sender->calls), (std::vector<std::string>{"Ip(198.51.100.2:4000)"}));
}

// Uses one path that stays pending and one that fails at once, so each task reports an error and
// still cannot finish. That keeps all the slots taken until the time limit clears them.
TEST(Fanout, SixteenTasksAtOnceEachEndingWithinThreeSecondsOfItsFirstRun) {
  ActorFixture f;
  f.start();
  f.resolve({A, B});
  // A's transport never takes anything; B fails.
  f.sender->scripted["Ip(192.0.2.1:4000)"] = SendResult::pending();
  f.sender->scripted["Ip(198.51.100.2:4000)"] = SendResult{SendResult::Kind::Error, "boom"};
  LogCapture logs;
  // One more than the limit: the first 16 become tasks and the 17th is dropped with a log line,
  // not queued.
  for (int i = 0; i < 17; ++i) f.send_datagram();
  EXPECT_EQ(f.actor->send_task_count(), 16u);
  EXPECT_EQ(logs.with("dropping datagram: send task limit reached").size(), 1u);
  f.settle();
  // Every task ran once: one failure logged per task, none done.
  EXPECT_EQ(logs.with("failed to send datagram: failed to send datagram to Ip { remote: 198.51.100.2:4000, local: "
                      "None }: boom")
                .size(),
            16u);
  // B's failure does not end a task while A is still pending.
  EXPECT_EQ(f.actor->send_task_count(), 16u);
  // The clock has not moved since the first run, so this is 2999 ms into the limit and nothing may
  // end yet. The next 1 ms makes it exactly 3 s, and all 16 end together.
  f.advance(2999ms);
  f.settle();
  EXPECT_EQ(f.actor->send_task_count(), 16u);
  f.advance(1ms);
  f.settle();
  EXPECT_EQ(f.actor->send_task_count(), 0u);
  EXPECT_EQ(logs.with("Datagram send timed out").size(), 16u);
  // Room again.
  f.send_datagram();
  EXPECT_EQ(f.actor->send_task_count(), 1u);
}

// Follows one relay path through two rounds of failures and a retry. Each client's opened list
// grows by one per attempt, so the sizes 1, 2 and 3 below count the attempts.
TEST(OpenPath, OutOfIdsIsRetriedAfter333MsOnEveryLiveConnectionAndQueuedOnce) {
  const NetworkPath relay = NetworkPathRelay{relay1(), remote_id()};
  auto selector = std::make_shared<ScriptedSelector>();
  ActorFixture g(selector);
  g.start();
  auto g1 = g.add_connection(1, true, std::nullopt);
  auto g2 = g.add_connection(2, true, std::nullopt);
  auto gs = g.add_connection(3, false, std::nullopt);
  // Selection opens the path on every connection; the two failures queue it once, due 333 ms after the second.
  g1->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::MaxPathIdReached, {}}));
  // The selector has no pick yet, so the failure scripted for the first client is not used up here
  // and waits for the next select_path.
  g.actor->select_path();  // nothing selected yet: nothing opened
  EXPECT_TRUE(g1->opened.empty());
  g.advance(10ms);
  g2->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::RemoteCidsExhausted, {}}));
  selector->pick = relay;
  g.actor->select_path();
  EXPECT_EQ(g1->opened.size(), 1u);
  EXPECT_EQ(g2->opened.size(), 1u);
  EXPECT_TRUE(gs->opened.empty());  // the accepting side opens nothing
  // Both clients failed on the same path, but the queue holds paths, not pairs of path and
  // connection, so there is one entry.
  EXPECT_EQ(g.actor->pending_open_paths().size(), 1u);
  EXPECT_EQ(g.actor->scheduled_path_open(), g.now() + 333ms);
  // A second failure before the deadline moves it; the path stays queued once.
  g.advance(100ms);
  g1->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::MaxPathIdReached, {}}));
  g2->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::MaxPathIdReached, {}}));
  g.actor->select_path();
  EXPECT_EQ(g.actor->pending_open_paths().size(), 1u);
  // The first deadline was 333 ms after the first failures. These come 100 ms later, so the retry
  // is now due 433 ms after those first ones.
  EXPECT_EQ(g.actor->scheduled_path_open(), g.now() + 333ms);
  // The path being opened is the selected one, so it starts as Available; relays opened on
  // adoption start as Backup.
  EXPECT_EQ(g1->opened[0].status, qp::PathStatus::Available);
  // A connection only deals in socket addresses, so a relay path is opened under the mapped
  // address that stands for its URL and endpoint.
  EXPECT_EQ(g1->opened[0].remote,
            relay_mapped_addr_for(g.maps->relay_addrs, relay1(), remote_id()).socket_addr());

  g.advance(332ms);
  g.settle();
  // Still two attempts at 332 ms: the retry must not come early. The remaining 1 ms makes it due.
  EXPECT_EQ(g1->opened.size(), 2u);
  g.advance(1ms);
  auto arms = g.settle();
  EXPECT_NE(std::find(arms.begin(), arms.end(), LoopArm::ScheduledPathOpen), arms.end());
  EXPECT_EQ(g1->opened.size(), 3u);
  EXPECT_EQ(g2->opened.size(), 3u);
  EXPECT_FALSE(g.actor->scheduled_path_open());
  // The third attempt finds no scripted result on either client and succeeds, so nothing is queued
  // again.
  EXPECT_TRUE(g.actor->pending_open_paths().empty());
  // Other refusals are given up.
  selector->pick = ip(A);
  // Only running out of path ids or connection ids is worth waiting for. A validation failure is
  // logged and leaves no retry behind.
  g1->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::ValidationFailed, {}}));
  LogCapture logs;
  g.actor->select_path();
  EXPECT_EQ(logs.with("Opening path failed").size(), 1u);
  EXPECT_TRUE(g.actor->pending_open_paths().empty());
}

// One connection gets paths 0 to A, 1 to B and 2 through a relay, plus an event for an id it does
// not have. The counters, the id map, the watcher and the path table must then agree on three
// paths.
TEST(OpenPath, RecordsOpenedPathsWithTheirCountsStatusesAndRelayIdleTimeout) {
  ActorFixture f;
  f.start();
  std::vector<ResolveResult> replies;
  f.resolve({}, &replies);  // queued: nothing known yet
  std::shared_ptr<PathWatcher> w;
  auto c = f.add_connection(1, true, A, &w);
  ASSERT_EQ(replies.size(), 1u);  // the first opened path answers it
  // A ResolveResult that tests true carries an error, so false means the remote was resolved.
  EXPECT_FALSE(replies[0]);
  c->add_path(1, B);
  c->push_event(qp::Established{qp::PathId{1}});
  const auto relay_addr = relay_mapped_addr_for(f.maps->relay_addrs, relay1(), remote_id()).socket_addr();
  c->add_path(2, relay_addr);
  c->push_event(qp::Established{qp::PathId{2}});
  c->push_event(qp::Established{qp::PathId{7}});  // no such path: nothing recorded
  f.settle();
  EXPECT_EQ(f.metrics->paths_direct.get(), 2u);
  EXPECT_EQ(f.metrics->paths_relay.get(), 1u);
  // Counted per connection: the two direct paths still make one direct connection.
  EXPECT_EQ(f.metrics->num_conns_direct.get(), 1u);
  EXPECT_EQ(f.metrics->transport_ip_paths_added.get(), 2u);
  EXPECT_EQ(f.metrics->transport_relay_paths_added.get(), 1u);
  // Only the relay path gets an idle timeout set; the direct paths 0 and 1 are left alone.
  ASSERT_EQ(c->idle_timeouts.size(), 1u);
  EXPECT_EQ(c->idle_timeouts[0], std::make_pair(PathIdValue{2}, std::chrono::nanoseconds(30s)));
  EXPECT_EQ(f.actor->connections().at(1).path_id_map.size(), 3u);
  EXPECT_EQ(w->entries().size(), 3u);
  // The table is keyed by transport address, so the relay is found under its URL and endpoint id,
  // not under the mapped address the connection uses.
  for (const auto& key : {TransportsAddr{A}, TransportsAddr{B}, TransportsAddr{TransportsAddrRelay{relay1(), remote_id()}}})
    EXPECT_EQ(f.actor->path_table().find(key)->status.kind, AddrStatus::Kind::Open);
}

TEST(AddConnection, AClientOnADirectFirstPathOpensEveryRelayPathTheServerNone) {
  // A client dials the peer's mixed address, which names no transport: its path 0 is that.
  const SocketAddr mixed(boost::asio::ip::make_address("fd15:70a:510b:0:1:2:3:4"), 12345);
  for (bool client : {true, false}) {
    for (const auto& first : {A, mixed}) {
      SCOPED_TRACE(std::string(client ? "client" : "server") + " on " + first.to_string());
      ActorFixture f(std::make_shared<ScriptedSelector>());
      f.start();
      // The relays must be in the path table before the connection is added, since adoption opens
      // those known at that moment.
      f.resolve({TransportsAddrRelay{relay1(), remote_id()}, TransportsAddrRelay{relay2(), remote_id()}});
      auto c = f.add_connection(1, client, first);
      EXPECT_EQ(c->opened.size(), client ? 2u : 0u);
      // The selector picks nothing here, so these opens come from the adoption itself and ask for
      // Backup, not Available.
      for (const auto& o : c->opened) EXPECT_EQ(o.status, qp::PathStatus::Backup);
      EXPECT_EQ(f.metrics->num_conns_opened.get(), 1u);
    }
  }
  {
    // A first path through a relay needs no other relay opened.
    ActorFixture f(std::make_shared<ScriptedSelector>());
    f.start();
    f.resolve({TransportsAddrRelay{relay1(), remote_id()}});
    auto c = f.add_connection(1, true, relay_mapped_addr_for(f.maps->relay_addrs, relay1(), remote_id()).socket_addr());
    EXPECT_TRUE(c->opened.empty());
  }
  // The same connection added again replaces its entry; holders of the old watcher see it closed.
  {
    ActorFixture f;
    f.start();
    std::shared_ptr<PathWatcher> first, second;
    auto c = f.add_connection(1, true, A, &first);
    // The same id is adopted a second time, so the map still holds one entry while a new watcher
    // is handed out.
    f.actor->handle_message(RemoteAddConnection{c, [&second](std::shared_ptr<PathWatcher> w) { second = w; }});
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->closed());
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(f.actor->connections().size(), 1u);
  }
  // A reply nobody waits for still adopts the connection.
  ActorFixture f;
  f.start();
  auto c = std::make_shared<FakeConnection>(5, true);
  f.actor->handle_message(RemoteAddConnection{c, nullptr});
  EXPECT_EQ(f.actor->connections().count(5), 1u);
}

// The actor brings the connection's candidates in line with its direct addresses by set
// difference. It wants A and B and the connection has B and C, so A is added, C is removed and B
// is not touched.
TEST(AddConnection, AdvertisesExactlyTheLocalDirectAddresses) {
  ActorFixture f;
  const SocketAddr C = addr("10.9.9.9", 3);
  // A is listed under two types but is one address, so it must be advertised once.
  f.direct->set({DirectAddr{A, DirectAddrType::Local}, DirectAddr{A, DirectAddrType::Qad},
                 DirectAddr{B, DirectAddrType::Portmapped}});
  f.start();
  auto c = std::make_shared<FakeConnection>(1, true);
  // Built by hand and not with add_connection, because the candidates and the scripted error must
  // be in place before adoption compares them.
  c->local = {B, C};
  c->add_error = qp::NatTraversalError{qp::NatTraversalError::Kind::LimitReached, std::nullopt};
  LogCapture logs;
  f.actor->handle_message(RemoteAddConnection{c, nullptr});
  EXPECT_EQ(c->added, (std::vector<SocketAddr>{A}));
  // The removal still happens although adding A was refused just before.
  EXPECT_EQ(c->removed, (std::vector<SocketAddr>{C}));
  EXPECT_EQ(logs.with("failed adding local addr: advertised address limit reached").size(), 1u);
  // Without the extension nothing is touched.
  auto d = std::make_shared<FakeConnection>(2, true);
  d->local_error = qp::NatTraversalError{qp::NatTraversalError::Kind::ExtensionNotNegotiated, std::nullopt};
  f.actor->handle_message(RemoteAddConnection{d, nullptr});
  EXPECT_TRUE(d->added.empty());
  EXPECT_EQ(logs.with("failed to get local nat candidates: NAT traversal not negotiated on this connection").size(), 1u);
}

// Runs on one timeline: a refused attempt, a round, a skipped attempt, the scheduled round, a
// round for a new local address, and last an attempt on a closed connection. Each step depends on
// the time and the candidates left by the one before.
TEST(Holepunch, OneRoundPerFiveSecondsWithUnchangedCandidatesNewOnesAtOnceTransientFailuresAfter100Ms) {
  ActorFixture f;
  f.direct->set({DirectAddr{OWN, DirectAddrType::Local}});
  f.start();
  LogCapture logs;
  // Only an accepting connection: no round.
  auto server = f.add_connection(1, false, std::nullopt);
  EXPECT_EQ(logs.with("not holepunching: no client connection").size(), 1u);
  EXPECT_EQ(server->rounds, 0);

  // Two clients: the smaller id drives. Its first attempt fails for want of candidates.
  auto c3 = std::make_shared<FakeConnection>(3, true);
  // Scripted before adoption, because adopting a client connection starts an attempt at once.
  c3->round_results.push_back(std::unexpected(qp::NatTraversalError{qp::NatTraversalError::Kind::NotEnoughAddresses, {}}));
  f.actor->handle_message(RemoteAddConnection{c3, nullptr});
  EXPECT_EQ(c3->rounds, 1);
  // A refused attempt still counts in the metric, but it is not remembered as the last round, so
  // it cannot hold back the next one.
  EXPECT_EQ(f.metrics->holepunch_attempts.get(), 1u);
  EXPECT_EQ(f.actor->scheduled_holepunch(), f.now() + 100ms);
  EXPECT_FALSE(f.actor->last_hp());
  auto c2 = std::make_shared<FakeConnection>(2, true);
  c2->remote = std::vector<SocketAddr>{addr("::ffff:192.0.2.7", 4000), B};
  c2->round_results.push_back(std::vector<SocketAddr>{addr("::ffff:192.0.2.7", 4000), B});
  f.actor->handle_message(RemoteAddConnection{c2, nullptr});
  EXPECT_EQ(c2->rounds, 1);
  EXPECT_EQ(c3->rounds, 1);
  ASSERT_TRUE(f.actor->last_hp());
  const auto start = f.now();
  // The v4-mapped form is stored as plain 192.0.2.7. Otherwise the same address in its two
  // spellings would look like a new candidate.
  EXPECT_EQ(f.actor->last_hp()->remote_candidates, (std::set<SocketAddr>{addr("192.0.2.7", 4000), B}));
  EXPECT_EQ(f.actor->last_hp()->local_candidates, (std::set<SocketAddr>{OWN}));

  // 2 s later, same candidates (one even gone): skipped until start + 5 s.
  f.advance(2s);
  // B alone is a subset of the last round's addresses. Losing a candidate is nothing new, so only
  // the 5 s interval can start another round.
  c2->remote = std::vector<SocketAddr>{B};
  logs.clear();
  f.actor->do_holepunching();
  EXPECT_EQ(c2->rounds, 1);
  EXPECT_EQ(f.actor->scheduled_holepunch(), start + 5s);
  ASSERT_EQ(logs.with("not holepunching: no new addresses").size(), 1u);
  // The attempt comes 2 s after the round, so 3 s of the 5 s interval are left.
  EXPECT_EQ(logs.with("not holepunching: no new addresses")[0].field("scheduled_in"), "3s");
  f.advance(3s);
  auto arms = f.settle();
  EXPECT_NE(std::find(arms.begin(), arms.end(), LoopArm::ScheduledHolepunch), arms.end());
  EXPECT_EQ(c2->rounds, 2);

  // A new local address 1 s after a round: at once.
  f.advance(1s);
  // OWN stays and one address is added, which is enough to start a round only 1 s after the last,
  // without waiting for the interval.
  f.direct->set({DirectAddr{OWN, DirectAddrType::Local}, DirectAddr{addr("203.0.113.6", 1), DirectAddrType::Qad}});
  arms = f.settle();
  EXPECT_NE(std::find(arms.begin(), arms.end(), LoopArm::DirectAddrs), arms.end());
  EXPECT_EQ(c2->rounds, 3);

  // A closed connection's failure schedules nothing.
  c2->round_results.push_back(std::unexpected(qp::NatTraversalError{qp::NatTraversalError::Kind::Closed, {}}));
  // The new address and the 10 s both keep the attempt from being skipped as unchanged, so that it
  // reaches the connection's refusal. Unlike a lack of candidates, a closed connection gets no
  // retry.
  c2->remote = std::vector<SocketAddr>{addr("192.0.2.99", 1)};
  f.advance(10s);
  f.settle();
  f.actor->do_holepunching();
  EXPECT_FALSE(f.actor->scheduled_holepunch());
}

// Client connection with direct A, direct B and relay R, RTTs given per case.
TEST(Selection, SwitchesOnlyOnTheSelectorsRulesAndClosesOtherDirectPathsOfAClient) {
  struct Case {
    const char* name;
    bool client;
    std::chrono::milliseconds a, b, r;
    const char* selected;
    std::vector<PathIdValue> closed;
  };
  const Case cases[] = {
      {"fastest direct wins, the other direct closes", true, 10ms, 30ms, 5ms, "A", {2}},
      {"a server closes nothing", false, 10ms, 30ms, 5ms, "A", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f;
    f.start();
    const auto relay_addr = relay_mapped_addr_for(f.maps->relay_addrs, relay1(), remote_id()).socket_addr();
    auto conn = f.add_connection(1, c.client, relay_addr);  // path 0: the relay
    conn->set_rtt(0, c.r);
    conn->add_path(1, A);
    conn->set_rtt(1, c.a);
    conn->add_path(2, B);
    conn->set_rtt(2, c.b);
    conn->push_event(qp::Established{qp::PathId{1}});
    conn->push_event(qp::Established{qp::PathId{2}});
    f.settle();
    ASSERT_TRUE(f.actor->selected_path());
    EXPECT_EQ(network_path_text(*f.actor->selected_path()), "Ip(192.0.2.1:4000)");
    std::vector<PathIdValue> closed;
    for (auto [id, code] : conn->closed) {
      closed.push_back(id);
      EXPECT_EQ(code, 0x3eu);
    }
    std::sort(closed.begin(), closed.end());
    // The fake keeps closed paths, so several selections may close the same id again; only the set
    // of ids matters here.
    closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(conn->status[1], qp::PathStatus::Available);
    EXPECT_EQ(conn->status[0], qp::PathStatus::Backup);
  }

  // Hysteresis: B only 3 ms better keeps A; 6 ms better takes over.
  ActorFixture f;
  f.start();
  // An accepting connection closes no paths, so A and B both stay available for the comparison.
  auto conn = f.add_connection(1, false, A);
  conn->set_rtt(0, 20ms);
  f.settle();
  ASSERT_TRUE(f.actor->selected_path());
  conn->add_path(1, B);
  // 20 ms against 17 ms is a gain of 3 ms, too little to switch. The later 14 ms makes it 6 ms,
  // and B takes over.
  conn->set_rtt(1, 17ms);
  conn->push_event(qp::Established{qp::PathId{1}});
  // Started after A was selected, so the single selection line counted below belongs to the switch
  // to B.
  LogCapture logs;
  f.settle();
  EXPECT_TRUE(network_path_eq(*f.actor->selected_path(), ip(A)));
  EXPECT_EQ(logs.with("keeping current path").size(), 1u);
  conn->set_rtt(1, 14ms);
  // Changing the RTT tells the actor nothing. Announcing the known path again gives it an event
  // after which it selects anew.
  conn->push_event(qp::Established{qp::PathId{1}});
  f.settle();
  EXPECT_TRUE(network_path_eq(*f.actor->selected_path(), ip(B)));
  auto sel = logs.with("path selected");
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].field("prev_network_path"), "Ip(192.0.2.1:4000)");
  EXPECT_EQ(conn->status[1], qp::PathStatus::Available);
  EXPECT_EQ(conn->status[0], qp::PathStatus::Backup);
}

// With a relay selected, a client keeps a lone direct path as Backup but closes both when there
// are two.
TEST(Selection, ARelaySelectionClosesDirectPathsOnlyWhenAClientHasTwo) {
  struct Case {
    const char* name;
    bool second_direct;
    std::vector<PathIdValue> closed;
  };
  const Case cases[] = {{"one direct path stays as backup", false, {}}, {"two direct paths both close", true, {1, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto selector = std::make_shared<ScriptedSelector>();
    ActorFixture f(selector);
    f.start();
    const auto relay_addr = relay_mapped_addr_for(f.maps->relay_addrs, relay1(), remote_id()).socket_addr();
    // Set before the connection is added, so the relay is the choice from the first selection on.
    selector->pick = NetworkPathRelay{relay1(), remote_id()};
    auto conn = f.add_connection(1, true, relay_addr);
    conn->add_path(1, A);
    conn->push_event(qp::Established{qp::PathId{1}});
    if (c.second_direct) {
      conn->add_path(2, B);
      conn->push_event(qp::Established{qp::PathId{2}});
    }
    f.settle();
    std::vector<PathIdValue> closed;
    for (auto [id, code] : conn->closed) closed.push_back(id);
    std::sort(closed.begin(), closed.end());
    closed.erase(std::unique(closed.begin(), closed.end()), closed.end());
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(conn->status[0], qp::PathStatus::Available);
    if (!c.second_direct) {
      EXPECT_EQ(conn->status[1], qp::PathStatus::Backup);
    }
  }
}

// Two paths lead to the same remote, so the address must stay Open until the second is gone. An
// accepting connection is used, as it does not close the spare direct path itself.
TEST(PathEvents, AbandonedPathsUpdateTheTableWatcherAndSelection) {
  ActorFixture f;
  f.start();
  std::shared_ptr<PathWatcher> w;
  auto conn = f.add_connection(1, false, A, &w);
  conn->add_path(1, A, boost::asio::ip::make_address("10.0.0.1"));  // same remote, another local side
  conn->push_event(qp::Established{qp::PathId{1}});
  f.settle();
  ASSERT_TRUE(w->selected());
  // Both paths have the default 100 ms, so the test reads which one was selected and does not
  // assume it.
  const auto selected_id = *w->selected();
  LogCapture logs;
  conn->push_event(qp::Abandoned{qp::PathId{9}, {}});
  f.settle();
  EXPECT_EQ(logs.with("path not in path_id_map").size(), 1u);
  // An unknown id stops at the first check, before anything is logged or changed as abandoned.
  EXPECT_TRUE(logs.with("path abandoned").empty());

  // One of two paths to A goes: A stays Open.
  const PathIdValue other = selected_id == 0 ? 1 : 0;
  conn->push_event(qp::Abandoned{qp::PathId{other}, {}});
  f.settle();
  EXPECT_EQ(f.actor->path_table().find(A)->status.kind, AddrStatus::Kind::Open);
  // Taken out of the fake too, so that path() finds nothing for the selected id when the actor
  // handles the event.
  conn->paths.erase(selected_id);
  conn->push_event(qp::Abandoned{qp::PathId{selected_id}, {}});
  f.settle();
  // The entry stays in the table as Inactive and is not erased.
  EXPECT_EQ(f.actor->path_table().find(A)->status.kind, AddrStatus::Kind::Inactive);
  // Two paths were abandoned but the count is one: it goes up when the address loses its last
  // path.
  EXPECT_EQ(f.metrics->transport_ip_paths_removed.get(), 1u);
  EXPECT_FALSE(w->selected());
  EXPECT_EQ(w->selected_path_info(), std::nullopt);

  // The connection closes: the selection is forgotten once no connection is left.
  conn->close_now({});
  f.settle();
  EXPECT_TRUE(f.actor->connections().empty());
  EXPECT_FALSE(f.actor->selected_path());
  EXPECT_TRUE(w->closed());
  EXPECT_EQ(f.metrics->num_conns_closed.get(), 1u);
}

TEST(NetworkChange, PingsEveryPathAndPunchesOnlyOnAMajorChange) {
  for (bool major : {false, true}) {
    SCOPED_TRACE(major ? "major" : "minor");
    // A selector without a pick keeps selection from closing one of the two direct paths before
    // the pings.
    ActorFixture f(std::make_shared<ScriptedSelector>());
    f.start();
    auto conn = f.add_connection(1, true, A);
    conn->add_path(1, B);
    conn->push_event(qp::Established{qp::PathId{1}});
    f.settle();
    // Path 0 refuses, and path 1 must be pinged all the same: one failure does not end the loop
    // over the paths.
    conn->ping_refused = {0};
    conn->remote = std::vector<SocketAddr>{addr("198.51.100.7", 7)};  // something new to punch to
    // Adoption may already have started a round, so the change is measured from here.
    const int rounds = conn->rounds;
    LogCapture logs;
    f.actor->handle_message(RemoteNetworkChange{major});
    EXPECT_EQ(conn->pinged, (std::vector<PathIdValue>{1}));
    ASSERT_EQ(logs.with("failed to ping path").size(), 1u);
    EXPECT_EQ(logs.with("failed to ping path")[0].field("err"), "closed path");
    // There is a new candidate in both cases, so the missing round after a minor change comes from
    // the kind of change and not from a lack of addresses.
    EXPECT_EQ(conn->rounds, rounds + (major ? 1 : 0));
  }
}

// Covers the two decisions a resolve makes: whether to answer now or queue the reply, which
// depends on known addresses, and whether to start a lookup, which depends on a selected path and
// on a lookup already running.
TEST(Resolve, AnswersAtOnceWhenAnythingIsKnownAndStartsOneLookupWhileNothingIsSelected) {
  ActorFixture f;
  f.start();
  std::vector<ResolveResult> replies;
  f.resolve({}, &replies);
  // Joins the lookup that the first call started: its reply is queued beside the other and the
  // count stays at one.
  f.resolve({}, &replies);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(f.lookup->lookups, 1);
  // A result for another endpoint is dropped; one for ours answers both.
  f.lookup->events->push_back(LookupItem{test_id(55), {A}, "dns"});
  f.lookup->events->push_back(LookupItem{remote_id(), {B}, "dns"});
  f.lookup->events->push_back(LookupStream::End{});
  LogCapture logs;
  f.settle();
  EXPECT_EQ(logs.with("Address Lookup emitted item for wrong remote endpoint").size(), 1u);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_FALSE(replies[0]);
  EXPECT_FALSE(f.actor->lookup_running());
  EXPECT_FALSE(f.actor->path_table().find(A));
  // Known addresses: success at once, and again a lookup, since nothing is selected.
  f.resolve({B}, &replies);
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(f.lookup->lookups, 2);
  f.lookup->events->push_back(RemoteLookupError{NoServiceConfigured{}});
  f.settle();
  // With a path selected, no lookup starts.
  f.add_connection(1, false, A);
  f.settle();
  ASSERT_TRUE(f.actor->selected_path());
  f.resolve({}, &replies);
  EXPECT_EQ(f.lookup->lookups, 2);
}

}  // namespace
}  // namespace zevo
