// Builds rtnetlink datagrams byte by byte, as the kernel lays them out, for the parser's tests.
#pragma once

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zevo::netmon::testing {

// Assembles rtnetlink messages in memory so that the parser and the link table can be tested
// without a socket. MessageBuilder starts with a netlink header, takes the fixed body struct and
// then the attributes, and gives out the finished bytes from bytes(). The link, address, route,
// done and error helpers are built on it and return one complete message, which concat() can join
// with others into a single datagram. The order of calls is the layout: the body has to come
// before the attributes.
class MessageBuilder {
 public:
  // The length field stays zero here, as the size is not known until bytes() fills it in.
  MessageBuilder(std::uint16_t type, std::uint32_t seq = 0, std::uint16_t flags = 0) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_seq = seq;
    h.nlmsg_flags = flags;
    append(&h, sizeof h);
  }
  template <class T>
  MessageBuilder& body(const T& t) {
    // Copies the object's raw memory, so T has to be a plain kernel struct without pointers.
    append(&t, sizeof t);
    pad();
    return *this;
  }
  MessageBuilder& attr(std::uint16_t type, const void* data, std::size_t len) {
    rtattr a{};
    a.rta_type = type;
    // The attribute length counts its 4-byte header and the data but not the padding: "eth0" with
    // its terminator gives 4 + 5 = 9, while the attribute takes up 12 bytes.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
    append(&a, sizeof a);
    append(data, len);
    pad();
    return *this;
  }
  MessageBuilder& attr_u32(std::uint16_t type, std::uint32_t v) { return attr(type, &v, sizeof v); }
  // The extra byte is the terminating NUL, which is part of an interface name attribute.
  MessageBuilder& attr_str(std::uint16_t type, const std::string& s) { return attr(type, s.c_str(), s.size() + 1); }
  MessageBuilder& attr_ip(std::uint16_t type, const boost::asio::ip::address& ip) {
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      return attr(type, b.data(), b.size());
    }
    auto b = ip.to_v6().to_bytes();
    return attr(type, b.data(), b.size());
  }
  // The raw bytes with the header's length filled in.
  std::vector<std::byte> bytes() const {
    // Patches a copy, so the builder itself keeps its zero length and can be extended further. The
    // length is the first header field, hence the write at offset 0.
    auto out = bytes_;
    const auto len = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data(), &len, sizeof len);
    return out;
  }

 private:
  void append(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::byte*>(p);
    bytes_.insert(bytes_.end(), b, b + n);
  }
  void pad() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(std::byte{0});
  }
  std::vector<std::byte> bytes_;
};

// Adds no padding between parts. Builder output is a multiple of 4 bytes long, so the next header
// lands aligned by itself.
inline std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::byte> link_msg(std::uint16_t type, int index, const std::string& name, unsigned flags) {
  ifinfomsg info{};
  info.ifi_family = AF_UNSPEC;
  info.ifi_index = index;
  info.ifi_flags = flags;
  return MessageBuilder(type).body(info).attr_str(IFLA_IFNAME, name).bytes();
}

inline std::vector<std::byte> addr_msg(std::uint16_t type, unsigned index, const std::string& ip, unsigned prefix,
                                       std::uint32_t flags = 0, bool flags_attr = false) {
  auto a = boost::asio::ip::make_address(ip);
  ifaddrmsg info{};
  info.ifa_family = a.is_v4() ? AF_INET : AF_INET6;
  info.ifa_prefixlen = static_cast<unsigned char>(prefix);
  // The struct has room for 8 flag bits. Higher ones, such as IFA_F_NOPREFIXROUTE, get through
  // only when flags_attr adds the 32-bit attribute.
  info.ifa_flags = static_cast<unsigned char>(flags & 0xff);
  info.ifa_index = index;
  MessageBuilder m(type);
  m.body(info).attr_ip(IFA_ADDRESS, a);
  if (a.is_v4()) m.attr_ip(IFA_LOCAL, a);
  if (flags_attr) m.attr_u32(IFA_FLAGS, flags);
  return m.bytes();
}

// A route message's content, set field by field: Route().oif(2).priority(100).gateway("192.0.2.1").
struct Route {
  bool v6_ = false;
  unsigned dst_len_ = 0;
  std::uint32_t table_ = RT_TABLE_MAIN;
  unsigned char type_ = RTN_UNICAST;
  std::uint32_t oif_ = 0;
  std::uint32_t priority_ = 0;
  std::string gateway_;
  bool table_attr_ = false;  // the table in RTA_TABLE (as for tables past 255) instead of rtm_table
  bool multipath_ = false;   // the interface in the first RTA_MULTIPATH next hop instead of RTA_OIF

  Route& v6() { v6_ = true; return *this; }
  Route& dst_len(unsigned n) { dst_len_ = n; return *this; }
  Route& table(std::uint32_t t) { table_ = t; return *this; }
  Route& table_in_attr() { table_attr_ = true; return *this; }
  Route& type(unsigned char t) { type_ = t; return *this; }
  Route& oif(std::uint32_t i) { oif_ = i; return *this; }
  Route& priority(std::uint32_t p) { priority_ = p; return *this; }
  Route& gateway(std::string g) { gateway_ = std::move(g); return *this; }
  Route& multipath() { multipath_ = true; return *this; }
};

inline std::vector<std::byte> route_msg(std::uint16_t type, const Route& r) {
  rtmsg info{};
  info.rtm_family = r.v6_ ? AF_INET6 : AF_INET;
  info.rtm_dst_len = static_cast<unsigned char>(r.dst_len_);
  // rtm_table is one byte, so table 1000 would be cut to 232 here; table_in_attr() avoids that by
  // leaving the field unspecified.
  info.rtm_table = r.table_attr_ ? static_cast<unsigned char>(RT_TABLE_UNSPEC) : static_cast<unsigned char>(r.table_);
  info.rtm_type = r.type_;
  info.rtm_protocol = RTPROT_BOOT;
  MessageBuilder m(type);
  m.body(info);
  if (r.table_attr_) m.attr_u32(RTA_TABLE, r.table_);
  if (r.multipath_) {
    // A single next hop with no attributes of its own, so its length is just the struct's size.
    rtnexthop hop{};
    hop.rtnh_len = sizeof hop;
    hop.rtnh_ifindex = static_cast<int>(r.oif_);
    m.attr(RTA_MULTIPATH, &hop, sizeof hop);
  } else if (r.oif_ != 0) {
    m.attr_u32(RTA_OIF, r.oif_);
  }
  // Zero stands for "not set" and leaves the attribute out, as with the interface above.
  if (r.priority_ != 0) m.attr_u32(RTA_PRIORITY, r.priority_);
  if (!r.gateway_.empty()) m.attr_ip(RTA_GATEWAY, boost::asio::ip::make_address(r.gateway_));
  return m.bytes();
}

inline std::vector<std::byte> done_msg(std::uint32_t seq, std::uint16_t flags = 0) {
  int zero = 0;
  return MessageBuilder(NLMSG_DONE, seq, flags).body(zero).bytes();
}

// The code is a negative errno, as the kernel sends it; 0 makes the message an acknowledgement.
inline std::vector<std::byte> error_msg(std::uint32_t seq, int code) {
  nlmsgerr e{};
  e.error = code;
  return MessageBuilder(NLMSG_ERROR, seq).body(e).bytes();
}

}  // namespace zevo::netmon::testing
