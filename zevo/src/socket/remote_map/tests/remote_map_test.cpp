// The registry on a real executor: one actor per remote, restarts that keep queued messages, removal.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <mutex>

#include "rt/log.hpp"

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

// Lines from inside an actor carry its span (and the operation's), also after the actor's task has waited; a
// handler of another task that runs in between carries none of it.
TEST(RemoteMap, ActorLinesCarryTheActorSpanAcrossItsWaits) {
  // Set before the actor starts: a span the filter rejects when it is made is never made.
  quorvel::rt::set_log_filter("zevo::socket=trace,outside=info");
  quorvel::rt::set_log_colour(false);
  std::mutex mutex;
  std::vector<std::string> lines;
  quorvel::rt::set_log_output([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line.substr(line.find(' ', 28) + 1));  // without time and level
  });
  {
    MapFixture f;
    f.send(remote_id(), f.resolve_recording(0));
    ASSERT_TRUE(f.run_until([&] { return f.order.size() == 1; }));
    boost::asio::post(f.io, [] { QV_INFO("outside", "between the actor's turns"); });
    f.io.restart();
    f.io.run_for(std::chrono::milliseconds(50));  // the actor waits meanwhile
    f.send(remote_id(), f.resolve_recording(1));
    ASSERT_TRUE(f.run_until([&] { return f.order.size() == 2; }));
  }  // ends the actor
  quorvel::rt::set_log_output({});
  quorvel::rt::set_log_filter("");
  const std::string actor = "RemoteStateActor{remote=" + remote_id().fmt_short() + "}";
  auto count = [&](const std::string& want) { return std::count(lines.begin(), lines.end(), want); };
  EXPECT_EQ(count(actor + ":handle_message{msg=ResolveRemote(..) send_tasks=0}: "
                          "zevo::socket::remote_map::remote_state::path_state: added addressing information"),
            2)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count(actor + ": zevo::socket::remote_map::remote_state: actor terminating"), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(count("INFO outside: between the actor's turns"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(count("zevo::socket::remote_map: cleaned up RemoteStateActor remote_id=" + remote_id().to_string()), 1)
      << "the map's own line is outside the actor's span: " << ::testing::PrintToString(lines);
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
