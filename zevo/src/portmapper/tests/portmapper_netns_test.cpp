// The client against Debian's miniupnpd (nftables build) on a router between two namespaces of the test's own:
//
//   inside qv-pm-<pid>-in            router qv-pm-<pid>-rt                        outside qv-pm-<pid>-out
//   pm<pid>i 192.168.77.2/24 ─veth─ pm<pid>l 192.168.77.1/24   pm<pid>w 6.77.0.1/24 ─veth─ pm<pid>o 6.77.0.2/24
//   default via 192.168.77.1        masquerade out of pm<pid>w; miniupnpd's chains
//
// miniupnpd refuses every special-purpose IPv4 range (RFC 1918, documentation, benchmarking, shared) as its
// external address ("port forwarding is impossible"), so the router's outside link carries 6.77.0.1. It lives
// only inside these namespaces: none of them has a route off the machine.
//
// For each protocol the daemon runs with only that protocol on (NAT-PMP and PCP share miniupnpd's one switch,
// `enable_natpmp`; the client then has only the protocol under test on), the client inside maps the port of a
// UDP socket, a datagram from outside reaches it through the mapping, the lease (10 s) is renewed past its end,
// and the mapping is gone from the router once the client stops.
#include "zevo/src/portmapper/client.hpp"
#include "zevo/src/portmapper/gateway.hpp"

#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace zevo::portmapper {
namespace {

namespace rt = quorvel::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zevo::netmon::testing;

constexpr const char* router_lan_ip = "192.168.77.1";
constexpr const char* inside_ip = "192.168.77.2";
constexpr const char* router_wan_ip = "6.77.0.1";
constexpr const char* outside_ip = "6.77.0.2";
constexpr std::chrono::seconds lease{10};

bool can_run() { return can_make_namespaces() && ::access("/usr/sbin/miniupnpd", X_OK) == 0 && ::access("/usr/sbin/nft", X_OK) == 0; }

// A plain UDP socket made in a namespace; it stays there whatever thread uses it.
class UdpIn {
 public:
  UdpIn(const std::string& ns, const char* ip, std::uint16_t port) {
    EnterNetns enter(ns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpIn() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send_to(const boost::asio::ip::udp::endpoint& to, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[1500];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Gateway {
 public:
  explicit Gateway(const std::string& tag) {
    const auto pid = std::to_string(::getpid());
    const std::string base = "qv-pm-" + pid + "-" + tag;
    inside.emplace(base + "-in");
    router.emplace(base + "-rt");
    outside.emplace(base + "-out");
    lan = "pm" + pid + "l";
    wan = "pm" + pid + "w";
    const auto in_if = "pm" + pid + "i", out_if = "pm" + pid + "o";
    const auto& rt_ns = router->name();
    ip(rt_ns, {"link", "add", lan, "type", "veth", "peer", "name", in_if, "netns", inside->name()});
    ip(rt_ns, {"link", "add", wan, "type", "veth", "peer", "name", out_if, "netns", outside->name()});
    ip(rt_ns, {"addr", "add", std::string(router_lan_ip) + "/24", "dev", lan});
    ip(rt_ns, {"addr", "add", std::string(router_wan_ip) + "/24", "dev", wan});
    ip(rt_ns, {"link", "set", lan, "up"});
    ip(rt_ns, {"link", "set", wan, "up"});
    ip(inside->name(), {"addr", "add", std::string(inside_ip) + "/24", "dev", in_if});
    ip(inside->name(), {"link", "set", in_if, "up"});
    ip(inside->name(), {"route", "add", "default", "via", router_lan_ip});
    ip(outside->name(), {"addr", "add", std::string(outside_ip) + "/24", "dev", out_if});
    ip(outside->name(), {"link", "set", out_if, "up"});
    run({"/usr/sbin/ip", "netns", "exec", rt_ns, "/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});

    char dir_template[] = "/tmp/qv-pm-XXXXXX";
    if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp");
    dir = dir_template;
  }
  ~Gateway() {
    daemon.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The router's tables: miniupnpd's empty chains hooked in, and masquerading out of the wan link.
  // `silent`: the router answers nothing on its lan side (no ICMP either).
  void firewall(bool silent) {
    std::ofstream f(dir / "rules.nft");
    f << "table inet qvpm {\n"
         "  chain miniupnpd {\n  }\n"
         "  chain prerouting_miniupnpd {\n  }\n"
         "  chain postrouting_miniupnpd {\n  }\n"
         "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump miniupnpd\n  }\n"
         "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
         "    jump prerouting_miniupnpd\n  }\n"
         "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
         "    jump postrouting_miniupnpd\n    oifname \"" << wan << "\" masquerade\n  }\n";
    if (silent) f << "  chain input {\n    type filter hook input priority 0; policy accept;\n    iifname \"" << lan
                  << "\" drop\n  }\n";
    f << "}\n";
    f.close();
    if (run({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/nft", "-f", (dir / "rules.nft").string()}) != 0)
      throw std::runtime_error("nft -f");
  }

  void start_daemon(bool upnp, bool natpmp) {
    std::ofstream f(dir / "miniupnpd.conf");
    f << "ext_ifname=" << wan << "\n"
      << "listening_ip=" << lan << "\n"
      << "http_port=0\n"
      << "enable_upnp=" << (upnp ? "yes" : "no") << "\n"
      << "enable_natpmp=" << (natpmp ? "yes" : "no") << "\n"
      << "upnp_table_name=qvpm\nupnp_nat_table_name=qvpm\nupnp_forward_chain=miniupnpd\n"
      << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
      << "min_lifetime=" << lease.count() << "\nmax_lifetime=86400\n"
      << "secure_mode=yes\nsystem_uptime=yes\nnotify_interval=60\nclean_ruleset_interval=600\n"
      << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
      << "allow 1024-65535 192.168.77.0/24 1024-65535\n"
      << "deny 0-65535 0.0.0.0/0 0-65535\n";
    f.close();
    daemon.emplace(std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/miniupnpd", "-d",
                                            "-f", (dir / "miniupnpd.conf").string(), "-P",
                                            (dir / "miniupnpd.pid").string()});
  }

  std::string ruleset() {
    return capture({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/nft", "list", "table", "inet", "qvpm"});
  }
  bool mapped_at_router(std::uint16_t external_port) {
    return ruleset().find("dport " + std::to_string(external_port) + " ") != std::string::npos;
  }

  std::optional<Netns> inside, router, outside;
  std::string lan, wan;
  fs::path dir;
  std::optional<Child> daemon;
};

// The client with its runtime, whose threads start (and stay) in the inside namespace.
struct InsideClient {
  InsideClient(const Gateway& gw, const Config& config) {
    {
      EnterNetns enter(gw.inside->name());
      runtime.emplace(2, 2);
    }
    client.emplace(runtime->executor(), runtime->blocking_pool(), config);
  }
  ~InsideClient() {
    client.reset();
    runtime.reset();
  }
  // The daemon may still be starting: asks again until a mapping holds.
  bool procure_until_mapped() {
    return eventually(
        [&] {
          if (client->external_addr()) return true;
          client->procure_mapping();
          std::this_thread::sleep_for(1s);
          return client->external_addr().has_value();
        },
        60s);
  }
  void stop() { runtime->block_on(client->stop()); }

  std::optional<rt::Runtime> runtime;
  std::optional<Client> client;
};

struct ProtocolCase {
  const char* name;
  Protocol protocol;
  bool daemon_upnp;
  bool daemon_natpmp;
};

class PortmapperNetns : public ::testing::TestWithParam<ProtocolCase> {};

TEST_P(PortmapperNetns, MapsDeliversRenewsAndDeletes) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8), nft and miniupnpd";
  rt::init_logging();
  const auto& c = GetParam();
  Gateway gw(c.name);
  gw.firewall(false);
  gw.start_daemon(c.daemon_upnp, c.daemon_natpmp);

  UdpIn local(gw.inside->name(), "0.0.0.0", 0);
  UdpIn remote(gw.outside->name(), outside_ip, 0);

  Config config;
  config.upnp = c.protocol == Protocol::Upnp;
  config.nat_pmp = c.protocol == Protocol::NatPmp;
  config.pcp = c.protocol == Protocol::Pcp;
  config.lifetime = lease;
  config.request_timeout = 2s;
  config.upnp_timeout = 2s;
  // Aimed at the router, so nothing can go anywhere else; that the default would find the same gateway is
  // checked on its own below.
  config.gateway = boost::asio::ip::make_address_v4(router_lan_ip);

  {
    std::optional<boost::asio::ip::address_v4> found;
    std::thread([&] {
      EnterNetns enter(gw.inside->name());
      found = default_gateway();
    }).join();
    ASSERT_TRUE(found) << "the inside namespace's default gateway";
    EXPECT_EQ(found->to_string(), router_lan_ip);
  }
  InsideClient inside(gw, config);
  auto& client = inside.client;
  client->set_local_port(local.port());
  ASSERT_TRUE(inside.procure_until_mapped()) << "no mapping";
  const auto external = *client->external_addr();
  EXPECT_EQ(external.address().to_string(), router_wan_ip);
  EXPECT_NE(external.port(), 0);
  EXPECT_EQ(client->protocol(), c.protocol);
  EXPECT_TRUE(gw.mapped_at_router(external.port())) << gw.ruleset();
  const auto granted_at = std::chrono::steady_clock::now();

  const auto delivered = [&](const std::string& text) {
    for (int i = 0; i < 20; ++i) {
      remote.send_to(external, text);
      if (auto got = local.receive(500ms); got == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(delivered("through the mapping")) << "a datagram from outside reaches the inside socket";

  // Past the first lease's end the mapping must still hold: it was renewed.
  std::this_thread::sleep_until(granted_at + lease + lease / 2);
  EXPECT_EQ(client->external_addr(), external) << "the lease was renewed and kept its port";
  EXPECT_TRUE(gw.mapped_at_router(external.port())) << gw.ruleset();
  EXPECT_TRUE(delivered("after the renewal"));

  inside.stop();
  EXPECT_FALSE(client->external_addr());
  EXPECT_TRUE(eventually([&] { return !gw.mapped_at_router(external.port()); }, 10s))
      << "the mapping is deleted at the router when the client stops:\n"
      << gw.ruleset();
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortmapperNetns,
                         ::testing::Values(ProtocolCase{"upnp", Protocol::Upnp, true, false},
                                           ProtocolCase{"natpmp", Protocol::NatPmp, false, true},
                                           ProtocolCase{"pcp", Protocol::Pcp, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PortmapperGatewayMove, ANewDefaultGatewayDropsTheOldMapping) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8), nft and miniupnpd";
  rt::init_logging();
  Gateway gw("move");
  gw.firewall(false);
  gw.start_daemon(false, true);

  Config config;  // PCP only; the gateway from the inside namespace's routing table
  config.upnp = false;
  config.nat_pmp = false;
  config.lifetime = 3600s;
  config.request_timeout = 1s;
  InsideClient inside(gw, config);
  auto& client = inside.client;
  client->set_local_port(41001);
  ASSERT_TRUE(inside.procure_until_mapped());

  // The inside host moves to a gateway that does not exist: nothing answers there (no host takes the ARP).
  ip(gw.inside->name(), {"route", "replace", "default", "via", "192.168.77.3"});
  client->procure_mapping();
  EXPECT_TRUE(eventually([&] { return !client->external_addr(); }, 10s))
      << "a mapping of the old gateway is not advertised after the move";
  inside.stop();
}

TEST(PortmapperSilentGateway, NoAddressAndNothingHangs) {
  if (!can_run()) GTEST_SKIP() << "needs root, ip(8), nft and miniupnpd";
  rt::init_logging();
  Gateway gw("silent");
  gw.firewall(true);  // and no daemon at all

  Config config;  // every protocol on
  config.gateway = boost::asio::ip::make_address_v4(router_lan_ip);
  config.lifetime = lease;
  config.request_timeout = 1s;
  config.upnp_timeout = 1s;
  InsideClient inside(gw, config);
  auto& client = inside.client;
  auto watcher = client->watch_external();
  client->set_local_port(41000);
  client->procure_mapping();
  const auto t0 = std::chrono::steady_clock::now();
  inside.stop();  // queued behind the attempt, which must end by itself
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 30s) << "three bounded attempts";
  EXPECT_FALSE(client->external_addr());
  EXPECT_EQ(watcher.get(), std::nullopt);
  EXPECT_EQ(watcher.seen_version(), 0u);
}

}  // namespace
}  // namespace zevo::portmapper
