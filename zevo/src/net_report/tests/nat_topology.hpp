// lan --- rt (NAT) --- wan, three network namespaces for the tests behind an nftables NAT: the client in "lan",
// masquerading on the router's wan link, the relay fixture in "wan". Names carry our pid and the test's tag, so
// tests running at the same time never meet; the namespaces go with the object, also when a test fails.
#pragma once

#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report::testing {

struct NatAddresses {
  const char* lan;         // the client
  const char* router_lan;  // the client's default gateway
  const char* router_wan;  // the NAT's outside address
  const char* relay;       // the relay fixture, on the router's wan link
};

struct NatTopology {
  NatTopology(const std::string& tag, NatAddresses addrs, const std::string& nat_rule) : tag(tag) {
    using netmon::testing::ip;
    const auto pid = std::to_string(::getpid());
    const std::string base = "qv-" + tag + "-" + pid;
    lan.emplace(base + "-lan");
    router.emplace(base + "-rt");
    wan.emplace(base + "-wan");
    const std::string rl = tag + pid + "rl", l = tag + pid + "l", w = tag + pid + "w";
    rw = tag + pid + "rw";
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
    ip(wan->name(), {"addr", "add", std::string(addrs.relay) + "/24", "dev", w});
    ip(wan->name(), {"link", "set", w, "up"});
    if (netmon::testing::run({"/usr/sbin/ip", "netns", "exec", rt, "/usr/sbin/sysctl", "-qw",
                              "net.ipv4.ip_forward=1"}) != 0) {
      throw std::runtime_error("ip_forward");
    }
    nat(nat_rule);
  }

  // Replaces the NAT rule; running flows keep their mappings until `forget_mappings`.
  void nat(const std::string& rule) {
    const auto rules = dir.path() / "nat.nft";
    const std::string table = "qv" + tag;
    std::ofstream(rules) << "table ip " << table << "\ndelete table ip " << table << "\n"
                         << "table ip " << table << " {\n  chain postrouting {\n"
                         << "    type nat hook postrouting priority 100; policy accept;\n"
                         << "    oifname \"" << rw << "\" " << rule << "\n  }\n}\n";
    if (netmon::testing::run({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/nft", "-f",
                              rules.string()}) != 0) {
      throw std::runtime_error("nft -f");
    }
  }
  void forget_mappings() {
    netmon::testing::run({"/usr/sbin/ip", "netns", "exec", router->name(), "/usr/sbin/conntrack", "-F"});
  }

  quorvel::testing::TempDir dir;
  std::string tag;
  std::string rw;  // the router's wan link
  std::optional<netmon::testing::Netns> lan, router, wan;
};

}  // namespace zevo::net_report::testing
