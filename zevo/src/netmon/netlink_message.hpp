// rtnetlink messages: the requests the monitor sends, the messages it reads, and the table of links, addresses
// and default routes it keeps from them. No I/O here.
#pragma once

#include "zevo/src/netmon/interface_state.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace zevo::netmon {

struct LinkMessage {
  bool removed = false;  // RTM_DELLINK
  std::uint32_t index = 0;
  std::string name;      // IFLA_IFNAME
  std::uint32_t flags = 0;  // IFF_*
  friend bool operator==(const LinkMessage&, const LinkMessage&) = default;
};

struct AddrMessage {
  bool removed = false;  // RTM_DELADDR
  std::uint32_t index = 0;
  IpAddr ip;             // IFA_LOCAL, else IFA_ADDRESS
  std::uint8_t prefix_len = 0;
  std::uint32_t flags = 0;  // IFA_F_*, from IFA_FLAGS when present
  friend bool operator==(const AddrMessage&, const AddrMessage&) = default;
};

// Only routes that can be default routes are kept: unicast routes of the main table with a zero-length
// destination. Every other route message parses as `Ignored`.
struct RouteMessage {
  bool removed = false;  // RTM_DELROUTE
  bool v6 = false;
  std::uint32_t oif = 0;       // RTA_OIF, or the first next hop of RTA_MULTIPATH
  std::uint32_t priority = 0;  // RTA_PRIORITY (metric)
  IpAddr gateway;              // RTA_GATEWAY; unspecified when absent
  friend bool operator==(const RouteMessage&, const RouteMessage&) = default;
};

struct DoneMessage {  // NLMSG_DONE: the end of a dump
  std::uint32_t seq = 0;
  friend bool operator==(const DoneMessage&, const DoneMessage&) = default;
};
struct ErrorMessage {  // NLMSG_ERROR with a non-zero code (a zero code is an acknowledgement: Ignored)
  std::uint32_t seq = 0;
  int error = 0;  // positive errno
  friend bool operator==(const ErrorMessage&, const ErrorMessage&) = default;
};
struct Ignored {
  friend bool operator==(const Ignored&, const Ignored&) = default;
};

using NetlinkMessage = std::variant<LinkMessage, AddrMessage, RouteMessage, DoneMessage, ErrorMessage, Ignored>;

struct ParsedMessages {
  std::vector<NetlinkMessage> messages;
  bool malformed = false;  // a header or attribute ran past its datagram; what came before it is kept
  bool dump_interrupted = false;  // NLM_F_DUMP_INTR: the dump changed under the kernel, do it again
};

// Parses one datagram read from a NETLINK_ROUTE socket (several messages laid end to end).
ParsedMessages parse_netlink(std::span<const std::byte> datagram);

enum class DumpKind { Links, Addresses, Routes };
// An RTM_GET* dump request for every family, with the given sequence number.
std::vector<std::byte> dump_request(DumpKind kind, std::uint32_t seq);

// The links, addresses and default routes seen so far; the monitor's model of the kernel.
class LinkTable {
 public:
  void apply(const NetlinkMessage& message);
  void clear();
  InterfaceState state() const;

 private:
  struct Link {
    std::string name;
    std::uint32_t flags = 0;
    std::vector<InterfaceAddr> addrs;
  };
  using RouteKey = std::tuple<bool, std::uint32_t, std::uint32_t, IpAddr>;  // v6, oif, priority, gateway
  void drop_routes_of(std::uint32_t index);

  std::map<std::uint32_t, Link> links_;
  // An address seen before its link (possible in a dump or an event race) waits here for it.
  std::map<std::uint32_t, std::vector<InterfaceAddr>> orphan_addrs_;
  std::set<RouteKey> default_routes_;
};

}  // namespace zevo::netmon
