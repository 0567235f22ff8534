// The machine's network interfaces as the monitor sees them, and the rule that says which changes are major.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zevo::netmon {

using IpAddr = boost::asio::ip::address;

// The IPv6 address flags the kernel reports (IFA_F_*); all false for IPv4 addresses.
struct Ipv6Flags {
  bool deprecated = false;  // IFA_F_DEPRECATED: preferred lifetime over; still valid, not for new flows
  bool temporary = false;   // IFA_F_TEMPORARY: privacy address (RFC 8981)
  bool tentative = false;   // IFA_F_TENTATIVE: duplicate address detection still running
  bool duplicated = false;  // IFA_F_DADFAILED: duplicate address detection failed
  bool permanent = false;   // IFA_F_PERMANENT: configured, not autoconfigured
  friend bool operator==(const Ipv6Flags&, const Ipv6Flags&) = default;
};

struct InterfaceAddr {
  IpAddr ip;  // IPv6 link-local addresses carry the interface index as scope id
  std::uint8_t prefix_len = 0;
  Ipv6Flags flags;
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

struct Interface {
  std::uint32_t index = 0;
  std::string name;
  bool up = false;        // IFF_UP
  bool loopback = false;  // IFF_LOOPBACK
  std::vector<InterfaceAddr> addrs;  // in the order the kernel listed them
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct InterfaceState {
  std::vector<Interface> interfaces;  // sorted by index
  bool have_v4 = false;  // an up, non-loopback interface has a usable IPv4 address (not link-local)
  bool have_v6 = false;  // an up, non-loopback interface has a global IPv6 address (not link-local, not
                         // unique-local, not tentative or duplicated)
  bool is_expensive = false;  // Linux has no metered-network notion: always false
  // The interface that carries the default route of the main table (lowest metric, up interface).
  std::optional<std::string> default_route_interface_v4;
  std::optional<std::string> default_route_interface_v6;

  // The IPv4 default-route interface, else the IPv6 one.
  std::optional<std::string> default_route_interface() const;
  // Addresses of up interfaces that are not loopback addresses (link-local ones included), in interface order.
  std::vector<IpAddr> regular_addrs() const;
  // Loopback addresses (127.0.0.0/8, ::1) of up interfaces.
  std::vector<IpAddr> loopback_addrs() const;
  // The flags of the first address equal to `ip` on any interface (compared without scope id).
  std::optional<Ipv6Flags> flags_of(const IpAddr& ip) const;
  const Interface* find(std::uint32_t index) const;

  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;
};

// Sets have_v4 and have_v6 from the interfaces, by the rules written at those fields.
void fill_availability(InterfaceState& state);

// Whether going from `old_state` to `new_state` is a major change, one after which sockets are rebound and the
// public addresses are learned anew. Major is:
//   - have_v4, have_v6 or is_expensive changed;
//   - the default-route interface of either family changed, appeared or went;
//   - an interface (by index) appeared or went;
//   - for an interface in both states: its identity (name, up flag, loopback flag) changed, or its set of
//     addresses changed, not counting loopback, link-local and multicast addresses (prefix lengths and IPv6 flags
//     do not count either).
// Everything else (an IPv6 address turning deprecated, a loopback or link-local address coming or going, a route
// other than the default one) is minor.
bool is_major_change(const InterfaceState& old_state, const InterfaceState& new_state);

// "eth0#2 up [192.0.2.1/24, 2001:db8::1/64 deprecated]; v4 v6; default v4 eth0" style text for logs.
std::string to_string(const InterfaceState& state);

}  // namespace zevo::netmon
