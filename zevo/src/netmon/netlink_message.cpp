/*
 * Turns raw rtnetlink datagrams into typed messages and folds those into a table of links,
 * addresses and default routes, from which an interface snapshot is derived. parse_netlink splits
 * a datagram by its headers and hands each link, address or route body to its own parser; the
 * three share one attribute walker. The messages then go one at a time into LinkTable::apply, and
 * state() builds a new InterfaceState from what has gathered. Parsing keeps nothing between calls,
 * while the table depends on the order of its updates. Nothing here locks, so a table shared
 * between threads needs guarding by its owner.
 */
#include "zevo/src/netmon/netlink_message.hpp"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zevo::netmon {

namespace {

// Copies instead of casting, because a span of bytes promises no alignment for T. Short input
// leaves the rest of the struct zero, so callers that need all of it check the size first.
template <class T>
T read_struct(std::span<const std::byte> bytes) {
  T out{};
  std::memcpy(&out, bytes.data(), std::min(sizeof(T), bytes.size()));
  return out;
}

std::uint32_t read_u32(std::span<const std::byte> bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
  return v;
}

// Calls fn(type, payload) for each route attribute; false when one runs past the end.
template <class F>
bool for_each_attr(std::span<const std::byte> bytes, F&& fn) {
  // The length is checked against the bytes left before the payload is cut. A name attribute
  // holding "eth0" and its NUL has rta_len 9: fn gets 5 bytes and the walk advances by 12.
  while (bytes.size() >= sizeof(rtattr)) {
    const auto attr = read_struct<rtattr>(bytes);
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > bytes.size()) return false;
    fn(static_cast<unsigned>(attr.rta_type & NLA_TYPE_MASK), bytes.subspan(RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
    const std::size_t step = RTA_ALIGN(attr.rta_len);
    // The last attribute may come without its alignment padding, so a step to or past the end is a
    // normal finish; subspan must not be called beyond the end.
    if (step >= bytes.size()) return true;
    bytes = bytes.subspan(step);
  }
  return true;
}

// Family and length must agree, 4 bytes for IPv4 or 16 for IPv6. Anything else gives nullopt,
// which callers treat like an absent attribute.
std::optional<IpAddr> read_ip(std::uint8_t family, std::span<const std::byte> bytes, std::uint32_t scope) {
  if (family == AF_INET && bytes.size() == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  if (family == AF_INET6 && bytes.size() == 16) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    boost::asio::ip::address_v6 v6(b);
    // A link-local address is unique only within its link. Asio compares the scope too, so fe80::7
    // on interfaces 2 and 3 stays two different values.
    if (v6.is_link_local()) v6.scope_id(scope);
    return v6;
  }
  return std::nullopt;
}

NetlinkMessage parse_link(std::uint16_t type, std::span<const std::byte> body, bool& malformed) {
  if (body.size() < sizeof(ifinfomsg)) {
    malformed = true;
    return Ignored{};
  }
  const auto info = read_struct<ifinfomsg>(body);
  LinkMessage m;
  m.removed = type == RTM_DELLINK;
  m.index = static_cast<std::uint32_t>(info.ifi_index);
  m.flags = info.ifi_flags;
  // An overrunning attribute marks the whole datagram malformed, yet the link is still returned
  // with the attributes read before it.
  if (!for_each_attr(body.subspan(NLMSG_ALIGN(sizeof(ifinfomsg))), [&](unsigned t, std::span<const std::byte> v) {
        if (t == IFLA_IFNAME) {
          std::string name(reinterpret_cast<const char*>(v.data()), v.size());
          // The payload carries its terminating NUL. Cutting there leaves the 4 characters of
          // "eth0" out of 5 bytes; with the NUL kept, the name would not equal the plain string.
          name.resize(std::strlen(name.c_str()));
          m.name = std::move(name);
        }
      }))
    malformed = true;
  return m;
}

NetlinkMessage parse_addr(std::uint16_t type, std::span<const std::byte> body, bool& malformed) {
  if (body.size() < sizeof(ifaddrmsg)) {
    malformed = true;
    return Ignored{};
  }
  const auto info = read_struct<ifaddrmsg>(body);
  if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return Ignored{};
  AddrMessage m;
  m.removed = type == RTM_DELADDR;
  m.index = info.ifa_index;
  m.prefix_len = info.ifa_prefixlen;
  m.flags = info.ifa_flags;
  std::optional<IpAddr> local, address;
  if (!for_each_attr(body.subspan(NLMSG_ALIGN(sizeof(ifaddrmsg))), [&](unsigned t, std::span<const std::byte> v) {
        if (t == IFA_LOCAL) local = read_ip(info.ifa_family, v, info.ifa_index);
        if (t == IFA_ADDRESS) address = read_ip(info.ifa_family, v, info.ifa_index);
        // The header field holds only 8 flag bits, so the 32-bit attribute replaces it whenever it
        // is sent.
        if (t == IFA_FLAGS && v.size() >= 4) m.flags = read_u32(v);
      }))
    malformed = true;
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours whenever it is there.
  if (local) {
    m.ip = *local;
  } else if (address) {
    m.ip = *address;
  } else {
    return Ignored{};
  }
  return m;
}

NetlinkMessage parse_route(std::uint16_t type, std::span<const std::byte> body, bool& malformed) {
  if (body.size() < sizeof(rtmsg)) {
    malformed = true;
    return Ignored{};
  }
  const auto info = read_struct<rtmsg>(body);
  if (info.rtm_family != AF_INET && info.rtm_family != AF_INET6) return Ignored{};
  RouteMessage m;
  m.removed = type == RTM_DELROUTE;
  m.v6 = info.rtm_family == AF_INET6;
  m.gateway = m.v6 ? IpAddr(boost::asio::ip::address_v6()) : IpAddr(boost::asio::ip::address_v4());
  // The header field is 8 bits wide and cannot hold larger table numbers, which arrive in
  // RTA_TABLE. The filter on the table therefore has to wait until the attributes have been
  // walked.
  std::uint32_t table = info.rtm_table;
  if (!for_each_attr(body.subspan(NLMSG_ALIGN(sizeof(rtmsg))), [&](unsigned t, std::span<const std::byte> v) {
        if (t == RTA_TABLE && v.size() >= 4) table = read_u32(v);
        if (t == RTA_OIF && v.size() >= 4) m.oif = read_u32(v);
        if (t == RTA_PRIORITY && v.size() >= 4) m.priority = read_u32(v);
        if (t == RTA_GATEWAY) {
          if (auto ip = read_ip(info.rtm_family, v, 0)) m.gateway = *ip;
        }
        // RTA_OIF wins in either order: seen first, it makes this test fail; seen later, it
        // overwrites the next hop's index.
        if (t == RTA_MULTIPATH && m.oif == 0 && v.size() >= sizeof(rtnexthop)) {
          m.oif = static_cast<std::uint32_t>(read_struct<rtnexthop>(v).rtnh_ifindex);
        }
      }))
    malformed = true;
  if (table != RT_TABLE_MAIN || info.rtm_type != RTN_UNICAST || info.rtm_dst_len != 0 ||
      (info.rtm_flags & RTM_F_CLONED) != 0)
    return Ignored{};
  return m;
}

}  // namespace

ParsedMessages parse_netlink(std::span<const std::byte> datagram) {
  ParsedMessages out;
  while (datagram.size() >= sizeof(nlmsghdr)) {
    const auto header = read_struct<nlmsghdr>(datagram);
    // Without a believable length the next header cannot be found, so the walk ends here and keeps
    // the messages already parsed.
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > datagram.size()) {
      out.malformed = true;
      break;
    }
    if (header.nlmsg_flags & NLM_F_DUMP_INTR) out.dump_interrupted = true;
    const auto body = datagram.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
        out.messages.push_back(parse_link(header.nlmsg_type, body, out.malformed));
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        out.messages.push_back(parse_addr(header.nlmsg_type, body, out.malformed));
        break;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        out.messages.push_back(parse_route(header.nlmsg_type, body, out.malformed));
        break;
      case NLMSG_DONE:
        out.messages.push_back(DoneMessage{header.nlmsg_seq});
        break;
      case NLMSG_ERROR: {
        if (body.size() < sizeof(int)) {
          out.malformed = true;
          // Leaves only the switch; the walk still goes on to the next message.
          break;
        }
        int code = 0;
        std::memcpy(&code, body.data(), sizeof code);
        // The kernel sends errno values negated: -16 becomes error 16, and 0 is a plain
        // acknowledgement.
        if (code == 0)
          out.messages.push_back(Ignored{});
        else
          out.messages.push_back(ErrorMessage{header.nlmsg_seq, -code});
        break;
      }
      default:
        out.messages.push_back(Ignored{});
    }
    const std::size_t step = NLMSG_ALIGN(header.nlmsg_len);
    if (step >= datagram.size()) break;
    datagram = datagram.subspan(step);
  }
  // Only a tail too short for a header gets flagged. After a normal end the span still holds the
  // last message, so it is at least one header long.
  if (!datagram.empty() && datagram.size() < sizeof(nlmsghdr)) out.malformed = true;
  return out;
}

std::vector<std::byte> dump_request(DumpKind kind, std::uint32_t seq) {
  // Zero-initialised so that the fields not set below go out as 0. The length is 17, a 16-byte
  // header plus a 1-byte body, and only that many bytes are copied, without the struct's tail
  // padding.
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  static_assert(sizeof(request) >= NLMSG_LENGTH(sizeof(rtgenmsg)));
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  request.header.nlmsg_type = kind == DumpKind::Links ? RTM_GETLINK : kind == DumpKind::Addresses ? RTM_GETADDR
                                                                                                   : RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.rtgen_family = AF_UNSPEC;
  std::vector<std::byte> out(request.header.nlmsg_len);
  std::memcpy(out.data(), &request, out.size());
  return out;
}

// Dump replies add and update entries, so one that vanished unnoticed would survive a new dump
// unless all three containers are emptied first.
void LinkTable::clear() {
  links_.clear();
  orphan_addrs_.clear();
  default_routes_.clear();
}

// The set is ordered by family before interface, so routes of one interface are not adjacent and
// the whole set is scanned.
void LinkTable::drop_routes_of(std::uint32_t index) {
  std::erase_if(default_routes_, [index](const RouteKey& k) { return std::get<1>(k) == index; });
}

void LinkTable::apply(const NetlinkMessage& message) {
  if (const auto* l = std::get_if<LinkMessage>(&message)) {
    if (l->removed) {
      links_.erase(l->index);
      orphan_addrs_.erase(l->index);
      drop_routes_of(l->index);
      return;
    }
    // Creates the entry on first sight with flags 0, so a new link never counts as going down
    // below. A message without a name keeps the earlier one.
    auto& link = links_[l->index];
    if (!l->name.empty()) link.name = l->name;
    // The kernel flushes IPv4 routes of a link that goes down without telling (no RTM_DELROUTE).
    if ((link.flags & IFF_UP) && !(l->flags & IFF_UP)) drop_routes_of(l->index);
    link.flags = l->flags;
    // Addresses wait under an index only while its link is unknown; they move over here, once,
    // when the link appears.
    if (auto it = orphan_addrs_.find(l->index); it != orphan_addrs_.end()) {
      for (auto& a : it->second)
        if (std::find_if(link.addrs.begin(), link.addrs.end(), [&](const auto& x) { return x.ip == a.ip; }) ==
            link.addrs.end())
          link.addrs.push_back(a);
      orphan_addrs_.erase(it);
    }
  } else if (const auto* a = std::get_if<AddrMessage>(&message)) {
    InterfaceAddr addr;
    addr.ip = a->ip;
    addr.prefix_len = a->prefix_len;
    if (a->ip.is_v6()) {
      addr.flags.deprecated = a->flags & IFA_F_DEPRECATED;
      addr.flags.temporary = a->flags & IFA_F_TEMPORARY;
      addr.flags.tentative = a->flags & IFA_F_TENTATIVE;
      addr.flags.duplicated = a->flags & IFA_F_DADFAILED;
      addr.flags.permanent = a->flags & IFA_F_PERMANENT;
    }
    auto link = links_.find(a->index);
    auto& list = link != links_.end() ? link->second.addrs : orphan_addrs_[a->index];
    // The IP alone identifies an entry, so a repeated message with new flags or another prefix
    // length replaces it instead of adding a second. Removing an unknown address does nothing.
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.ip == a->ip; });
    if (a->removed) {
      if (it != list.end()) list.erase(it);
    } else if (it != list.end()) {
      *it = addr;
    } else {
      list.push_back(addr);
    }
  } else if (const auto* r = std::get_if<RouteMessage>(&message)) {
    // A removal must match all four parts of the key. Routes without an interface are not stored,
    // and a repeated route changes nothing because this is a set.
    RouteKey key{r->v6, r->oif, r->priority, r->gateway};
    if (r->removed)
      default_routes_.erase(key);
    else if (r->oif != 0)
      default_routes_.insert(key);
  }
}

InterfaceState LinkTable::state() const {
  InterfaceState s;
  for (const auto& [index, link] : links_) {
    Interface i;
    i.index = index;
    i.name = link.name;
    i.up = link.flags & IFF_UP;
    i.loopback = link.flags & IFF_LOOPBACK;
    i.addrs = link.addrs;
    s.interfaces.push_back(std::move(i));
  }
  fill_availability(s);
  // Per family the lowest metric wins; equal metrics go to the lower interface index.
  for (bool v6 : {false, true}) {
    // Pairs compare priority first: (100, 3) beats (600, 2), and (100, 2) beats (100, 3). Routes
    // through an unknown or down link are passed over, which also guarantees that the at() lookup
    // below finds its link.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // (priority, oif)
    for (const auto& key : default_routes_) {
      const auto& [route_v6, oif, priority, gateway] = key;
      if (route_v6 != v6) continue;
      auto link = links_.find(oif);
      if (link == links_.end() || !(link->second.flags & IFF_UP)) continue;
      if (!best || std::pair{priority, oif} < *best) best = std::pair{priority, oif};
    }
    if (best) (v6 ? s.default_route_interface_v6 : s.default_route_interface_v4) = links_.at(best->second).name;
  }
  return s;
}

}  // namespace zevo::netmon
