// The actor's loop on a manual clock: the order of its arms, the quality tick, idleness and shutdown.
#include <gtest/gtest.h>

#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;

const SocketAddr A = addr("192.0.2.1", 4000);

TEST(ActorLoop, ArmsAreTakenInTheirFixedOrder) {
  auto selector = std::make_shared<ScriptedSelector>();
  ActorFixture f(selector);
  f.start();
  auto conn = f.add_connection(1, true, A);
  // Everything ready at once: one of each source.
  f.settle();
  f.resolve({A});
  conn->open_results.push_back(std::unexpected(qp::OpenPathError{qp::OpenPathError::Kind::MaxPathIdReached, {}}));
  selector->pick = NetworkPathIp{addr("198.51.100.9", 1), std::nullopt};
  f.actor->select_path();  // schedules a path open
  conn->round_results.push_back(std::unexpected(qp::NatTraversalError{qp::NatTraversalError::Kind::NotEnoughAddresses, {}}));
  conn->remote = std::vector<SocketAddr>{addr("198.51.100.7", 7)};
  f.actor->do_holepunching();  // schedules a hole punch
  // From here on hole punching stops before it reads the local addresses, so that the loop's own arm sees them.
  conn->remote = std::unexpected(qp::NatTraversalError{qp::NatTraversalError::Kind::ExtensionNotNegotiated, {}});
  f.send_datagram();
  ASSERT_TRUE(f.inbox->try_send(RemoteNetworkChange{false}));
  conn->push_event(qp::RemoteStatus{qp::PathId{0}, qp::PathStatus::Backup});
  conn->push_candidate(qp::AddressAdded{addr("198.51.100.8", 8).to_endpoint()});
  f.direct->set({DirectAddr{addr("203.0.113.1", 1), DirectAddrType::Local}});
  f.lookup->events->push_back(LookupStream::End{});  // of the lookup the first resolve started
  f.advance(60s);  // the tick and both schedules
  auto arms = f.settle();
  // The hole punch arm fires again after each trigger, so look at first appearances.
  std::vector<LoopArm> first;
  for (auto a : arms)
    if (std::find(first.begin(), first.end(), a) == first.end()) first.push_back(a);
  EXPECT_EQ(first, (std::vector<LoopArm>{LoopArm::SendTaskDone, LoopArm::Message, LoopArm::PathEvent,
                                         LoopArm::RemoteCandidates, LoopArm::DirectAddrs, LoopArm::ScheduledPathOpen,
                                         LoopArm::ScheduledHolepunch, LoopArm::Lookup, LoopArm::QualityTick}));
  EXPECT_FALSE(f.actor->ended());  // a connection keeps it busy: the idle deadline keeps moving

  // Cancellation is served before anything else.
  f.send_datagram();
  ASSERT_TRUE(f.inbox->try_send(RemoteNetworkChange{false}));
  f.cancel.cancel();
  EXPECT_EQ(f.settle(), (std::vector<LoopArm>{LoopArm::Cancelled}));
  EXPECT_TRUE(f.actor->ended());
  auto left = f.actor->finish();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(remote_message_debug(left[0]), "NetworkChange { is_major: false }");
  // Later senders are refused.
  EXPECT_FALSE(f.inbox->try_send(RemoteNetworkChange{true}));
}

TEST(ActorLoop, QualityTickPunchesUnlessEveryConnectionHasADirectPathOfAtMost10Ms) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> direct_rtt;  // none: relay only
    bool punches;
  };
  const Case cases[] = {
      {"exactly 10 ms is good enough", 10ms, false},
      {"10 ms and 1 ns is not", 10ms + 1ns, true},
      {"relay paths never are", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto selector = std::make_shared<ScriptedSelector>();
    ActorFixture f(selector);
    f.start();
    const auto relay_addr =
        relay_mapped_addr_for(f.maps->relay_addrs, relay_url("https://r.example/"), remote_id()).socket_addr();
    auto conn = f.add_connection(1, true, c.direct_rtt ? A : relay_addr);
    conn->set_rtt(0, c.direct_rtt.value_or(1ms));
    conn->remote = std::vector<SocketAddr>{addr("198.51.100.7", 7)};
    f.settle();  // the first tick is due at once
    const int after_first = conn->rounds;
    f.advance(60s);
    conn->remote = std::vector<SocketAddr>{addr("198.51.100.7", 7), addr("198.51.100.8", 8)};  // something new
    LogCapture logs;
    auto arms = f.settle();
    EXPECT_EQ(std::count(arms.begin(), arms.end(), LoopArm::QualityTick), 1);
    EXPECT_EQ(logs.with("connections are not good enough, triggering holepunching").size(), c.punches ? 1u : 0u);
    EXPECT_EQ(conn->rounds, after_first + (c.punches ? 1 : 0));
  }
}

TEST(ActorLoop, EndsSixtySecondsAfterItsLastBusyIteration) {
  ActorFixture f;
  f.start();
  std::vector<ResolveResult> replies;
  f.resolve({}, &replies);  // a queued reply keeps it busy
  f.settle();
  f.advance(61s);
  f.settle();
  EXPECT_FALSE(f.actor->ended());
  f.lookup->events->push_back(LookupStream::End{});
  f.settle();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0]);  // NoResults
  auto conn = f.add_connection(1, false, A);
  f.settle();
  conn->close_now({{0, qp::PathStats{}}});
  f.settle();  // the last connection is gone: 60 s from here
  f.advance(59s);
  f.settle();
  EXPECT_FALSE(f.actor->ended());
  ASSERT_TRUE(f.inbox->try_send(RemoteNetworkChange{false}));  // a message keeps it alive
  f.settle();
  f.advance(59s);
  f.settle();
  EXPECT_FALSE(f.actor->ended());
  f.advance(1s);
  LogCapture logs;
  EXPECT_EQ(f.settle().back(), LoopArm::IdleTimeout);
  EXPECT_TRUE(f.actor->ended());
  EXPECT_EQ(logs.with("idle timeout expired and still idle: terminate actor").size(), 1u);
  EXPECT_TRUE(f.actor->finish().empty());
}

TEST(ActorLoop, EndsWhenTheDirectAddressesGo) {
  ActorFixture f;
  f.start();
  f.settle();
  f.direct->v.reset();
  EXPECT_EQ(f.settle(), (std::vector<LoopArm>{LoopArm::DirectAddrs}));
  EXPECT_TRUE(f.actor->ended());
}

TEST(ActorLoop, StartHandlesLeftoversInOrderBeforeAnything) {
  ActorFixture f;
  std::vector<int> order;
  std::vector<RemoteStateMessage> initial;
  for (int i = 0; i < 3; ++i)
    initial.push_back(RemoteResolve{{addr("192.0.2.1", static_cast<std::uint16_t>(i + 1))},
                                    [&order, i](ResolveResult) { order.push_back(i); }});
  f.start(std::move(initial));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(f.actor->path_table().paths().size(), 3u);
}

}  // namespace
}  // namespace zevo
