// A whole endpoint (socket, relay transport, report client) behind an nftables NAT in namespaces of its own, with
// two relay fixtures: one on the wan, one behind a link that delays each direction by 150 ms. The far relay is
// home at first (the first of the map); the reports make the near relay the preferred one and the relay actor
// moves home to it; when the near relay goes away the next report prefers the far one and home follows again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rt/log.hpp"
#include "testing/relay/tests/fixture_process.hpp"
#include "zevo/src/endpoint/endpoint.hpp"
#include "zevo/src/endpoint/socket_bridge.hpp"
#include "zevo/src/endpoint/tests/endpoint_fixture.hpp"
#include "zevo/src/net_report/tests/home_relay_probe.hpp"
#include "zevo/src/net_report/tests/nat_topology.hpp"
#include "zevo/src/net_report/tests/netns_pool_fixture.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvel::testing::FixtureProcess;

using namespace testing::nat_addrs;

// The far relay sorts first, so it is the home relay until a report has measured both.
constexpr const char* kNearIp = kSecondRelayIp;
constexpr const char* kFarIp = kRelayIp;
const std::string kNearUrl = std::string("https://") + kNearIp + "/";
const std::string kFarUrl = std::string("https://") + kFarIp + "/";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What the endpoint's socket holds at one moment.
struct Seen : testing::RelayView {
  bool outside_addr = false;  // the NAT's outside address among the direct addresses

  std::string text() const {
    return "preferred " + preferred + ", home " + home + ", published home " + published_home +
           (outside_addr ? ", outside address known" : ", outside address unknown");
  }
};

Seen look(const Endpoint& ep) {
  Seen s;
  static_cast<testing::RelayView&>(s) = testing::relay_view(*ep.socket());
  for (const auto& a : socket_bridge::direct_addrs(*ep.socket()))
    if (a.address() == asio::ip::make_address(kRouterWanIp)) s.outside_addr = true;
  return s;
}

class HomeRelayNetnsTest : public testing::NetnsPoolFixture {
 protected:
  // QUORVEL_LOG=zevo::net_report=trace,zevo::socket=debug shows the runs and the relay actor.
  HomeRelayNetnsTest() : NetnsPoolFixture(0, std::chrono::seconds(60)) { quorvel::rt::init_logging(); }
  ~HomeRelayNetnsTest() override {
    if (endpoint_)
      run([](Endpoint e) -> asio::awaitable<int> {
        co_await e.close();
        co_return 0;
      }(*endpoint_));
    // The relay connections' orderly closes go on after the endpoint's close has returned (the far one waits a
    // delayed round trip); give them time to end before the pool stops, as destroying their pending TLS reads
    // unfinished is not safe. Bounded: whatever is left after that is abandoned.
    work_.reset();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    stop_pool();
  }

  std::unique_ptr<FixtureProcess> start_relay(const std::string& ns, const char* ip) {
    const std::string at(ip);
    auto relay = std::make_unique<FixtureProcess>(
        "/usr/sbin/ip",
        std::vector<std::string>{"netns", "exec", ns, QUORVEL_TEST_RELAY_PATH, "--tls", "--cert-dir",
                                 (net_->dir.path() / "certs").string(), "--cert-name", kNearIp, "--cert-name", kFarIp,
                                 "--listen", at + ":443", "--http-listen", at + ":80", "--qad-listen", at + ":7842"});
    EXPECT_TRUE(relay->started() && relay->wait_for_text("READY")) << relay->transcript();
    return relay;
  }

  // Polls the endpoint until `want` holds; the last look on failure.
  bool until(const std::function<bool(const Seen&)>& want, std::chrono::seconds limit, Seen& last) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      last = look(*endpoint_);
      if (want(last)) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Declared in the order they are needed; they go in reverse, after the endpoint is closed.
  std::optional<testing::NatTopology> net_;
  std::unique_ptr<FixtureProcess> near_, far_;
  std::optional<Endpoint> endpoint_;
};

TEST_F(HomeRelayNetnsTest, HomeRelayFollowsThePreferredRelay) {
  if (!testing::can_make_nat() || !testing::have_delay_link())
    GTEST_SKIP() << "needs root, ip(8), nft and vde2";
  net_.emplace("rn", testing::NatAddresses{kLanIp, kRouterLanIp, kRouterWanIp, kNearIp}, "masquerade");
  net_->add_far_host(kFarIp, 150);
  near_ = start_relay(net_->wan->name(), kNearIp);
  far_ = start_relay(net_->far->name(), kFarIp);
  ASSERT_FALSE(HasFailure());
  // The endpoint's threads live in the lan: its relay connections, probes and interface monitor are made there.
  start_threads_in(net_->lan->name());

  auto builder = zevo::testing::test_builder(zevo::testing::key_of(7), {"test/1"},
                                             {asio::ip::make_address(kLanIp), 0});
  builder.relay_map({RelayUrl::parse(kFarUrl).value(), RelayUrl::parse(kNearUrl).value()})
      .ca_roots(CaRoots::from_pem(read_file(net_->dir.path() / "certs" / "ca.pem")));
  auto bound = run(std::move(builder).bind(io_.get_executor()));
  ASSERT_TRUE(bound) << bound.error().to_string();
  endpoint_ = *bound;

  Seen seen;
  EXPECT_TRUE(until(
      [](const Seen& s) {
        return s.preferred == kNearUrl && s.home == kNearUrl && s.published_home == kNearUrl && s.outside_addr;
      },
      60s, seen))
      << seen.text() << "\n" << near_->transcript() << far_->transcript();

  // The near relay goes away: a later periodic report measures only the far one.
  near_->terminate();
  EXPECT_TRUE(until(
      [](const Seen& s) { return s.preferred == kFarUrl && s.home == kFarUrl && s.published_home == kFarUrl; }, 120s,
      seen))
      << seen.text() << "\n" << far_->transcript();
}

}  // namespace
}  // namespace zevo::net_report
