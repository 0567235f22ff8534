// Whole report runs behind a NAT made of network namespaces: the client in "lan", nftables masquerading in "rt",
// one relay fixture in "wan" answering address discovery on two ports (two relays to the report). The report's
// public address is the NAT's outside address, the mapping-varies flag follows the NAT's port rule, and the relay
// behind a delaying forwarder loses the preferred place. (This kernel has no netem, so the delay is ours.)
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/relay/tests/fixture_process.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/net_report/client.hpp"
#include "zevo/src/net_report/qad_probe.hpp"
#include "zevo/src/net_report/tests/nat_topology.hpp"
#include "zevo/src/net_report/tests/qad_client_fixture.hpp"
#include "zevo/src/net_report/tests/helpers.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using netmon::testing::EnterNetns;
using netmon::testing::ip;
using netmon::testing::Netns;
using netmon::testing::run;
using quorvel::testing::FixtureProcess;
using quorvel::testing::TempDir;

constexpr const char* kLanIp = "192.168.79.2";
constexpr const char* kRouterLanIp = "192.168.79.1";
constexpr const char* kRouterWanIp = "198.51.101.1";
constexpr const char* kRelayIp = "198.51.101.10";

bool can_run() {
  return netmon::testing::can_make_namespaces() && ::access("/usr/sbin/nft", X_OK) == 0;
}


struct Network : testing::NatTopology {
  explicit Network(const std::string& nat_rule)
      : NatTopology("nr", {kLanIp, kRouterLanIp, kRouterWanIp, kRelayIp}, nat_rule) {}
};

class ReportNetnsTest : public testing::QadClientFixture {
 protected:
  // A report client whose discovery goes through an endpoint bound inside the lan namespace.
  std::shared_ptr<Client> make_report_client(Network& net) {
    auto& endpoint = make_client(kLanIp, net.lan->name());
    std::vector<relay::RelayConfig> relays;
    relays.push_back({testing::url(std::string("https://") + kRelayIp + "/"), relay::RelayQuicConfig{7842}, {}});
    relays.push_back({testing::url(std::string("https://") + kRelayIp + ":8443/"), relay::RelayQuicConfig{7843}, {}});
    ClientConfig c;
    c.relay_map = relay::RelayMap(std::move(relays));
    c.qad_prober = std::make_shared<QuicQadProber>(quic_config(endpoint, net.dir.path() / "certs" / "ca.pem"));
    c.https_probes = false;  // the fixture serves no TLS /ping on these URLs
    c.captive_portal_check = false;
    return std::make_shared<Client>(std::move(c));
  }
};

std::unique_ptr<FixtureProcess> start_relay(Network& net, std::uint16_t second_port = 7843) {
  return std::make_unique<FixtureProcess>(
      "/usr/sbin/ip",
      std::vector<std::string>{"netns", "exec", net.wan->name(), QUORVEL_TEST_RELAY_PATH, "--listen",
                               std::string(kRelayIp) + ":0", "--cert-dir", (net.dir.path() / "certs").string(),
                               "--cert-name", kRelayIp, "--qad-listen", std::string(kRelayIp) + ":7842",
                               "--qad-listen", std::string(kRelayIp) + ":" + std::to_string(second_port)});
}

// Forwards UDP from `front` to `upstream` and back, holding each datagram `delay` in either direction.
class DelayingForwarder {
 public:
  DelayingForwarder(asio::io_context& io, const std::string& ns, asio::ip::udp::endpoint front,
                    asio::ip::udp::endpoint upstream, std::chrono::milliseconds delay)
      : upstream_(upstream), delay_(delay) {
    EnterNetns inside(ns);
    front_ = std::make_shared<asio::ip::udp::socket>(io, front);
    back_ = std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(front.address(), 0));
    asio::co_spawn(io, pump(front_, back_, nullptr), asio::detached);
    asio::co_spawn(io, pump(back_, front_, client_), asio::detached);
  }
  ~DelayingForwarder() {
    boost::system::error_code ec;
    front_->close(ec);
    back_->close(ec);
  }

 private:
  // From `from` to `to`: towards the upstream when `reply_to` is null, else back to the client it holds.
  asio::awaitable<void> pump(std::shared_ptr<asio::ip::udp::socket> from, std::shared_ptr<asio::ip::udp::socket> to,
                             std::shared_ptr<asio::ip::udp::endpoint> reply_to) {
    const bool forward = reply_to == nullptr;
    for (;;) {
      auto data = std::make_shared<std::vector<char>>(65536);
      asio::ip::udp::endpoint sender;
      boost::system::error_code ec;
      auto n = co_await from->async_receive_from(asio::buffer(*data), sender,
                                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      data->resize(n);
      if (forward) *client_ = sender;
      auto dest = forward ? upstream_ : *client_;
      auto timer = std::make_shared<asio::steady_timer>(from->get_executor(), delay_);
      timer->async_wait([timer, to, data, dest](boost::system::error_code e) {
        if (!e) to->async_send_to(asio::buffer(*data), dest, [to, data](boost::system::error_code, std::size_t) {});
      });
    }
  }

  asio::ip::udp::endpoint upstream_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<asio::ip::udp::endpoint> client_ = std::make_shared<asio::ip::udp::endpoint>();
  std::shared_ptr<asio::ip::udp::socket> front_, back_;
};

TEST_F(ReportNetnsTest, OutsideAddressAndMappingVariesFollowTheNat) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8) and nft";
  struct Case {
    const char* nat_rule;
    bool varies;
  };
  for (const auto& c : {Case{"masquerade", false}, Case{"masquerade random,fully-random", true}}) {
    SCOPED_TRACE(c.nat_rule);
    Network net(c.nat_rule);
    auto relay = start_relay(net);
    ASSERT_TRUE(relay->started() && relay->wait_for_text("READY")) << relay->transcript();
    auto client = make_report_client(net);
    auto report = run(client->get_report(ReportReason::Periodic, true, false, quorvel::rt::CancellationToken{}));
    ASSERT_TRUE(report) << relay->transcript();
    ASSERT_TRUE(report->global_v4);
    EXPECT_EQ(report->global_v4->ip, asio::ip::make_address(kRouterWanIp));
    EXPECT_EQ(report->mapping_varies_by_dest_ipv4, c.varies);
    auto full = client->published().get().first;
    ASSERT_TRUE(full);
    EXPECT_TRUE(full->udp_v4);
    EXPECT_EQ(full->relay_latency.ipv4.size(), 2u);
    client.reset();
    drop_clients();
  }
}

TEST_F(ReportNetnsTest, TheNearerRelayIsPreferred) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8) and nft";
  Network net("masquerade");
  auto relay = start_relay(net, 7844);
  ASSERT_TRUE(relay->started() && relay->wait_for_text("READY")) << relay->transcript();
  // The second relay of the map (port 7843) answers through 150 ms each way.
  const auto relay_ip = asio::ip::make_address(kRelayIp);
  DelayingForwarder far(io_, net.wan->name(), {relay_ip, 7843}, {relay_ip, 7844}, 150ms);
  auto client = make_report_client(net);
  auto report = run(client->get_report(ReportReason::Periodic, true, false, quorvel::rt::CancellationToken{}));
  ASSERT_TRUE(report) << relay->transcript();
  ASSERT_TRUE(report->preferred_relay);
  EXPECT_EQ(report->preferred_relay->to_string(), std::string("https://") + kRelayIp + "/");
  auto full = client->published().get().first;
  ASSERT_TRUE(full);
  EXPECT_GT(full->relay_latency.ipv4.at(testing::url(std::string("https://") + kRelayIp + ":8443/")), 250ms);
  client.reset();
  drop_clients();
}

}  // namespace
}  // namespace zevo::net_report
