// The running actor of a spawned socket on loopback, fed by a scripted monitor and port mapper.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/tests/actor_fixture.hpp"
#include "zevo/src/socket/tests/io_fixture.hpp"
#include "zevo/src/socket/tests/log_capture.hpp"

namespace zevo {
namespace {

namespace ip = boost::asio::ip;
using testing::lan_state;
using testing::sa;

class SocketActorRun : public testing::IoFixture {};

TEST_F(SocketActorRun, EachSourceReachesItsArmAndALinkChangeRebindsTheLiveSocket) {
  auto monitor = std::make_shared<testing::FakeNetworkMonitor>(lan_state("192.168.1.5"));
  auto mapper = std::make_shared<testing::FakePortMapper>();
  SocketOptions o(SecretKey::from_bytes(std::array<std::uint8_t, 32>{9}));
  o.transports = {TransportSettingIp{IpConfigV4{Ipv4Net{ip::make_address_v4("127.0.0.1"), 8}, true, true, 0}, true}};
  o.netmon = monitor;
  o.port_mapper = mapper;
  testing::LogCapture logs;
  auto spawned = spawn_socket(io_.get_executor(), std::move(o));
  ASSERT_TRUE(spawned);
  auto h = *spawned;
  const auto& m = *h->socket()->metrics;
  ASSERT_TRUE(eventually([&] { return m.actor_tick_main.get() >= 1; }));
  const auto local = h->transport()->local_addr();
  ASSERT_TRUE(local);
  const auto port = local->port();
  const std::string bound = "127.0.0.1:" + std::to_string(port);

  // A major change: the socket is bound again on its port and still receives.
  monitor->set(lan_state("10.0.0.5"));
  ASSERT_TRUE(eventually([&] { return m.actor_link_change.get() == 1; }));
  ASSERT_TRUE(eventually([&] { return !logs.with("rebound from " + bound + " to " + bound).empty(); }));
  boost::asio::io_context client_io;
  ip::udp::socket client(client_io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::array<std::byte, 32> junk{};
  ASSERT_TRUE(eventually([&] {
    client.send_to(boost::asio::buffer(junk), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));
    return m.recv_data_ipv4.get() > 0;
  }));

  // The port mapper's address: with no relay the direct addresses are recomputed at once.
  mapper->set_external(sa("203.0.113.5", 4444));
  ASSERT_TRUE(eventually([&] { return m.actor_tick_portmap_changed.get() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return h->socket()->direct_addrs.addrs().contains(DirectAddr{sa("203.0.113.5", 4444), DirectAddrType::Portmapped});
  }));

  auto actor = h->actor_sender();
  ASSERT_TRUE(actor.try_send(ActorMessage{ActorDirectAddrRefresh{}}));
  ASSERT_TRUE(eventually([&] { return m.actor_tick_msg.get() == 1; }));

  // The mapper ends: its arm says so once and rests.
  mapper->end();
  ASSERT_TRUE(eventually([&] { return m.actor_tick_other.get() == 1; }));

  run_void(h->close());
  EXPECT_EQ(logs.with("tick: shutting down").size(), 1u);
}

}  // namespace
}  // namespace zevo
