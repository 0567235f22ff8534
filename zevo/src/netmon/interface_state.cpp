/*
 * Answers questions about one snapshot of the network interfaces and decides whether the step from
 * one snapshot to another is major. fill_availability is the only function here that writes: it
 * derives have_v4 and have_v6 from the interface list, so it has to run after the list is filled
 * and before is_major_change compares the flags. Lookups by index are binary searches and need the
 * list sorted by index. Address comparisons drop the IPv6 scope id first.
 */
#include "zevo/src/netmon/interface_state.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace zevo::netmon {

namespace {

// Works on a copy, so the caller's address keeps its scope. For example, fe80::1%2 becomes
// fe80::1, and IPv4 addresses pass through unchanged.
IpAddr without_scope(const IpAddr& ip) {
  if (!ip.is_v6()) return ip;
  auto v6 = ip.to_v6();
  v6.scope_id(0);
  return v6;
}

bool is_loopback_ip(const IpAddr& ip) { return ip.is_loopback(); }

bool is_link_local(const IpAddr& ip) {
  if (ip.is_v4()) return (ip.to_v4().to_uint() & 0xffff0000u) == 0xa9fe0000u;  // 169.254.0.0/16
  return ip.to_v6().is_link_local();
}

// Matches fc00::/7. The mask clears the lowest bit of the first byte, so both 0xfc and 0xfd give
// 0xfc.
bool is_unique_local(const IpAddr& ip) { return ip.is_v6() && (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc; }

// The addresses whose coming and going counts for the major verdict, as a sorted set.
std::set<IpAddr> significant_addrs(const Interface& i) {
  std::set<IpAddr> out;
  for (const auto& a : i.addrs) {
    if (is_loopback_ip(a.ip) || is_link_local(a.ip) || a.ip.is_multicast()) continue;
    out.insert(without_scope(a.ip));
  }
  return out;
}

}  // namespace

std::optional<std::string> InterfaceState::default_route_interface() const {
  return default_route_interface_v4 ? default_route_interface_v4 : default_route_interface_v6;
}

std::vector<IpAddr> InterfaceState::regular_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    for (const auto& a : i.addrs)
      if (!is_loopback_ip(a.ip)) out.push_back(a.ip);
  }
  return out;
}

std::vector<IpAddr> InterfaceState::loopback_addrs() const {
  std::vector<IpAddr> out;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    for (const auto& a : i.addrs)
      if (is_loopback_ip(a.ip)) out.push_back(a.ip);
  }
  return out;
}

// Interfaces that are down are searched as well. If two links hold the same link-local address,
// the one listed first wins, because the scope is ignored.
std::optional<Ipv6Flags> InterfaceState::flags_of(const IpAddr& ip) const {
  const auto wanted = without_scope(ip);
  for (const auto& i : interfaces)
    for (const auto& a : i.addrs)
      if (without_scope(a.ip) == wanted) return a.flags;
  return std::nullopt;
}

// The pointer refers into the interfaces vector, so it is good only until that vector changes or
// goes away.
const Interface* InterfaceState::find(std::uint32_t index) const {
  auto it = std::lower_bound(interfaces.begin(), interfaces.end(), index,
                             [](const Interface& i, std::uint32_t x) { return i.index < x; });
  return it != interfaces.end() && it->index == index ? &*it : nullptr;
}

bool is_major_change(const InterfaceState& a, const InterfaceState& b) {
  if (a.have_v4 != b.have_v4 || a.have_v6 != b.have_v6 || a.is_expensive != b.is_expensive) return true;
  if (a.default_route_interface_v4 != b.default_route_interface_v4) return true;
  if (a.default_route_interface_v6 != b.default_route_interface_v6) return true;
  // With equal sizes and unique indices, finding each old index in the new state proves that both
  // hold the same interfaces, so no search the other way is needed. Going from {1, 2} to {1, 3}
  // passes here but fails on index 2 below.
  if (a.interfaces.size() != b.interfaces.size()) return true;
  for (const auto& old_if : a.interfaces) {
    const Interface* new_if = b.find(old_if.index);
    if (new_if == nullptr) return true;
    if (old_if.name != new_if->name || old_if.up != new_if->up || old_if.loopback != new_if->loopback) return true;
    if (significant_addrs(old_if) != significant_addrs(*new_if)) return true;
  }
  return false;
}

std::string to_string(const InterfaceState& s) {
  std::string out;
  for (const auto& i : s.interfaces) {
    if (!out.empty()) out += "; ";
    out += i.name + "#" + std::to_string(i.index) + (i.up ? " up" : " down") + (i.loopback ? " loopback" : "");
    out += " [";
    bool first = true;
    for (const auto& a : i.addrs) {
      if (!first) out += ", ";
      first = false;
      out += a.ip.to_string() + "/" + std::to_string(a.prefix_len);
      if (a.flags.deprecated) out += " deprecated";
      if (a.flags.temporary) out += " temporary";
      if (a.flags.tentative) out += " tentative";
      if (a.flags.duplicated) out += " dadfailed";
      if (a.flags.permanent) out += " permanent";
    }
    out += "]";
  }
  out += s.have_v4 ? "; v4" : "; no v4";
  out += s.have_v6 ? " v6" : " no v6";
  if (s.default_route_interface_v4) out += "; default v4 " + *s.default_route_interface_v4;
  if (s.default_route_interface_v6) out += "; default v6 " + *s.default_route_interface_v6;
  return out;
}

void fill_availability(InterfaceState& s) {
  // Cleared first, so a true value from an earlier fill cannot survive the loss of the last usable
  // address.
  s.have_v4 = s.have_v6 = false;
  for (const auto& i : s.interfaces) {
    if (!i.up || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (a.ip.is_v4() && !a.ip.is_loopback() && !is_link_local(a.ip)) s.have_v4 = true;
      if (a.ip.is_v6() && !a.ip.is_loopback() && !is_link_local(a.ip) && !is_unique_local(a.ip) &&
          !a.ip.is_multicast() && !a.flags.tentative && !a.flags.duplicated)
        s.have_v6 = true;
    }
  }
}

}  // namespace zevo::netmon
