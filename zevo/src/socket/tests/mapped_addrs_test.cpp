/*
 * Checks the synthetic IPv6 addresses that stand in for endpoint ids, relay pairs and custom
 * addresses, and the equality of transport addresses. Tests insert keys into the maps, classify
 * the resulting addresses and look the keys up again. Classification reads only the address, while
 * turning it back into a transport address needs the map that made it. An address from another
 * MappedAddrs instance is therefore recognised by kind but can't be resolved.
 */
#include "zevo/src/socket/mapped_addrs.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

namespace ip = boost::asio::ip;

SocketAddr sa(const char* a, std::uint16_t port) { return SocketAddr(ip::make_address(a), port); }
EndpointId eid(std::uint8_t b) { return testing::test_id(b); }
RelayUrl url(const char* u) { return testing::relay_url(u); }

// Depends on the order of the alternatives in MappedAddr: reordering the variant would change
// these names without a compile error.
const char* kind_name(const MappedAddr& m) {
  switch (m.index()) {
    case 0: return "Ip";
    case 1: return "Mixed";
    case 2: return "Relay";
    default: return "Custom";
  }
}

// The literals are never inserted in maps, so they show that the first eight bytes alone decide
// the kind: the prefix fd15:70a:510b, then a kind word of 0, 1 or 3. The low half and the port
// play no part, which is why ports 1, 80 and 0 still classify as mapped.
TEST(MappedAddrs, MadeAddressesClassifyBackToTheirKindAndOthersAreIp) {
  MappedAddrs maps;
  const SocketAddr endpoint = maps.endpoint_addrs.get_or_insert(eid(1)).socket_addr();
  const SocketAddr relay = relay_mapped_addr_for(maps.relay_addrs, url("https://r.test./"), eid(1)).socket_addr();
  const SocketAddr custom = custom_mapped_addr_for(maps.custom_addrs, testing::custom_addr(7, {1, 2})).socket_addr();
  struct Case {
    const char* name;
    SocketAddr addr;
    const char* kind;
  } cases[] = {
      {"endpoint made", endpoint, "Mixed"},
      {"relay made", relay, "Relay"},
      {"custom made", custom, "Custom"},
      {"kind 0 literal, other port", sa("fd15:70a:510b:0:1:2:3:4", 1), "Mixed"},
      {"kind 1 literal", sa("fd15:70a:510b:1::9", 80), "Relay"},
      {"kind 3 literal", sa("fd15:70a:510b:3::", 0), "Custom"},
      {"kind 2 is no mapped kind", sa("fd15:70a:510b:2::1", 12345), "Ip"},
      {"kind ffff", sa("fd15:70a:510b:ffff::1", 12345), "Ip"},
      {"prefix one off", sa("fd15:70a:510c::1", 12345), "Ip"},
      {"ipv4", sa("192.0.2.1", 12345), "Ip"},
      {"v4-mapped", sa("::ffff:192.0.2.1", 4433), "Ip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(kind_name(classify_mapped_addr(c.addr)), c.kind);
  }
  // Every made address carries the layout's prefix, its kind word and port 12345.
  EXPECT_EQ(endpoint.port, MAPPED_ADDR_PORT);
  // Bytes 6 and 7 hold the fourth group of the address in network order, so byte 7 is the low byte
  // of the kind word: fd15:70a:510b:1:: gives 1.
  EXPECT_EQ(relay.ip.to_v6().to_bytes()[7], 1);
  EXPECT_EQ(custom.ip.to_v6().to_bytes()[7], 3);
  EXPECT_EQ(endpoint.flowinfo, 0u);
  EXPECT_EQ(endpoint.scope_id(), 0u);
  // Ip keeps the address whole.
  auto kept = std::get<MappedIp>(classify_mapped_addr(sa("fd15:70a:510b:2::1", 99))).addr;
  EXPECT_EQ(kept, sa("fd15:70a:510b:2::1", 99));
}

TEST(MappedAddrs, OnePairOneAddressForTheLifeOfTheMap) {
  MappedAddrs maps;
  // The key is the relay URL together with the endpoint id. Repeating both returns the stored
  // address, and changing either half makes a new one.
  auto a = relay_mapped_addr_for(maps.relay_addrs, url("https://r.test./"), eid(1));
  auto again = relay_mapped_addr_for(maps.relay_addrs, url("https://r.test./"), eid(1));
  auto other_endpoint = relay_mapped_addr_for(maps.relay_addrs, url("https://r.test./"), eid(2));
  auto other_relay = relay_mapped_addr_for(maps.relay_addrs, url("https://s.test./"), eid(1));
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other_endpoint);
  EXPECT_NE(a, other_relay);
  EXPECT_TRUE(std::holds_alternative<MappedRelay>(classify_mapped_addr(other_endpoint.socket_addr())));
  auto back = lookup_relay_mapped_addr(maps.relay_addrs, other_endpoint);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint_id, eid(2));
  EXPECT_EQ(back->url.to_string(), "https://r.test./");

  // A fresh socket makes fresh addresses: the old one means nothing there.
  MappedAddrs fresh;
  EXPECT_FALSE(lookup_relay_mapped_addr(fresh.relay_addrs, a));
}

TEST(MappedAddrs, CollidingCandidateIsDrawnAgain) {
  std::deque<std::uint8_t> tails{5, 5, 5, 6};
  // Scripts the map's random source. Each draw fills all eight bytes with the next queued value,
  // so equal values give equal candidate addresses.
  auto random = [&tails] {
    std::array<std::uint8_t, 8> t{};
    t.fill(tails.front());
    tails.pop_front();
    return t;
  };
  AddrMap<EndpointId, EndpointIdMappedAddr> map(random);
  auto first = map.get_or_insert(eid(1));
  auto second = map.get_or_insert(eid(2));  // draws 5 twice (taken), then 6
  EXPECT_NE(first, second);
  // An empty queue proves four draws: one for the first insert, three for the second. A map that
  // kept the duplicate would leave values behind.
  EXPECT_TRUE(tails.empty());
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.key_of(first), eid(1));
  EXPECT_EQ(map.key_of(second), eid(2));
}

TEST(MappedAddrs, TurnedBackIntoTransportAddresses) {
  MappedAddrs maps;
  auto relay = relay_mapped_addr_for(maps.relay_addrs, url("https://r.test./"), eid(3));
  auto custom = custom_mapped_addr_for(maps.custom_addrs, testing::custom_addr(9, {0xab}));
  MappedAddrs other;
  // The same keys as above, inserted in a second set of maps. The kind words are valid, but the
  // low halves were drawn separately and maps doesn't know them, so these rows must end in a
  // lookup error.
  auto stray_relay = relay_mapped_addr_for(other.relay_addrs, url("https://r.test./"), eid(3));
  auto stray_custom = custom_mapped_addr_for(other.custom_addrs, testing::custom_addr(9, {0xab}));

  struct Case {
    const char* name;
    SocketAddr addr;
    std::optional<TransportsAddr> expected;
    const char* error;  // expected error event, or nullptr
  } cases[] = {
      {"v4-mapped becomes ipv4", sa("::ffff:192.0.2.7", 4242), TransportsAddr{sa("192.0.2.7", 4242)}, nullptr},
      {"ipv6 stays", sa("2001:db8::1", 4242), TransportsAddr{sa("2001:db8::1", 4242)}, nullptr},
      {"ipv4 stays", sa("192.0.2.8", 1), TransportsAddr{sa("192.0.2.8", 1)}, nullptr},
      {"known relay", relay.socket_addr(), TransportsAddr{TransportsAddrRelay{url("https://r.test./"), eid(3)}}, nullptr},
      {"known custom", custom.socket_addr(), TransportsAddr{testing::custom_addr(9, {0xab})}, nullptr},
      {"mixed", maps.endpoint_addrs.get_or_insert(eid(3)).socket_addr(), std::nullopt,
       "Failed to convert addr to transport addr: Mixed mapped addr has no transport address"},
      {"relay of another socket", stray_relay.socket_addr(), std::nullopt,
       "Failed to convert addr to transport addr: Unknown relay mapped addr"},
      {"custom of another socket", stray_custom.socket_addr(), std::nullopt,
       "Failed to convert addr to transport addr: Unknown custom mapped addr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed inside the loop, after the table has created its mapped addresses, so their
    // creation events are not caught and each case counts only its own conversion.
    testing::LogCapture logs;
    auto got = mapped_addr_to_transport_addr(c.addr, maps.relay_addrs, maps.custom_addrs);
    // Must be an ASSERT: the comparison below dereferences c.expected whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(transport_addr_eq(*got, *c.expected)) << transports_addr_debug(*got);
    }
    auto events = logs.events();
    if (c.error) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.error);
      EXPECT_EQ(events[0].level, socket_log::Level::Error);
      EXPECT_EQ(events[0].target, "zevo::socket::remote_map");
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(MappedAddrs, TransportAddrEqualityComparesEveryIdentifyingField) {
  // The scope id is part of asio's IPv6 address value while the flow is a separate SocketAddr
  // argument, so a comparison has to look at both places.
  auto v6 = [](std::uint32_t flow, std::uint32_t scope) {
    auto a = ip::make_address_v6("fe80::1");
    a.scope_id(scope);
    return TransportsAddr{SocketAddr(IpAddr(a), 1, flow)};
  };
  EXPECT_TRUE(transport_addr_eq(v6(0, 0), v6(0, 0)));
  EXPECT_FALSE(transport_addr_eq(v6(1, 0), v6(0, 0)));
  EXPECT_FALSE(transport_addr_eq(v6(0, 2), v6(0, 0)));
  // An IPv4 address and its ::ffff: form are different here even though they name the same host.
  // Callers have to normalise first, as mapped_addr_to_transport_addr does for v4-mapped input.
  EXPECT_FALSE(transport_addr_eq(TransportsAddr{sa("192.0.2.1", 1)}, TransportsAddr{sa("::ffff:192.0.2.1", 1)}));
  EXPECT_FALSE(transport_addr_eq(TransportsAddr{testing::custom_addr(1, {2})}, TransportsAddr{testing::custom_addr(1, {3})}));
  EXPECT_FALSE(transport_addr_eq(TransportsAddr{TransportsAddrRelay{url("https://a.test./"), eid(1)}},
                                 TransportsAddr{TransportsAddrRelay{url("https://a.test./"), eid(2)}}));
}

}  // namespace
}  // namespace zevo
