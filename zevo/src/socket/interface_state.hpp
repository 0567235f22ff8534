// What the network-interface monitor reports of the machine, and when a new report is a major change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

// The kernel's flags of one IPv6 interface address (IFA_F_DEPRECATED, _TEMPORARY, _TENTATIVE, _DADFAILED,
// _PERMANENT).
struct Ipv6AddrFlags {
  bool deprecated = false;
  bool temporary = false;
  bool tentative = false;
  bool duplicated = false;
  bool permanent = false;
  friend bool operator==(const Ipv6AddrFlags&, const Ipv6AddrFlags&) = default;
};

struct InterfaceAddr {
  IpAddr ip;
  std::uint8_t prefix_len = 0;
  std::optional<Ipv6AddrFlags> flags;  // IPv6 only, when the monitor knows them
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

struct Interface {
  std::string name;
  std::uint32_t index = 0;  // the kernel's interface index: its identity across renames
  std::vector<InterfaceAddr> addrs;
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct InterfaceState {
  std::map<std::string, Interface> interfaces;  // by name; only interfaces that are up
  std::vector<IpAddr> regular_addrs;            // non-loopback addresses of all interfaces, our own adapter left out
  std::vector<IpAddr> loopback_addrs;
  bool have_v4 = false;  // a routable IPv4 address exists
  bool have_v6 = false;  // a routable IPv6 address exists
  bool is_expensive = false;
  std::optional<std::string> default_route_interface;
  friend bool operator==(const InterfaceState&, const InterfaceState&) = default;

  // The flags of an IPv6 address, from the first interface that holds it.
  std::optional<Ipv6AddrFlags> ipv6_flags(const IpAddr& ip) const;
  // "InterfaceState { interfaces: [..], have_v4: .., have_v6: .., default_route_interface: .. }"
  std::string debug_form() const;
};

// The name of the program's own virtual adapter. Its addresses are a tunnel inside the tunnel: never a direct
// address, never a hole-punch candidate.
inline constexpr const char* OWN_ADAPTER_NAME = "Quorvel";

// Whether `ip` is an address of our own adapter.
bool is_own_adapter_addr(const InterfaceState& st, const IpAddr& ip);

// Fills the address lists and availability flags from `interfaces`: loopback addresses apart, our own adapter left
// out of the regular addresses and of the availability flags, IPv6 scope ids kept.
void derive_address_lists(InterfaceState& st);

// A change of IPv4 or IPv6 availability or of the expensive flag, of the default-route interface, an interface
// that appeared or disappeared, or one whose index or whose addresses (other than loopback, link-local and
// multicast ones) changed. Our own adapter coming or going is no change of the machine's network.
bool is_major_change(const InterfaceState& old_state, const InterfaceState& new_state);

// Reads the machine's interfaces now (getifaddrs: no IPv6 flags, no default route).
InterfaceState read_interface_state();

}  // namespace zevo
