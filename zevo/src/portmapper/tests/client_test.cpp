// The client against the PCP fixture on loopback. NAT-PMP and UPnP stay off: they would reach for port 5351 and
// SSDP multicast.
#include "zevo/src/portmapper/client.hpp"

#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/portmapper/tests/pcp_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

namespace zevo::portmapper {
namespace {

namespace rt = quorvel::rt;
using namespace std::chrono_literals;
using testing::PcpFixture;

// Polls every 10 ms, for state that changes on the runtime's threads.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return condition();
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { rt::init_logging(); }  // QUORVEL_LOG=zevo::portmapper=debug shows the exchanges

  Config pcp_only() const {
    Config c;
    c.upnp = false;
    c.nat_pmp = false;
    c.pcp = true;
    c.gateway = boost::asio::ip::address_v4::loopback();
    // The fixture's own port replaces 5351, so the requests reach the fixture and not a real
    // gateway.
    c.pcp_port = fixture_.port();
    c.request_timeout = 1500ms;
    return c;
  }
  // emplace destroys any earlier client first, which lets one test start a second client on the
  // same runtime and fixture.
  void start(Config c) { client_.emplace(runtime_.executor(), runtime_.blocking_pool(), c); }
  void stop() { runtime_.block_on(client_->stop()); }

  // Counts over everything the fixture has recorded since the test began, including requests of an
  // earlier client.
  std::size_t count(const std::function<bool(const testing::SeenRequest&)>& match) const {
    std::size_t n = 0;
    for (const auto& r : fixture_.requests()) n += match(r);
    return n;
  }
  // The fixture grants the internal port plus a fixed offset, so the expected address follows from
  // the local port: 40001 maps to 50001.
  static ExternalAddr mapped(std::uint16_t internal) {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(PcpFixture::external_ip),
                                          static_cast<std::uint16_t>(internal + PcpFixture::port_offset));
  }

  // Members are destroyed in reverse order: the client goes before the runtime whose executor and
  // pool it was given, and the fixture goes last.
  PcpFixture fixture_;
  rt::Runtime runtime_{2, 2};
  std::optional<Client> client_;
};

// Follows one mapping through its whole life: grant, two renewals, deletion on stop, and what the
// watcher sees at each end.
TEST_F(ClientTest, GrantRenewAndDeleteOnStop) {
  fixture_.set_lifetime(4);  // renewal due after 2 s
  start(pcp_only());
  // Taken before the mapping is asked for, so the first change cannot slip by unseen.
  auto watcher = client_->watch_external();
  client_->set_local_port(40001);
  client_->procure_mapping();
  auto first = runtime_.block_on(rt::with_timeout(20s, watcher.updated()));
  // The outer value is empty on timeout, the inner one when the watcher is disconnected; both must
  // hold before the address is read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, mapped(40001));
  EXPECT_EQ(client_->external_addr(), mapped(40001));
  EXPECT_EQ(client_->protocol(), Protocol::Pcp);

  // A procure while the mapping holds asks nothing.
  client_->procure_mapping();
  const auto nonce = fixture_.requests().front().nonce;
  // Three requests with a lifetime are the first grant and two renewals. With a 4 s lease renewed
  // at half time, they fall at about 0, 2 and 4 s.
  ASSERT_TRUE(eventually([&] {
    return count([&](const auto& r) { return r.lifetime > 0 && r.nonce == nonce; }) >= 3;
  })) << "renewed twice with the same nonce";
  const auto renewals = fixture_.requests();
  EXPECT_EQ(renewals.back().suggested_external_port, 50001) << "a renewal asks for the port it holds";
  EXPECT_EQ(client_->external_addr(), mapped(40001));

  stop();
  // The deletion must carry the nonce of the grant, since that is how the gateway finds the
  // mapping.
  EXPECT_EQ(count([&](const auto& r) { return r.lifetime == 0 && r.nonce == nonce; }), 1u)
      << "the mapping is deleted at the gateway on stop";
  EXPECT_EQ(client_->external_addr(), std::nullopt);
  auto gone = runtime_.block_on(rt::with_timeout(5s, watcher.updated()));
  ASSERT_TRUE(gone);
  // The last change (to none) may come first; after it the watcher is disconnected.
  if (*gone) {
    EXPECT_EQ(**gone, std::nullopt);
    auto after = runtime_.block_on(rt::with_timeout(5s, watcher.updated()));
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST_F(ClientTest, RefusalsAndSilenceLeaveNoAddress) {
  struct Case {
    const char* name;
    PcpFixture::Mode mode;
    std::uint8_t result;
    // A silent gateway gets requests at about 0, 250 and 750 ms within the 1500 ms timeout, so
    // asking for two leaves some slack.
    std::size_t min_requests;  // silence: retransmissions inside the timeout
  };
  // Code 2 is a long-lifetime error by is_long_lifetime_error and 8 is not, so both kinds of
  // refusal are covered.
  const Case cases[] = {
      {"not authorized", PcpFixture::Mode::Refuse, 2, 1},
      {"no resources", PcpFixture::Mode::Refuse, 8, 1},
      {"silent gateway", PcpFixture::Mode::Silent, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.set_mode(c.mode, c.result);
    // The fixture's record carries over from case to case, so each case counts from where the last
    // one ended.
    const auto before = fixture_.requests().size();
    start(pcp_only());
    client_->set_local_port(40002);
    client_->procure_mapping();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return fixture_.requests().size() >= before + c.min_requests; }));
    stop();  // queued behind the procure: returns once the attempt has ended
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the attempt is bounded";
    EXPECT_EQ(client_->external_addr(), std::nullopt);
    EXPECT_EQ(client_->protocol(), std::nullopt);
    // The client is gone before the next case changes the fixture's mode.
    client_.reset();
  }
}

TEST_F(ClientTest, LosingTheGatewayEndsTheMappingWithTheLease) {
  fixture_.set_lifetime(4);
  auto config = pcp_only();
  // Short enough for failed attempts to fit in the 4 s lease. By LeaseSchedule's rules, a renewal
  // at 2 s fails at 2.5 s, the next comes at 3.5 s (half of 1.5 s is under the 1 s minimum) and
  // fails as the lease ends.
  config.request_timeout = 500ms;
  start(config);
  client_->set_local_port(40003);
  client_->procure_mapping();
  ASSERT_TRUE(eventually([&] { return client_->external_addr() == mapped(40003); }));
  // Switched only once the mapping is held, so it is the renewals that go unanswered and not the
  // first request.
  fixture_.set_mode(PcpFixture::Mode::Silent);
  ASSERT_TRUE(eventually([&] { return !client_->external_addr(); }))
      << "renewals went unanswered: the address goes with the lease";
  stop();
}

TEST_F(ClientTest, LocalPortChangeMovesTheMapping) {
  start(pcp_only());
  client_->set_local_port(40004);
  client_->procure_mapping();
  ASSERT_TRUE(eventually([&] { return client_->external_addr() == mapped(40004); }));
  // No second procure call: changing the port is enough to move a mapping that is held.
  client_->set_local_port(40005);
  ASSERT_TRUE(eventually([&] { return client_->external_addr() == mapped(40005); }));
  // Checked without polling, so the deletion of the old mapping must already be recorded when the
  // new address appears.
  EXPECT_EQ(count([](const auto& r) { return r.internal_port == 40004 && r.lifetime == 0; }), 1u)
      << "the old port's mapping is deleted";

  // Port 0 means there is no local port, so the mapping is withdrawn and none replaces it.
  client_->set_local_port(0);
  ASSERT_TRUE(eventually([&] { return !client_->external_addr(); }));
  const auto deletes = [&] { return count([](const auto& r) { return r.internal_port == 40005 && r.lifetime == 0; }); };
  ASSERT_TRUE(eventually([&] { return deletes() > 0; })) << "the address goes before the deletion is asked for";
  // The wait above accepts any number of deletions; this makes sure there was exactly one.
  EXPECT_EQ(deletes(), 1u);
  stop();
}

TEST_F(ClientTest, DeactivateThenProcureAgain) {
  start(pcp_only());
  client_->procure_mapping();  // no local port: nothing is asked
  client_->deactivate();       // nothing to delete
  // Stopping first lets the queued calls finish, so the empty record below is not just a matter of
  // looking too early.
  stop();
  EXPECT_TRUE(fixture_.requests().empty());

  start(pcp_only());
  client_->set_local_port(40006);
  client_->procure_mapping();
  ASSERT_TRUE(eventually([&] { return client_->external_addr() == mapped(40006); }));
  // One grant takes a single request. The default lifetime of the fixture is in use here, not the
  // 4 s of the renewal tests.
  EXPECT_EQ(fixture_.requests().size(), 1u);
  client_->deactivate();
  ASSERT_TRUE(eventually([&] { return !client_->external_addr(); }));
  ASSERT_TRUE(eventually([&] { return count([](const auto& r) { return r.lifetime == 0; }) > 0; }))
      << "the address goes before the deletion is asked for";
  EXPECT_EQ(count([](const auto& r) { return r.lifetime == 0; }), 1u);
  // The local port set earlier still stands after deactivate, so procuring again needs no new
  // set_local_port.
  client_->procure_mapping();
  ASSERT_TRUE(eventually([&] { return client_->external_addr() == mapped(40006); }));
  stop();
}

TEST_F(ClientTest, RequestsNeverWaitAndAFullQueueDropsThem) {
  fixture_.set_mode(PcpFixture::Mode::Silent);
  auto config = pcp_only();
  // Keeps the drain on stop short: 32 queued requests using their full 300 ms each would take 9.6
  // s.
  config.request_timeout = 300ms;
  start(config);
  client_->set_local_port(40007);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    client_->procure_mapping();
    client_->deactivate();
  }
  // Had each of the 200 procure calls waited out its 300 ms, the loop would take 60 s, far above
  // this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "requests are queued without waiting";
  stop();  // at most the 32 queued requests run before it, each bounded
  EXPECT_EQ(client_->external_addr(), std::nullopt);
  // After stop, requests do nothing and do not block.
  client_->procure_mapping();
  client_->deactivate();
}

TEST_F(ClientTest, AllProtocolsOffSendsNothing) {
  Config off;
  off.upnp = off.nat_pmp = off.pcp = false;
  // Gateway and port still point at the fixture, so a request sent by mistake would be recorded
  // and fail the test.
  off.gateway = boost::asio::ip::address_v4::loopback();
  off.pcp_port = fixture_.port();
  start(off);
  client_->set_local_port(40008);
  client_->procure_mapping();
  stop();
  EXPECT_TRUE(fixture_.requests().empty());
  EXPECT_EQ(client_->external_addr(), std::nullopt);
}

}  // namespace
}  // namespace zevo::portmapper
