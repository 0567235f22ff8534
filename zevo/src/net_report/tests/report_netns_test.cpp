// Whole report runs behind a NAT made of network namespaces: the client in "lan", nftables masquerading in "rt",
// relay fixtures in "wan" and, behind a delaying link, in "far". The report's public address is the NAT's outside
// address, the mapping-varies flag follows the NAT's port rule, the far relay loses the preferred place, and a
// router that answers plain HTTP itself is seen as a captive portal.
#include <gtest/gtest.h>

#include "testing/relay/tests/fixture_process.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/net_report/client.hpp"
#include "zevo/src/net_report/qad_probe.hpp"
#include "zevo/src/net_report/tests/helpers.hpp"
#include "zevo/src/net_report/tests/nat_topology.hpp"
#include "zevo/src/net_report/tests/qad_client_fixture.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvel::testing::FixtureProcess;

using namespace testing::nat_addrs;
using testing::can_make_nat;

std::string https(const char* host, const char* port = "") { return std::string("https://") + host + port + "/"; }

struct Network : testing::NatTopology {
  explicit Network(const std::string& nat_rule, const char* wan_relay = kRelayIp)
      : NatTopology("nr", {kLanIp, kRouterLanIp, kRouterWanIp, wan_relay}, nat_rule) {}
};

// The relay fixture in namespace `ns` at `ip` with `flags`. All fixtures of a network share one CA, whose server
// certificate (made by the first one started) names both relay addresses.
std::unique_ptr<FixtureProcess> start_relay(Network& net, const std::string& ns, const char* ip,
                                            std::vector<std::string> flags) {
  std::vector<std::string> args{"netns", "exec", ns, QUORVEL_TEST_RELAY_PATH,
                                "--listen", std::string(ip) + ":0",
                                "--cert-dir", (net.dir.path() / "certs").string(),
                                "--cert-name", kRelayIp, "--cert-name", kSecondRelayIp};
  args.insert(args.end(), flags.begin(), flags.end());
  auto relay = std::make_unique<FixtureProcess>("/usr/sbin/ip", args);
  EXPECT_TRUE(relay->started() && relay->wait_for_text("READY")) << relay->transcript();
  return relay;
}
std::vector<std::string> qad_on(const char* ip, std::uint16_t port = 7842) {
  return {"--qad-listen", std::string(ip) + ":" + std::to_string(port)};
}

class ReportNetnsTest : public testing::QadClientFixture {
 protected:
  explicit ReportNetnsTest(int threads = 2) : QadClientFixture(threads) {}

  // A report client over `relays` (URL, address-discovery port) whose discovery goes through an endpoint bound
  // inside the lan namespace; no HTTPS probes (the fixtures here serve plain HTTP) and, unless asked, no portal
  // check.
  std::shared_ptr<Client> make_report_client(Network& net,
                                             const std::vector<std::pair<std::string, std::uint16_t>>& relays,
                                             bool portal_check = false) {
    auto& endpoint = make_client(kLanIp, net.lan->name());
    std::vector<relay::RelayConfig> configs;
    for (const auto& [u, port] : relays) configs.push_back({testing::url(u), relay::RelayQuicConfig{port}, {}});
    ClientConfig c;
    c.relay_map = relay::RelayMap(std::move(configs));
    c.qad_prober = std::make_shared<QuicQadProber>(quic_config(endpoint, net.dir.path() / "certs" / "ca.pem"));
    c.https_probes = false;
    c.captive_portal_check = portal_check;
    return std::make_shared<Client>(std::move(c));
  }
};

TEST_F(ReportNetnsTest, OutsideAddressAndMappingVariesFollowTheNat) {
  if (!can_make_nat()) GTEST_SKIP() << "needs root, ip(8) and nft";
  struct Case {
    const char* nat_rule;
    bool varies;
  };
  for (const auto& c : {Case{"masquerade", false}, Case{"masquerade random,fully-random", true}}) {
    SCOPED_TRACE(c.nat_rule);
    Network net(c.nat_rule);
    // One fixture answering address discovery on two ports: two relays to the report.
    auto flags = qad_on(kRelayIp);
    for (auto& f : qad_on(kRelayIp, 7843)) flags.push_back(f);
    auto relay = start_relay(net, net.wan->name(), kRelayIp, flags);
    auto client = make_report_client(net, {{https(kRelayIp), 7842}, {https(kRelayIp, ":8443"), 7843}});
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
  if (!can_make_nat() || !testing::have_delay_link()) GTEST_SKIP() << "needs root, ip(8), nft and vde2";
  // The near relay on the wan; the far one sorts first in the map, so a tie or the map's order cannot pick the
  // near one.
  const char* near_ip = kSecondRelayIp;
  const char* far_ip = kRelayIp;
  Network net("masquerade", near_ip);
  net.add_far_host(far_ip, 150);
  auto near = start_relay(net, net.wan->name(), near_ip, qad_on(near_ip));
  auto far = start_relay(net, net.far->name(), far_ip, qad_on(far_ip));
  auto client = make_report_client(net, {{https(far_ip), 7842}, {https(near_ip), 7842}});
  auto report = run(client->get_report(ReportReason::Periodic, true, false, quorvel::rt::CancellationToken{}));
  ASSERT_TRUE(report) << near->transcript() << far->transcript();
  ASSERT_TRUE(report->preferred_relay);
  EXPECT_EQ(report->preferred_relay->to_string(), https(near_ip));
  auto full = client->published().get().first;
  ASSERT_TRUE(full);
  EXPECT_GT(full->relay_latency.ipv4.at(testing::url(https(far_ip))), 250ms);
  EXPECT_LT(full->relay_latency.ipv4.at(testing::url(https(near_ip))), 150ms);
  client.reset();
  drop_clients();
}

struct PortalCase {
  const char* name;
  const char* interceptor;  // the router's answer to plain HTTP (a fixture portal mode); none: the relay answers
  std::optional<bool> portal;
};
void PrintTo(const PortalCase& c, std::ostream* os) { *os << c.name; }

// The portal check's requests are plain TCP from the client's side, so the pool runs inside the lan namespace.
class CaptivePortalNetnsTest : public ReportNetnsTest, public ::testing::WithParamInterface<PortalCase> {
 protected:
  CaptivePortalNetnsTest() : ReportNetnsTest(0) {}
};

TEST_P(CaptivePortalNetnsTest, PortalAnswerDecidesTheReport) {
  if (!can_make_nat()) GTEST_SKIP() << "needs root, ip(8) and nft";
  const auto& c = GetParam();
  Network net("masquerade");
  start_threads_in(net.lan->name());
  auto flags = qad_on(kRelayIp);
  for (const char* f : {"--http-listen", "198.51.101.10:80", "--portal", "correct"}) flags.push_back(f);
  auto relay = start_relay(net, net.wan->name(), kRelayIp, flags);
  std::unique_ptr<FixtureProcess> interceptor;
  if (c.interceptor) {
    interceptor = std::make_unique<FixtureProcess>(
        "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", net.router->name(), QUORVEL_TEST_RELAY_PATH,
                                                 "--listen", std::string(kRouterLanIp) + ":0", "--http-listen",
                                                 std::string(kRouterLanIp) + ":80", "--portal", c.interceptor});
    ASSERT_TRUE(interceptor->started() && interceptor->wait_for_text("READY")) << interceptor->transcript();
    net.intercept_http(true);
  }
  // One relay: a full run then waits for the portal check, as one discovery answer is not enough to end it.
  auto client = make_report_client(net, {{https(kRelayIp), 7842}}, true);
  auto report = run(client->get_report(ReportReason::Periodic, true, false, quorvel::rt::CancellationToken{}));
  ASSERT_TRUE(report) << relay->transcript();
  auto full = client->published().get().first;
  ASSERT_TRUE(full);
  EXPECT_EQ(full->captive_portal, c.portal) << relay->transcript();
  // UDP still passes: the portal only takes plain HTTP.
  ASSERT_TRUE(full->global_v4);
  EXPECT_EQ(full->global_v4->ip, asio::ip::make_address(kRouterWanIp));
  auto& answered = c.interceptor ? *interceptor : *relay;
  // The fixtures print their request lines as they answer, so the line may trail the report a little.
  EXPECT_TRUE(answered.wait_for_text("path=/generate_204", 10s)) << answered.transcript();
  if (c.interceptor) {
    EXPECT_FALSE(relay->has_line_with("path=/generate_204")) << relay->transcript();
  }
  client.reset();
  drop_clients();
}

INSTANTIATE_TEST_SUITE_P(Answers, CaptivePortalNetnsTest,
                         ::testing::Values(PortalCase{"RelayAnswers", nullptr, false},
                                           PortalCase{"LoginPage", "status-200", true},
                                           PortalCase{"NoChallengeEcho", "no-header", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zevo::net_report
