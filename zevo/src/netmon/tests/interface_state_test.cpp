/*
 * Checks which differences between two interface states count as a major change, and how a state
 * lists, looks up and prints its addresses. Both tests start from the same hand-built state and
 * edit copies of it, so no kernel or network is involved. The verdict test runs a table of single
 * edits, each compared in both directions.
 */
#include "zevo/src/netmon/interface_state.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zevo::netmon {
namespace {

using boost::asio::ip::make_address;

// make_address throws on bad text, so a typing error in a literal fails the test instead of
// yielding an empty address.
InterfaceAddr addr(const char* ip, std::uint8_t prefix, Ipv6Flags flags = {}) {
  return InterfaceAddr{make_address(ip), prefix, flags};
}

// lo, eth0 with IPv4 and IPv6 and the default routes, wlan0 up without addresses.
InterfaceState base() {
  // The cases rely on this layout: eth0 has IPv4 at position 0 and global IPv6 at position 1,
  // while wlan0 is last and has no addresses.
  InterfaceState s;
  s.interfaces = {
      Interface{1, "lo", true, true, {addr("127.0.0.1", 8), addr("::1", 128)}},
      Interface{2, "eth0", true, false, {addr("192.0.2.7", 24), addr("2001:db8::7", 64), addr("fe80::7", 64)}},
      Interface{3, "wlan0", true, false, {}},
  };
  s.default_route_interface_v4 = "eth0";
  s.default_route_interface_v6 = "eth0";
  fill_availability(s);
  return s;
}

// Searches by interface index, not by position in the vector. The reference is valid only until
// the interface list grows or shrinks, so each case looks it up afresh.
Interface& iface(InterfaceState& s, std::uint32_t index) {
  for (auto& i : s.interfaces)
    if (i.index == index) return i;
  throw std::logic_error("no such interface");
}

struct VerdictCase {
  const char* name;
  std::function<void(InterfaceState&)> change;
  bool major;
};

TEST(MajorChange, Rule) {
  const std::vector<VerdictCase> cases = {
      {"nothing changed", [](InterfaceState&) {}, false},
      {"an IPv6 address turns deprecated", [](InterfaceState& s) { iface(s, 2).addrs[1].flags.deprecated = true; },
       false},
      {"a prefix length changes", [](InterfaceState& s) { iface(s, 2).addrs[0].prefix_len = 16; }, false},
      {"a link-local address comes", [](InterfaceState& s) { iface(s, 3).addrs.push_back(addr("fe80::3", 64)); },
       false},
      {"an IPv4 link-local address comes",
       [](InterfaceState& s) { iface(s, 3).addrs.push_back(addr("169.254.3.3", 16)); }, false},
      {"a loopback address comes", [](InterfaceState& s) { iface(s, 1).addrs.push_back(addr("127.0.0.2", 8)); },
       false},
      {"a multicast address comes", [](InterfaceState& s) { iface(s, 2).addrs.push_back(addr("ff02::fb", 128)); },
       false},
      {"the order of the addresses changes",
       [](InterfaceState& s) { std::swap(iface(s, 2).addrs[0], iface(s, 2).addrs[1]); }, false},
      {"an address comes", [](InterfaceState& s) { iface(s, 3).addrs.push_back(addr("198.51.100.3", 24)); }, true},
      {"an address goes", [](InterfaceState& s) { iface(s, 2).addrs.erase(iface(s, 2).addrs.begin()); }, true},
      {"an address is replaced by another",
       [](InterfaceState& s) { iface(s, 2).addrs[0] = addr("192.0.2.8", 24); }, true},
      {"the IPv4 default route moves", [](InterfaceState& s) { s.default_route_interface_v4 = "wlan0"; }, true},
      {"the IPv4 default route goes", [](InterfaceState& s) { s.default_route_interface_v4.reset(); }, true},
      {"the IPv6 default route goes", [](InterfaceState& s) { s.default_route_interface_v6.reset(); }, true},
      {"an interface comes", [](InterfaceState& s) { s.interfaces.push_back(Interface{4, "veth0", true, false, {}}); },
       true},
      {"an interface goes", [](InterfaceState& s) { s.interfaces.pop_back(); }, true},
      {"an interface is replaced under another index",
       [](InterfaceState& s) { iface(s, 3).index = 5; }, true},
      {"an interface is renamed", [](InterfaceState& s) { iface(s, 3).name = "wlan1"; }, true},
      {"an interface goes down", [](InterfaceState& s) { iface(s, 3).up = false; }, true},
      {"IPv4 availability changes", [](InterfaceState& s) { s.have_v4 = false; }, true},
      {"IPv6 availability changes", [](InterfaceState& s) { s.have_v6 = false; }, true},
      {"the expensive flag changes", [](InterfaceState& s) { s.is_expensive = true; }, true},
  };
  const auto old_state = base();
  // The availability rows set these to false, which would be no change at all if they did not
  // start out true.
  ASSERT_TRUE(old_state.have_v4);
  ASSERT_TRUE(old_state.have_v6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy per row keeps one edit from leaking into the next.
    auto new_state = old_state;
    c.change(new_state);
    EXPECT_EQ(is_major_change(old_state, new_state), c.major);
    // The swapped call makes each row cover its opposite too: the row where a link-local address
    // comes also checks that its going is minor.
    EXPECT_EQ(is_major_change(new_state, old_state), c.major) << "the verdict must not depend on the direction";
  }
}

TEST(InterfaceState, AddressListsAndFlags) {
  auto s = base();
  iface(s, 2).addrs[1].flags.deprecated = true;
  iface(s, 3).up = false;
  iface(s, 3).addrs.push_back(addr("198.51.100.3", 24));  // on a down interface: not regular
  EXPECT_EQ(s.regular_addrs(), (std::vector<IpAddr>{make_address("192.0.2.7"), make_address("2001:db8::7"),
                                                    make_address("fe80::7")}));
  EXPECT_EQ(s.loopback_addrs(), (std::vector<IpAddr>{make_address("127.0.0.1"), make_address("::1")}));
  // Stops the test here if the lookup finds nothing, since the next line dereferences the result.
  ASSERT_TRUE(s.flags_of(make_address("2001:db8::7")));
  EXPECT_TRUE(s.flags_of(make_address("2001:db8::7"))->deprecated);
  // A scoped form of a link-local address finds the same entry.
  auto scoped = boost::asio::ip::make_address_v6("fe80::7");
  // The stored fe80::7 has scope 0 and Asio's equality includes the scope, so a plain comparison
  // with this value would miss; the lookup has to disregard it.
  scoped.scope_id(2);
  EXPECT_TRUE(s.flags_of(scoped));
  // Looks for a fragment only, so the rest of the text format can change without breaking this
  // test.
  EXPECT_NE(to_string(s).find("2001:db8::7/64 deprecated"), std::string::npos) << to_string(s);
}

}  // namespace
}  // namespace zevo::netmon
