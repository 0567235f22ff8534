/*
 * Takes a snapshot of the machine's network interfaces and judges whether two snapshots differ
 * enough to matter. read_interface_state collects the addresses from the system, has
 * derive_address_lists compute the summary fields from them, and then looks up the default route.
 * Those summary fields go stale when the interface map is edited, so derive_address_lists must run
 * again after such an edit. The adapter named OWN_ADAPTER_NAME stays in the map but is kept out of
 * the regular addresses and of the interface comparison.
 */
#include "zevo/src/socket/interface_state.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace zevo {

namespace {
bool is_link_local(const IpAddr& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return ip.to_v6().is_link_local();
}

bool is_routable(const IpAddr& ip) {
  // Private IPv4 ranges are not excluded here, since NAT commonly carries them to the internet.
  if (ip.is_loopback() || ip.is_unspecified() || ip.is_multicast() || is_link_local(ip)) return false;
  if (ip.is_v6()) {
    const auto b = ip.to_v6().to_bytes();
    // The mask ignores the lowest bit, so first bytes 0xfc and 0xfd both match: 0xfd & 0xfe is
    // 0xfc.
    if ((b[0] & 0xfe) == 0xfc) return false;  // unique local addresses do not reach the internet
  }
  return true;
}

// The addresses whose change counts as a change of the interface.
std::set<IpAddr> significant_addrs(const Interface& i) {
  // A set makes order and repeats irrelevant. Only the IP is kept, so a new prefix length or a
  // flag such as deprecated does not count as a change.
  std::set<IpAddr> out;
  for (const auto& a : i.addrs)
    if (!a.ip.is_loopback() && !a.ip.is_multicast() && !is_link_local(a.ip)) out.insert(a.ip);
  return out;
}

std::string ip_list(const std::vector<InterfaceAddr>& addrs) {
  std::string s;
  for (const auto& a : addrs) {
    if (!s.empty()) s += ", ";
    s += ip_to_string(a.ip) + "/" + std::to_string(a.prefix_len);
    if (a.flags && a.flags->deprecated) s += " deprecated";
  }
  return s;
}

// The interface of the first default route in a /proc/net route table, by the column of the destination, the
// column of its prefix length (or mask) and the interface name.
std::optional<std::string> default_route_from(const char* path, bool v6) {
  // If the file cannot be opened, the reads below fail at once and the result is empty, the same
  // as having no default route.
  std::ifstream in(path);
  std::string line;
  // Only the IPv4 table starts with a header; skipping a line of the IPv6 one would lose a route.
  if (!v6) std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    if (v6) {
      // destination, prefix length, source, source prefix, next hop, metric, refcount, use, flags, device
      if (c.size() < 10) continue;
      // An all-zero destination with prefix length 00 is the default route. Entries on lo are
      // passed over because they lead nowhere outside the machine.
      if (c[0] == std::string(32, '0') && c[1] == "00" && c[9] != "lo") return c[9];
    } else {
      // interface, destination, gateway, flags, refcount, use, metric, mask, ...
      if (c.size() < 8) continue;
      // The mask must be zero as well: a /1 route can also have an all-zero destination, yet it
      // covers only half of the address space.
      if (c[1] == "00000000" && c[7] == "00000000") return c[0];
    }
  }
  return std::nullopt;
}
}  // namespace

// Empty has two meanings here: no interface has the address, or the address is known but has no
// flags recorded.
std::optional<Ipv6AddrFlags> InterfaceState::ipv6_flags(const IpAddr& ip) const {
  for (const auto& [name, i] : interfaces)
    for (const auto& a : i.addrs)
      if (a.ip == ip) return a.flags;
  return std::nullopt;
}

std::string InterfaceState::debug_form() const {
  std::string s = "InterfaceState { interfaces: [";
  bool first = true;
  for (const auto& [name, i] : interfaces) {
    s += (first ? "" : ", ") + name + " (" + std::to_string(i.index) + "): [" + ip_list(i.addrs) + "]";
    first = false;
  }
  s += std::string("], have_v4: ") + (have_v4 ? "true" : "false") + ", have_v6: " + (have_v6 ? "true" : "false") +
       ", is_expensive: " + (is_expensive ? "true" : "false") +
       ", default_route_interface: " + (default_route_interface ? "Some(" + *default_route_interface + ")" : "None") +
       " }";
  return s;
}

bool is_own_adapter_addr(const InterfaceState& st, const IpAddr& ip) {
  auto it = st.interfaces.find(OWN_ADAPTER_NAME);
  if (it == st.interfaces.end()) return false;
  return std::any_of(it->second.addrs.begin(), it->second.addrs.end(), [&](const InterfaceAddr& a) { return a.ip == ip; });
}

void derive_address_lists(InterfaceState& st) {
  // Everything derived is reset first, so the function can be run again on the same state without
  // doubling entries.
  st.regular_addrs.clear();
  st.loopback_addrs.clear();
  st.have_v4 = st.have_v6 = false;
  for (const auto& [name, i] : st.interfaces) {
    const bool own = name == OWN_ADAPTER_NAME;
    for (const auto& a : i.addrs) {
      // Checked before the own-adapter test, so a loopback address is listed whichever interface
      // it sits on.
      if (a.ip.is_loopback()) {
        st.loopback_addrs.push_back(a.ip);
        continue;
      }
      if (own) continue;
      st.regular_addrs.push_back(a.ip);
      // An address still in (or failed) duplicate address detection carries nothing yet.
      const bool settled = !(a.flags && (a.flags->tentative || a.flags->duplicated));
      // Listing and reachability are separate: an interface with only a link-local IPv6 address
      // adds it to regular_addrs but leaves have_v6 false.
      if (settled && is_routable(a.ip)) (a.ip.is_v4() ? st.have_v4 : st.have_v6) = true;
    }
  }
}

bool is_major_change(const InterfaceState& old_state, const InterfaceState& new_state) {
  if (old_state.have_v4 != new_state.have_v4 || old_state.have_v6 != new_state.have_v6 ||
      old_state.is_expensive != new_state.is_expensive ||
      old_state.default_route_interface != new_state.default_route_interface)
    return true;
  auto own = [](const std::string& name) { return name == OWN_ADAPTER_NAME; };
  // This loop finds interfaces that vanished or changed; the one after it only has to look for new
  // names. A differing index under the same name means the interface was recreated, even if its
  // addresses are equal.
  for (const auto& [name, i] : old_state.interfaces) {
    if (own(name)) continue;
    auto it = new_state.interfaces.find(name);
    if (it == new_state.interfaces.end()) return true;
    if (it->second.index != i.index || significant_addrs(it->second) != significant_addrs(i)) return true;
  }
  for (const auto& [name, i] : new_state.interfaces)
    if (!own(name) && !old_state.interfaces.contains(name)) return true;
  return false;
}

InterfaceState read_interface_state() {
  InterfaceState st;
  ifaddrs* list = nullptr;
  // On failure the caller gets a state with no interfaces rather than an error.
  if (::getifaddrs(&list) != 0) return st;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before the
    // family is read.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    InterfaceAddr addr;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied without conversion.
      std::memcpy(b.data(), &sa->sin_addr, 4);
      addr.ip = boost::asio::ip::address_v4(b);
      if (i->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        // Counting set bits gives the prefix length whatever the byte order: a mask of three full
        // bytes gives 24.
        addr.prefix_len = static_cast<std::uint8_t>(__builtin_popcount(m->sin_addr.s_addr));
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because the same link-local address can exist on several interfaces.
      addr.ip = boost::asio::ip::address_v6(b, sa->sin6_scope_id);
      if (i->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
        int bits = 0;
        for (std::uint8_t byte : m->sin6_addr.s6_addr) bits += __builtin_popcount(byte);
        addr.prefix_len = static_cast<std::uint8_t>(bits);
      }
    } else {
      // Other families are skipped before the map is touched, so an interface that is up but has
      // no IP address does not appear at all.
      continue;
    }
    // The list has one element per address, so a name can come up repeatedly; the first creates
    // the entry and later ones add to it.
    Interface& entry = st.interfaces[i->ifa_name];
    entry.name = i->ifa_name;
    entry.index = ::if_nametoindex(i->ifa_name);
    entry.addrs.push_back(addr);
  }
  ::freeifaddrs(list);
  // Needs the complete interface map, so it runs after the loop. getifaddrs reports no IPv6
  // address flags, and none are assigned here.
  derive_address_lists(st);
  st.default_route_interface = default_route_from("/proc/net/route", false);
  // The IPv6 table is consulted only when IPv4 has no default route, so on a dual-stack machine
  // the IPv4 interface is the one reported.
  if (!st.default_route_interface) st.default_route_interface = default_route_from("/proc/net/ipv6_route", true);
  return st;
}

}  // namespace zevo
