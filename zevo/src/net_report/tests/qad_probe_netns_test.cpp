// The address-discovery probe behind a NAT made of network namespaces: the client in "lan", nftables masquerading
// in "rt", the relay fixture's listeners in "wan". The observed address is the NAT's outside address, and a NAT
// that maps every destination to a port of its own shows two relays two ports.

#include "zevo/src/net_report/qad_probe.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include "testing/relay/tests/fixture_process.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/net_report/tests/nat_topology.hpp"
#include "zevo/src/net_report/tests/qad_client_fixture.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace quic = quorvel::quic;
using namespace std::chrono_literals;
using netmon::testing::ip;
using netmon::testing::Netns;
using netmon::testing::run;
using quorvel::testing::FixtureProcess;
using quorvel::testing::TempDir;

constexpr const char* kLanIp = "192.168.78.2";
constexpr const char* kRouterLanIp = "192.168.78.1";
constexpr const char* kRouterWanIp = "198.51.100.1";
constexpr const char* kRelayIp = "198.51.100.10";

bool can_run() { return netmon::testing::can_make_namespaces() && ::access("/usr/sbin/nft", X_OK) == 0; }

// Every path stays usable: the connection only re-checks its address.
struct KeepPaths final : quic::NetworkChangeHint {
  bool keep_path_after_change(const quic::SocketAddr&, std::optional<quic::IpAddr>) const override { return true; }
  std::string debug_form() const override { return "KeepPaths"; }
};


struct Topology : testing::NatTopology {
  explicit Topology(const std::string& nat_rule)
      : NatTopology("qd", {kLanIp, kRouterLanIp, kRouterWanIp, kRelayIp}, nat_rule) {}
};

// No ports: the fixture's default listener (the relay's address, the default QUIC port).
std::vector<std::string> relay_args(const Topology& net, const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> args{"netns", "exec", net.wan->name(), QUORVEL_TEST_RELAY_PATH,
                                "--listen", std::string(kRelayIp) + ":0", "--cert-dir",
                                (net.dir.path() / "certs").string(), "--cert-name", kRelayIp};
  if (ports.empty()) args.push_back("--qad");
  for (auto port : ports) {
    args.push_back("--qad-listen");
    args.push_back(std::string(kRelayIp) + ":" + std::to_string(port));
  }
  return args;
}

std::shared_ptr<relay::RelayConfig> relay_at(std::uint16_t port) {
  auto url = RelayUrl::parse(std::string("https://") + kRelayIp);
  EXPECT_TRUE(url.has_value());
  return std::make_shared<relay::RelayConfig>(relay::RelayConfig{*url, relay::RelayQuicConfig{port}, {}});
}

using QadProbeNetnsTest = testing::QadClientFixture;

TEST_F(QadProbeNetnsTest, ObservedAddressIsTheNatsOutsideAddress) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8) and nft";
  struct Case {
    const char* name;
    const char* nat_rule;
    std::vector<std::uint16_t> relay_ports;  // none: the fixture's default listener
    bool ports_differ;  // one outside port per destination
  };
  const Case cases[] = {
      {"masquerade, the default port", "masquerade", {}, false},
      {"masquerade random,fully-random", "masquerade random,fully-random", {7842, 7843}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Topology net(c.nat_rule);
    FixtureProcess relay("/usr/sbin/ip", relay_args(net, c.relay_ports));
    ASSERT_TRUE(relay.started() && relay.wait_for_text("READY")) << relay.transcript();

    auto& client = make_client(kLanIp, net.lan->name());
    QuicQadProber prober(quic_config(client, net.dir.path() / "certs" / "ca.pem"));
    const std::uint16_t local_port = client.endpoint->local_addr().port();

    if (c.relay_ports.empty()) {
      EXPECT_EQ(relay.value("QAD_ADDR"), std::string(kRelayIp) + ":" + std::to_string(DEFAULT_RELAY_QUIC_PORT));
    }
    std::vector<SocketAddr> observed;
    // A configured port of 0 means the default one.
    const auto ports = c.relay_ports.empty() ? std::vector<std::uint16_t>{0} : c.relay_ports;
    for (auto port : ports) {
      auto result = run(prober.run_probe(QadFamily::V4, relay_at(port), nullptr, quorvel::rt::CancellationToken{}));
      ASSERT_TRUE(result.has_value()) << result.error().single_line() << "\n" << relay.transcript();
      EXPECT_EQ(result->report.addr.ip, asio::ip::make_address(kRouterWanIp)) << result->report.addr.to_string();
      EXPECT_GT(result->report.latency, Nanos{0});
      observed.push_back(result->report.addr);
      result->conn.conn().close(QAD_CLOSE_CODE, QAD_CLOSE_REASON);
    }
    if (c.ports_differ) {
      ASSERT_EQ(observed.size(), 2u);
      EXPECT_NE(observed[0].port, observed[1].port);
    } else {
      // Nothing else crossed this NAT, so it kept the inner port.
      EXPECT_EQ(observed.front().port, local_port);
    }
    EXPECT_TRUE(relay.wait_for_text("reason=\"finished\"")) << relay.transcript();
    drop_clients();
  }
}

TEST_F(QadProbeNetnsTest, WatcherFollowsTheNatsNewMapping) {
  if (!can_run() || ::access("/usr/sbin/conntrack", X_OK) != 0) GTEST_SKIP() << "needs root, ip(8), nft and conntrack";
  Topology net("masquerade");
  FixtureProcess relay("/usr/sbin/ip", relay_args(net, {}));
  ASSERT_TRUE(relay.started() && relay.wait_for_text("READY")) << relay.transcript();
  auto& client = make_client(kLanIp, net.lan->name());
  QuicQadProber prober(quic_config(client, net.dir.path() / "certs" / "ca.pem"));
  quorvel::rt::CancellationToken watcher_token;
  const auto config = relay_at(0);
  auto result = run(prober.run_probe(QadFamily::V4, config, nullptr, watcher_token));
  ASSERT_TRUE(result.has_value()) << result.error().single_line() << "\n" << relay.transcript();
  const auto first = result->report.addr;

  // The NAT forgets the flow and maps it anew from a range below the kernel's ephemeral ports, so the client's own
  // port cannot be kept.
  net.nat("meta l4proto udp masquerade to :20000-20999");
  net.forget_mappings();
  client.endpoint->network_change(std::make_shared<KeepPaths>());

  auto watched = result->conn.observed()->watch();
  ASSERT_TRUE(eventually([&] { return watched.get().has_value(); }, 15s)) << relay.transcript();
  const auto later = *watched.get();
  EXPECT_EQ(later.relay, config->url);
  EXPECT_EQ(later.addr.ip, asio::ip::make_address(kRouterWanIp));
  EXPECT_NE(later.addr.port, first.port);
  EXPECT_GE(later.addr.port, 20000);
  EXPECT_LE(later.addr.port, 20999);
  EXPECT_GT(later.latency, Nanos{0});

  // A fired token ends the watcher: the connection learns of the next mapping, `observed` keeps the last report.
  watcher_token.cancel();
  net.nat("meta l4proto udp masquerade to :21000-21999");
  net.forget_mappings();
  client.endpoint->network_change(std::make_shared<KeepPaths>());
  auto quic_conn = dynamic_cast<QuicQadConnection&>(result->conn.conn()).connection();
  ASSERT_TRUE(quic_conn);
  auto own = quic_conn->observed_address();
  EXPECT_TRUE(eventually([&] {
    auto now = own.get();
    return now && now->port() >= 21000 && now->port() <= 21999;
  }, 15s)) << relay.transcript();
  EXPECT_EQ(result->conn.observed()->watch().get(), later);
}

}  // namespace
}  // namespace zevo::net_report
