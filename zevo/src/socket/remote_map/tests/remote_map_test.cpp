// The registry on a real executor: one actor per remote, restarts that keep queued messages, removal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/remote_map/tests/remote_fakes.hpp"

namespace zevo {
namespace {
using namespace testing;

struct MapFixture {
  MapFixture() {
    RemoteStateContext ctx;
    ctx.clock = std::make_shared<quorvel::rt::SystemClock>();
    ctx.mapped_addrs = maps;
    ctx.metrics = std::make_shared<SocketMetrics>();
    ctx.direct_addrs = std::make_shared<FakeDirectAddrs>();
    ctx.address_lookup = std::make_shared<FakeLookup>();
    ctx.path_selector = std::make_shared<ScriptedSelector>();
    map.configure(io.get_executor(), std::move(ctx), cancel);
  }
  ~MapFixture() {
    map.shutdown();
    io.run_for(std::chrono::seconds(5));  // every actor ends at its next turn
  }
  // Runs the executor until `done` holds (bounded).
  template <class F>
  bool run_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  void send(const EndpointId& id, RemoteStateMessage m) {
    auto op = map.send_to_remote_actor(id, std::move(m));
    boost::asio::co_spawn(io, std::move(op), boost::asio::detached);
  }
  RemoteResolve resolve_recording(int i) {
    return RemoteResolve{{addr("192.0.2.1", static_cast<std::uint16_t>(i + 1))},
                         [this, i](ResolveResult) { order.push_back(i); }};
  }

  boost::asio::io_context io;
  std::shared_ptr<MappedAddrs> maps = std::make_shared<MappedAddrs>();
  quorvel::rt::CancellationToken cancel;
  RemoteMap map;
  std::vector<int> order;
};

TEST(RemoteMap, OneActorPerRemoteMadeOnFirstUse) {
  MapFixture f;
  f.send(remote_id(), f.resolve_recording(0));
  f.send(remote_id(), f.resolve_recording(1));
  f.send(test_id(3), f.resolve_recording(2));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 3; }));
  EXPECT_EQ(f.map.spawned(), 2u);
  EXPECT_EQ(f.map.size(), 2u);
  EXPECT_EQ(f.maps->endpoint_addrs.size(), 2u);
}

TEST(RemoteMap, AnEndedActorIsRestartedWithItsQueuedMessagesFirstAndTheNewOneLast) {
  MapFixture f;
  f.send(remote_id(), f.resolve_recording(0));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 1; }));
  // Two messages wait in the inbox when the actor is told to end; a third comes after.
  auto inbox = f.map.get(remote_id());
  ASSERT_TRUE(inbox->try_send(f.resolve_recording(1)));
  ASSERT_TRUE(inbox->try_send(f.resolve_recording(2)));
  f.map.end_actor(remote_id());
  f.send(remote_id(), f.resolve_recording(3));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 4; }));
  EXPECT_EQ(f.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(f.map.spawned(), 2u);
  EXPECT_EQ(f.map.size(), 1u);
  EXPECT_NE(f.map.get(remote_id()), inbox);
}

TEST(RemoteMap, AnEndedActorWithNothingQueuedIsRemovedAndAFreshOneKeepsTheMappedAddress) {
  MapFixture f;
  LogCapture logs;
  f.send(remote_id(), f.resolve_recording(0));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 1; }));
  const auto mapped = f.maps->endpoint_addrs.addr_of(remote_id());
  f.map.end_actor(remote_id());
  ASSERT_TRUE(f.run_until([&] { return f.map.size() == 0; }));
  EXPECT_EQ(logs.with("cleaned up RemoteStateActor").size(), 1u);
  f.send(remote_id(), f.resolve_recording(1));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 2; }));
  EXPECT_EQ(f.map.spawned(), 2u);
  EXPECT_EQ(f.maps->endpoint_addrs.addr_of(remote_id()), mapped);
  EXPECT_EQ(f.maps->endpoint_addrs.size(), 1u);
}

TEST(RemoteMap, ASendWaitsForRoomInAFullInbox) {
  MapFixture f;
  f.send(remote_id(), f.resolve_recording(0));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 1; }));
  // Fill the inbox without letting the actor run, then offer one more through the waiting send.
  auto inbox = f.map.get(remote_id());
  for (int i = 1; i <= 16; ++i) ASSERT_TRUE(inbox->try_send(f.resolve_recording(i)));
  EXPECT_FALSE(inbox->try_send(RemoteNetworkChange{false}));
  f.send(remote_id(), f.resolve_recording(17));
  ASSERT_TRUE(f.run_until([&] { return f.order.size() == 18; }));
  for (int i = 0; i < 18; ++i) EXPECT_EQ(f.order[i], i);
}

// A fault inside an actor is ours: logged and raised again where the executor runs.
TEST(RemoteMap, AFaultInsideAnActorIsLoggedAndRaisedAgain) {
  struct Faulty final : FakeConnection {
    Faulty() : FakeConnection(1, true) {}
    ConnId conn_id() const override { throw std::logic_error("broken connection"); }
  };
  MapFixture f;
  LogCapture logs;
  f.send(remote_id(), RemoteAddConnection{std::make_shared<Faulty>(), nullptr});
  bool raised = false;
  try {
    f.run_until([] { return false; });
  } catch (const std::logic_error& e) {
    raised = std::string(e.what()) == "broken connection";
  }
  EXPECT_TRUE(raised);
  EXPECT_EQ(logs.with("RemoteStateActor panicked.").size(), 1u);
}

}  // namespace
}  // namespace zevo
