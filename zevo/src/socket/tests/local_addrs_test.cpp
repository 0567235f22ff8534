/*
 * Checks that the watched list of local addresses follows a change of home relay or bound address,
 * and that its version stays put when the rebuilt list is equal. One test drives a single
 * io_context by hand: each step changes a source, polls so the followers can run, then compares
 * the version with the starting value.
 */
#include "zevo/src/socket/local_addrs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "zevo/src/socket/tests/socket_fixture.hpp"

namespace zevo {
namespace {

TEST(LocalAddrsWatch, FollowsRebindsAndTheHomeRelayAndIgnoresEqualLists) {
  boost::asio::io_context io;
  auto relay = std::make_shared<QueuedRelayTransport>();
  auto udp = std::make_shared<netmon::RebindableUdpSocket>(
      [](const quorvel::quic::SocketAddr& a) -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
        return std::make_shared<testing::FakeUdpSocket>(a);
      },
      testing::ep("0.0.0.0", 0), std::make_shared<testing::FakeUdpSocket>(testing::ep("0.0.0.0", 40000)));
  auto rebindable = std::make_shared<RebindableSocket>(udp);
  Transports t;
  t.ip.v4.push_back({udp, testing::v4_config("0.0.0.0", 0), std::make_shared<SocketMetrics>(), rebindable});
  t.relay.push_back(relay);
  const EndpointId me = testing::test_id(1);
  auto list = transports_local_addrs_watch(t, me);
  quorvel::rt::CancellationToken stop;
  list->start(io.get_executor(), stop);
  // Lets the followers do their start-up work before v0 is read, so that none of it counts as a
  // change.
  io.poll();
  auto version = [&] { return list->watch().seen_version(); };
  const auto v0 = version();
  EXPECT_FALSE(list->home_relay());

  relay->set_home_relay(testing::relay_url("https://home.test./"));
  io.poll();
  EXPECT_EQ(version(), v0 + 1);
  ASSERT_EQ(list->watch().get().addrs.size(), 2u);
  EXPECT_EQ(relay_url_text(*list->home_relay()), relay_url_text(testing::relay_url("https://home.test./")));

  rebindable->publish_local_addr(testing::sa("0.0.0.0", 40001));
  io.poll();
  EXPECT_EQ(version(), v0 + 2);
  EXPECT_TRUE(transport_addr_eq(list->watch().get().addrs[0], testing::sa("0.0.0.0", 40001)));

  // Publishing the same address again, or rebuilding an unchanged list, changes nothing.
  rebindable->publish_local_addr(testing::sa("0.0.0.0", 40001));
  list->current();
  io.poll();
  EXPECT_EQ(version(), v0 + 2);

  stop.cancel();
  // run_for returns early once no work is left, and only then is the context stopped. A follower
  // that ignored the token would leave stopped() false.
  io.run_for(std::chrono::seconds(5));  // the followers end
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace zevo
