/*
 * Tests the path from raw netlink bytes to interface state without touching the kernel. The first
 * test feeds crafted datagrams to parse_netlink() and compares the messages and the two status
 * flags, including for damaged input. The second checks the bytes of the dump requests that go the
 * other way. The last one parses datagrams, applies the resulting messages in order to a LinkTable
 * and inspects the state it reports. The cases are tables of data, so a new one normally needs
 * just another entry.
 */
#include "zevo/src/netmon/netlink_message.hpp"

#include "zevo/src/netmon/tests/netlink_builder.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zevo::netmon {
namespace {

using namespace zevo::netmon::testing;
using boost::asio::ip::make_address;

// The scope takes part in address comparison, so an expected link-local address without it would
// not equal the parsed one.
IpAddr v6_scoped(const char* text, unsigned scope) {
  auto a = boost::asio::ip::make_address_v6(text);
  a.scope_id(scope);
  return a;
}

RouteMessage route(bool removed, bool v6, std::uint32_t oif, std::uint32_t priority, const char* gateway) {
  RouteMessage r;
  r.removed = removed;
  r.v6 = v6;
  r.oif = oif;
  r.priority = priority;
  r.gateway = make_address(gateway);
  return r;
}

struct ParseCase {
  const char* name;
  std::function<std::vector<std::byte>()> datagram;
  // In datagram order. A well-framed message of no interest still takes a place here as Ignored,
  // so the count matters too.
  std::vector<NetlinkMessage> expected;
  // Can be true along with expected messages: damage does not discard what was parsed before it.
  bool malformed = false;
  bool interrupted = false;
};

// Some expected values differ from what was sent. An error code of -EPERM comes back as positive
// EPERM, and code 0 as Ignored, since an acknowledgement is no error. Table 1000 in RTA_TABLE is
// ignored even though rtm_table says unspecified, while the main table given the same way yields a
// route.
TEST(NetlinkParse, CraftedMessages) {
  const std::vector<ParseCase> cases = {
      {"new link with name and flags", [] { return link_msg(RTM_NEWLINK, 3, "veth0", IFF_UP | IFF_RUNNING); },
       {LinkMessage{false, 3, "veth0", IFF_UP | IFF_RUNNING}}},
      {"removed link", [] { return link_msg(RTM_DELLINK, 3, "veth0", 0); }, {LinkMessage{true, 3, "veth0", 0}}},
      {"IPv4 address", [] { return addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24, IFA_F_PERMANENT); },
       {AddrMessage{false, 2, make_address("192.0.2.7"), 24, IFA_F_PERMANENT}}},
      {"point-to-point address: IFA_LOCAL is ours, IFA_ADDRESS the peer",
       [] {
         // Built by hand because addr_msg() writes the same address to both attributes, which
         // could not show which one the parser picks.
         ifaddrmsg info{};
         info.ifa_family = AF_INET;
         info.ifa_prefixlen = 32;
         info.ifa_index = 4;
         return MessageBuilder(RTM_NEWADDR)
             .body(info)
             .attr_ip(IFA_ADDRESS, make_address("198.51.100.1"))
             .attr_ip(IFA_LOCAL, make_address("198.51.100.2"))
             .bytes();
       },
       {AddrMessage{false, 4, make_address("198.51.100.2"), 32, 0}}},
      {"IPv6 flags past 8 bits come from IFA_FLAGS",
       [] {
         // The two flags make 0x220. The struct's byte holds just 0x20, so the full value has to
         // come from the attribute.
         return addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, IFA_F_DEPRECATED | IFA_F_NOPREFIXROUTE, true);
       },
       {AddrMessage{false, 2, make_address("2001:db8::5"), 64, IFA_F_DEPRECATED | IFA_F_NOPREFIXROUTE}}},
      {"IPv6 link-local address carries its interface as scope",
       [] { return addr_msg(RTM_NEWADDR, 7, "fe80::1", 64, IFA_F_PERMANENT); },
       {AddrMessage{false, 7, v6_scoped("fe80::1", 7), 64, IFA_F_PERMANENT}}},
      {"removed address", [] { return addr_msg(RTM_DELADDR, 2, "192.0.2.7", 24); },
       {AddrMessage{true, 2, make_address("192.0.2.7"), 24, 0}}},
      {"IPv4 default route",
       [] { return route_msg(RTM_NEWROUTE, Route().oif(2).priority(100).gateway("192.0.2.1")); },
       {route(false, false, 2, 100, "192.0.2.1")}},
      {"IPv6 default route removed",
       [] { return route_msg(RTM_DELROUTE, Route().v6().oif(5).priority(1024).gateway("fe80::1")); },
       {route(true, true, 5, 1024, "fe80::1")}},
      {"default route of a multipath route: the first next hop's interface",
       [] { return route_msg(RTM_NEWROUTE, Route().oif(9).multipath()); }, {route(false, false, 9, 0, "0.0.0.0")}},
      {"route with a prefix is no default route", [] { return route_msg(RTM_NEWROUTE, Route().dst_len(24).oif(2)); },
       {Ignored{}}},
      {"default route of another table", [] { return route_msg(RTM_NEWROUTE, Route().table(100).oif(2)); },
       {Ignored{}}},
      {"table number in RTA_TABLE wins over rtm_table",
       [] { return route_msg(RTM_NEWROUTE, Route().table(1000).oif(2).table_in_attr()); }, {Ignored{}}},
      {"main table given in RTA_TABLE",
       [] { return route_msg(RTM_NEWROUTE, Route().table(RT_TABLE_MAIN).oif(2).table_in_attr()); },
       {route(false, false, 2, 0, "0.0.0.0")}},
      {"unreachable default route", [] { return route_msg(RTM_NEWROUTE, Route().type(RTN_UNREACHABLE).oif(1)); },
       {Ignored{}}},
      {"end of dump", [] { return done_msg(42); }, {DoneMessage{42}}},
      {"error answer", [] { return error_msg(7, -EPERM); }, {ErrorMessage{7, EPERM}}},
      {"acknowledgement", [] { return error_msg(7, 0); }, {Ignored{}}},
      {"unknown message type", [] { return MessageBuilder(RTM_NEWNEIGH).body(ndmsg{}).bytes(); }, {Ignored{}}},
      {"several messages in one datagram",
       [] {
         return concat({link_msg(RTM_NEWLINK, 1, "lo", IFF_UP | IFF_LOOPBACK),
                        addr_msg(RTM_NEWADDR, 1, "127.0.0.1", 8), done_msg(3)});
       },
       {LinkMessage{false, 1, "lo", IFF_UP | IFF_LOOPBACK}, AddrMessage{false, 1, make_address("127.0.0.1"), 8, 0},
        DoneMessage{3}}},
      {"interrupted dump is flagged", [] { return done_msg(5, NLM_F_DUMP_INTR); }, {DoneMessage{5}}, false, true},
      {"header length past the datagram keeps what came before",
       [] {
         // The message is 44 bytes long (16 header, 16 ifinfomsg, 12 name attribute) and claims
         // 108. It is dropped whole, while the done message in front of it stays.
         auto bad = link_msg(RTM_NEWLINK, 2, "eth0", 0);
         const std::uint32_t len = static_cast<std::uint32_t>(bad.size() + 64);
         std::memcpy(bad.data(), &len, sizeof len);
         return concat({done_msg(1), bad});
       },
       {DoneMessage{1}}, true},
      {"header length below the header size",
       [] {
         // A length of 4 cannot even cover the 16-byte header, so there is no message to report
         // and no usable offset for a next one.
         auto bad = done_msg(1);
         const std::uint32_t len = 4;
         std::memcpy(bad.data(), &len, sizeof len);
         return bad;
       },
       {}, true},
      {"attribute running past its message",
       [] {
         // The damage is confined to the attributes: index and flags come from the fixed struct
         // and survive, and the name stays empty.
         auto m = link_msg(RTM_NEWLINK, 2, "eth0", IFF_UP);
         // The IFLA_IFNAME attribute starts right after the ifinfomsg; claim more than is there.
         const std::size_t at = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg));
         const unsigned short len = 200;
         std::memcpy(m.data() + at, &len, sizeof len);
         return m;
       },
       {LinkMessage{false, 2, "", IFF_UP}}, true},
      {"address message shorter than ifaddrmsg",
       [] {
         // Two bytes padded to 4 fall short of the 8-byte ifaddrmsg. The header's own length is
         // right, so the message still counts as Ignored, unlike one with a bad header length.
         std::uint16_t half = 0;
         return MessageBuilder(RTM_NEWADDR).body(half).bytes();
       },
       {Ignored{}}, true},
      {"trailing bytes shorter than a header", [] { return concat({done_msg(2), std::vector<std::byte>(6)}); },
       {DoneMessage{2}}, true},
      {"empty datagram", [] { return std::vector<std::byte>{}; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.datagram();
    const auto parsed = parse_netlink(bytes);
    EXPECT_EQ(parsed.messages, c.expected);
    EXPECT_EQ(parsed.malformed, c.malformed);
    EXPECT_EQ(parsed.dump_interrupted, c.interrupted);
  }
}

TEST(NetlinkParse, DumpRequestsAskForEveryFamily) {
  struct Case {
    DumpKind kind;
    std::uint16_t type;
  };
  for (auto c : {Case{DumpKind::Links, RTM_GETLINK}, Case{DumpKind::Addresses, RTM_GETADDR},
                 Case{DumpKind::Routes, RTM_GETROUTE}}) {
    SCOPED_TRACE(c.type);
    const auto bytes = dump_request(c.kind, 77);
    // 16 header bytes plus the one-byte rtgenmsg make 17, with no padding counted. This is an
    // ASSERT because the reads below need those bytes to exist.
    ASSERT_EQ(bytes.size(), NLMSG_LENGTH(sizeof(rtgenmsg)));
    nlmsghdr h{};
    std::memcpy(&h, bytes.data(), sizeof h);
    EXPECT_EQ(h.nlmsg_len, bytes.size());
    EXPECT_EQ(h.nlmsg_type, c.type);
    // An exact match, so a request with an additional flag such as NLM_F_ACK would fail here.
    EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
    EXPECT_EQ(h.nlmsg_seq, 77u);
    // The first byte after the header is the family; AF_UNSPEC asks for IPv4 and IPv6 in one dump.
    EXPECT_EQ(std::to_integer<int>(bytes[NLMSG_HDRLEN]), AF_UNSPEC);
  }
}

// The table fed message by message, as the monitor feeds it.
struct TableCase {
  const char* name;
  std::vector<std::vector<std::byte>> datagrams;
  // Runs once, after the last datagram, so a case sees the final state and not the steps between.
  std::function<void(const InterfaceState&)> check;
};

// The metric cases cover both ways a route can take over. With 600 on wlan0 and 100 on eth0,
// deleting the eth0 route leaves wlan0. With 600 on eth0 and 100 on wlan0, wlan0 wins although its
// route came second.
TEST(LinkTable, FollowsTheKernelMessages) {
  // Always index 2, so sending it again updates the same link: eth(0) is eth0 going down, not a
  // second interface.
  const auto eth = [](unsigned flags = IFF_UP | IFF_RUNNING) { return link_msg(RTM_NEWLINK, 2, "eth0", flags); };
  const auto wifi = link_msg(RTM_NEWLINK, 3, "wlan0", IFF_UP);
  const auto lo = link_msg(RTM_NEWLINK, 1, "lo", IFF_UP | IFF_LOOPBACK);
  const std::vector<TableCase> cases = {
      {"addresses and a default route",
       {lo, eth(), addr_msg(RTM_NEWADDR, 1, "127.0.0.1", 8), addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24),
        route_msg(RTM_NEWROUTE, Route().oif(2).gateway("192.0.2.1"))},
       [](const InterfaceState& s) {
         ASSERT_EQ(s.interfaces.size(), 2u);
         EXPECT_EQ(s.interfaces[0].name, "lo");
         EXPECT_TRUE(s.interfaces[0].loopback);
         // The loopback address is kept out of this list and shows up in the next one instead.
         EXPECT_EQ(s.regular_addrs(), std::vector<IpAddr>{make_address("192.0.2.7")});
         EXPECT_EQ(s.loopback_addrs(), std::vector<IpAddr>{make_address("127.0.0.1")});
         EXPECT_TRUE(s.have_v4);
         EXPECT_FALSE(s.have_v6);
         EXPECT_EQ(s.default_route_interface_v4, "eth0");
         EXPECT_EQ(s.default_route_interface(), "eth0");
       }},
      {"an address seen before its link joins it when the link comes",
       {addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24), eth()},
       [](const InterfaceState& s) {
         // The address names index 2 before any link has that index, so the table has to hold on
         // to it until the link message arrives.
         ASSERT_EQ(s.interfaces.size(), 1u);
         EXPECT_EQ(s.interfaces[0].addrs.size(), 1u);
       }},
      {"a link going down loses its default route, keeps its addresses, and they stop counting",
       {eth(), addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24), route_msg(RTM_NEWROUTE, Route().oif(2)), eth(0)},
       [](const InterfaceState& s) {
         // No route removal is sent; the link message without IFF_UP has to be enough. The address
         // stays listed on the interface but no longer counts for regular_addrs() or have_v4.
         EXPECT_FALSE(s.default_route_interface_v4);
         EXPECT_EQ(s.interfaces[0].addrs.size(), 1u);
         EXPECT_TRUE(s.regular_addrs().empty());
         EXPECT_FALSE(s.have_v4);
       }},
      {"a removed link takes its addresses and routes along",
       {eth(), addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24), route_msg(RTM_NEWROUTE, Route().oif(2)),
        link_msg(RTM_DELLINK, 2, "eth0", 0), eth()},
       [](const InterfaceState& s) {
         // The link is added again under the same index on purpose: anything left over from before
         // the removal would reappear on it.
         EXPECT_TRUE(s.interfaces[0].addrs.empty());
         EXPECT_FALSE(s.default_route_interface_v4);
       }},
      {"a removed address and a removed route",
       {eth(), addr_msg(RTM_NEWADDR, 2, "192.0.2.7", 24), route_msg(RTM_NEWROUTE, Route().oif(2).gateway("192.0.2.1")),
        addr_msg(RTM_DELADDR, 2, "192.0.2.7", 24), route_msg(RTM_DELROUTE, Route().oif(2).gateway("192.0.2.1"))},
       [](const InterfaceState& s) {
         // The removals repeat the address, prefix, interface and gateway of the additions, which
         // is how the entries to drop are identified.
         EXPECT_TRUE(s.interfaces[0].addrs.empty());
         EXPECT_FALSE(s.default_route_interface_v4);
       }},
      {"the default route with the lowest metric wins; when it goes the other takes over",
       {eth(), wifi, route_msg(RTM_NEWROUTE, Route().oif(3).priority(600)),
        route_msg(RTM_NEWROUTE, Route().oif(2).priority(100)), route_msg(RTM_DELROUTE, Route().oif(2).priority(100))},
       [](const InterfaceState& s) { EXPECT_EQ(s.default_route_interface_v4, "wlan0"); }},
      {"the lower metric wins whatever the order",
       {eth(), wifi, route_msg(RTM_NEWROUTE, Route().oif(2).priority(600)),
        route_msg(RTM_NEWROUTE, Route().oif(3).priority(100))},
       [](const InterfaceState& s) { EXPECT_EQ(s.default_route_interface_v4, "wlan0"); }},
      {"IPv6 default route and availability",
       {eth(), addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, IFA_F_PERMANENT),
        route_msg(RTM_NEWROUTE, Route().v6().oif(2).priority(1024).gateway("fe80::1"))},
       [](const InterfaceState& s) {
         EXPECT_TRUE(s.have_v6);
         EXPECT_FALSE(s.have_v4);
         EXPECT_EQ(s.default_route_interface_v6, "eth0");
         // With no IPv4 default route, the family-neutral query falls back to the IPv6 one.
         EXPECT_EQ(s.default_route_interface(), "eth0");
       }},
      {"tentative, unique-local and link-local IPv6 addresses give no IPv6",
       {eth(), addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, IFA_F_TENTATIVE), addr_msg(RTM_NEWADDR, 2, "fd00::1", 64),
        addr_msg(RTM_NEWADDR, 2, "fe80::1", 64), addr_msg(RTM_NEWADDR, 2, "2001:db8::6", 64, IFA_F_DADFAILED)},
       [](const InterfaceState& s) { EXPECT_FALSE(s.have_v6); }},
      {"a tentative address that passed DAD gives IPv6",
       {eth(), addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, IFA_F_TENTATIVE),
        addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, 0)},
       [](const InterfaceState& s) {
         EXPECT_TRUE(s.have_v6);
         // The second message for the same address replaces the flags of the first; a count of 2
         // would mean it was added as a duplicate.
         EXPECT_EQ(s.interfaces[0].addrs.size(), 1u);
       }},
      {"IPv6 flags are reported per address",
       {eth(), addr_msg(RTM_NEWADDR, 2, "2001:db8::5", 64, IFA_F_DEPRECATED | IFA_F_TEMPORARY, true),
        addr_msg(RTM_NEWADDR, 2, "2001:db8::6", 64, IFA_F_PERMANENT, true),
        addr_msg(RTM_NEWADDR, 2, "2001:db8::7", 64, IFA_F_TENTATIVE | IFA_F_DADFAILED, true)},
       [](const InterfaceState& s) {
         // By position, the first two fields are the deprecated and temporary pair, the next two
         // tentative and DAD-failed, and the last is permanent.
         EXPECT_EQ(s.flags_of(make_address("2001:db8::5")), (Ipv6Flags{true, true, false, false, false}));
         EXPECT_EQ(s.flags_of(make_address("2001:db8::6")), (Ipv6Flags{false, false, false, false, true}));
         EXPECT_EQ(s.flags_of(make_address("2001:db8::7")), (Ipv6Flags{false, false, true, true, false}));
         // An address the table does not know gives an empty result, which differs from a known
         // address with no flags set.
         EXPECT_FALSE(s.flags_of(make_address("2001:db8::8")));
       }},
      {"a loopback-only machine has neither family",
       {lo, addr_msg(RTM_NEWADDR, 1, "127.0.0.1", 8), addr_msg(RTM_NEWADDR, 1, "::1", 128)},
       [](const InterfaceState& s) {
         // Loopback addresses are still listed, but they do not make a family available.
         EXPECT_FALSE(s.have_v4);
         EXPECT_FALSE(s.have_v6);
         EXPECT_TRUE(s.regular_addrs().empty());
         EXPECT_EQ(s.loopback_addrs().size(), 2u);
       }},
      {"a default route over an unknown interface names none",
       {route_msg(RTM_NEWROUTE, Route().oif(9))}, [](const InterfaceState& s) {
         // The route carries just index 9, and no link message has given that index a name to
         // report.
         EXPECT_FALSE(s.default_route_interface_v4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, so no links or routes carry over from the one before.
    LinkTable table;
    // The inner loop binds to a member of the temporary parse result, which keeps that result
    // alive until the loop ends.
    for (const auto& d : c.datagrams)
      for (const auto& m : parse_netlink(d).messages) table.apply(m);
    // A failing ASSERT inside a check leaves just that lambda, so the remaining cases still run.
    c.check(table.state());
  }
}

}  // namespace
}  // namespace zevo::netmon
