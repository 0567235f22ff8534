// lan --- rt (NAT) --- wan, three network namespaces for the tests behind an nftables NAT: the client in "lan",
// masquerading on the router's wan link, the relay fixture in "wan" on a bridge that a far host can join through
// a delaying link. Names carry our pid and the test's tag, so tests running at the same time never meet; the
// namespaces and the link's processes go with the object, also when a test fails.
#pragma once

#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/relay/tests/fixture_process.hpp"
#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report::testing {

struct NatAddresses {
  const char* lan;         // the client
  const char* router_lan;  // the client's default gateway
  const char* router_wan;  // the NAT's outside address
  const char* relay;       // the relay fixture, on the wan bridge
};

// The address plan of the whole-report tests: the lan behind the router, the NAT's outside address, two hosts on
// the wan.
namespace nat_addrs {
inline constexpr const char* kLanIp = "192.168.79.2";
inline constexpr const char* kRouterLanIp = "192.168.79.1";
inline constexpr const char* kRouterWanIp = "198.51.101.1";
inline constexpr const char* kRelayIp = "198.51.101.10";
inline constexpr const char* kSecondRelayIp = "198.51.101.20";
}  // namespace nat_addrs

inline bool can_make_nat() { return netmon::testing::can_make_namespaces() && ::access("/usr/sbin/nft", X_OK) == 0; }
inline bool have_delay_link() {
  return ::access("/usr/bin/vde_switch", X_OK) == 0 && ::access("/usr/bin/wirefilter", X_OK) == 0;
}

// A link of the shell helpers' `vde_delay_link` (vde_switch and wirefilter, as this kernel has no netem), held by
// a shell that is our child: it takes the link down when it is told to end or when the test dies.
class DelayLink {
 public:
  DelayLink(const std::string& name, const std::string& ns_a, const std::string& if_a, const std::string& ns_b,
            const std::string& if_b, int delay_ms) {
    static const char* const kScript =
        ". \"$1\"\n"
        "trap 'vde_delay_link_down \"$2\"; exit 0' TERM INT\n"
        "vde_delay_link \"$2\" \"$3\" \"$4\" \"$5\" \"$6\" \"$7\" || { vde_delay_link_down \"$2\"; exit 1; }\n"
        "echo DELAY_LINK_UP\n"
        "wait\n"
        "vde_delay_link_down \"$2\"\n";
    shell_ = std::make_unique<quorvel::testing::FixtureProcess>(
        "/bin/bash", std::vector<std::string>{"-c", kScript, "delay-link", QUORVEL_NETNS_LIB, name, ns_a, if_a, ns_b,
                                              if_b, std::to_string(delay_ms)});
    if (!shell_->started() || !shell_->wait_for_text("DELAY_LINK_UP", std::chrono::seconds(30)))
      throw std::runtime_error("delay link " + name + " did not come up:\n" + shell_->transcript());
  }
  ~DelayLink() { shell_->terminate(std::chrono::seconds(20)); }
  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;

 private:
  std::unique_ptr<quorvel::testing::FixtureProcess> shell_;
};

struct NatTopology {
  NatTopology(const std::string& tag, NatAddresses addrs, const std::string& nat_rule)
      : tag(tag), pid(std::to_string(::getpid())) {
    using netmon::testing::ip;
    const std::string base = "qv-" + tag + "-" + pid;
    lan.emplace(base + "-lan");
    router.emplace(base + "-rt");
    wan.emplace(base + "-wan");
    rl = tag + pid + "rl";
    rw = tag + pid + "rw";
    const std::string l = tag + pid + "l", w = tag + pid + "w";
    const auto& rt = router->name();
    ip(rt, {"link", "add", rl, "type", "veth", "peer", "name", l, "netns", lan->name()});
    ip(rt, {"link", "add", rw, "type", "veth", "peer", "name", w, "netns", wan->name()});
    ip(rt, {"addr", "add", std::string(addrs.router_lan) + "/24", "dev", rl});
    ip(rt, {"addr", "add", std::string(addrs.router_wan) + "/24", "dev", rw});
    ip(rt, {"link", "set", rl, "up"});
    ip(rt, {"link", "set", rw, "up"});
    ip(lan->name(), {"addr", "add", std::string(addrs.lan) + "/24", "dev", l});
    ip(lan->name(), {"link", "set", l, "up"});
    ip(lan->name(), {"route", "add", "default", "via", addrs.router_lan});
    ip(wan->name(), {"link", "add", "qvbr", "type", "bridge"});
    ip(wan->name(), {"link", "set", w, "master", "qvbr", "up"});
    ip(wan->name(), {"addr", "add", std::string(addrs.relay) + "/24", "dev", "qvbr"});
    ip(wan->name(), {"link", "set", "qvbr", "up"});
    if (netmon::testing::run({"/usr/sbin/ip", "netns", "exec", rt, "/usr/sbin/sysctl", "-qw",
                              "net.ipv4.ip_forward=1"}) != 0) {
      throw std::runtime_error("ip_forward");
    }
    nat(nat_rule);
  }

  // A host "far" on the wan bridge whose link delays each direction by `delay_ms`; `addr` in the wan's /24.
  void add_far_host(const char* addr, int delay_ms) {
    using netmon::testing::ip;
    far.emplace("qv-" + tag + "-" + pid + "-far");
    const std::string inside = tag + pid + "f", outside = tag + pid + "fw";
    far_link.emplace(tag + "-" + pid + "-far", far->name(), inside, wan->name(), outside, delay_ms);
    ip(wan->name(), {"link", "set", outside, "master", "qvbr", "up"});
    ip(far->name(), {"addr", "add", std::string(addr) + "/24", "dev", inside});
    ip(far->name(), {"link", "set", inside, "up"});
  }

  // Replaces the NAT rule; running flows keep their mappings until `forget_mappings`.
  void nat(const std::string& rule) {
    router_table("qv" + tag, "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
                             "    oifname \"" + rw + "\" " + rule + "\n  }\n");
  }
  // Plain HTTP from the lan, whatever its destination, goes to port 80 of the router's lan address, as in a
  // network with a login page; `on` false takes the redirection away.
  void intercept_http(bool on) {
    router_table("qv" + tag + "p", on ? "  chain prerouting {\n    type nat hook prerouting priority -100;\n"
                                        "    iifname \"" + rl + "\" tcp dport 80 redirect to :80\n  }\n"
                                      : "");
  }
  void forget_mappings() {
    netmon::testing::run({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/conntrack", "-F"});
  }

  quorvel::testing::TempDir dir;
  std::string tag, pid;
  std::string rl, rw;  // the router's lan and wan links
  std::optional<netmon::testing::Netns> lan, router, wan, far;
  std::optional<DelayLink> far_link;  // after the namespaces, so it goes first

 private:
  // The router's nftables table `name`, made anew with `body`.
  void router_table(const std::string& name, const std::string& body) {
    const auto rules = dir.path() / (name + ".nft");
    std::ofstream(rules) << "table ip " << name << "\ndelete table ip " << name << "\n"
                         << "table ip " << name << " {\n" << body << "}\n";
    if (netmon::testing::run({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/nft", "-f",
                              rules.string()}) != 0) {
      throw std::runtime_error("nft -f " + rules.string());
    }
  }
};

}  // namespace zevo::net_report::testing
