/*
 * Sends datagrams through fake transports and checks which one receives each, which messages are
 * logged and what the caller is told. Most tests build a SocketFixture, prepare its address maps
 * and actor table, start a LogCapture, send, and then count what each fake recorded. A destination
 * under the mapped-address prefix is looked up in those maps, so it has to be registered in the
 * same fixture before the send. Drops are reported as success and show only in the log; a closed
 * socket is the case here that gives an error.
 */
#include "zevo/src/socket/send_path.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/socket_fixture.hpp"

namespace zevo {
namespace {

using testing::sa;
using testing::SocketFixture;
using testing::test_id;

// The one fake that must have recorded the datagram. Nowhere means that all of their counts stay
// at zero.
enum class Where { V4Lan, V4Any, V6Any, Relay, Inbox, Nowhere };

// One row of the routing table. The destination is a function because mapped addresses and actors
// have to be registered in the fixture that the row is sent on.
struct Case {
  const char* name;
  std::function<SocketAddr(SocketFixture&)> dst;
  std::optional<const char*> src;
  Where where;
  std::vector<std::string> logs;  // messages in order, without mapped-address creation
  const char* wire_dst = nullptr;  // destination on the UDP socket, for IP sends
};

SocketAddr fixed(const char* a, std::uint16_t p) { return sa(a, p); }

// Each row runs on a fresh fixture, so counts start at zero and an actor inserted by one row can't
// serve a later one.
TEST(SendPath, RoutesEachDestinationKindAndDropsWhatCannotGo) {
  const auto peer = test_id(7);
  const std::vector<Case> cases = {
      {"v4-mapped leaves as ipv4 on the socket whose network holds it",
       [](auto&) { return fixed("::ffff:192.0.2.1", 4433); }, std::nullopt, Where::V4Any, {"sent transmit"},
       "192.0.2.1:4433"},
      {"lan destination takes the /24 socket first", [](auto&) { return fixed("192.168.1.77", 9); }, std::nullopt,
       Where::V4Lan, {"sent transmit"}, "192.168.1.77:9"},
      {"source ip picks the socket bound to it", [](auto&) { return fixed("203.0.113.5", 9); }, "192.168.1.10",
       Where::V4Lan, {"sent transmit"}, "203.0.113.5:9"},
      {"other source ip falls to the wildcard socket", [](auto&) { return fixed("192.168.1.77", 9); }, "10.0.0.5",
       Where::V4Any, {"sent transmit"}, "192.168.1.77:9"},
      {"ipv6 destination", [](auto&) { return fixed("2001:db8::1", 443); }, std::nullopt, Where::V6Any,
       {"sent transmit"}, "[2001:db8::1]:443"},
      {"kind 2 under the prefix is plain ipv6", [](auto&) { return fixed("fd15:70a:510b:2::1", 12345); }, std::nullopt,
       Where::V6Any, {"sent transmit"}, "[fd15:70a:510b:2::1]:12345"},
      {"prefix one off is plain ipv6", [](auto&) { return fixed("fd15:70a:510c::1", 12345); }, std::nullopt,
       Where::V6Any, {"sent transmit"}, "[fd15:70a:510c::1]:12345"},
      {"endpoint with an actor goes to its inbox",
       [&](SocketFixture& f) {
         // Both the actor and the mapped address are needed: the row further down that registers
         // the address alone expects a drop.
         f.sock->remote_actors.insert(peer, std::make_shared<testing::RecordingInbox>());
         return f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr();
       },
       std::nullopt, Where::Inbox, {"sent transmit"}},
      {"endpoint with a source ip warns and still goes",
       [&](SocketFixture& f) {
         f.sock->remote_actors.insert(peer, std::make_shared<testing::RecordingInbox>());
         return f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr();
       },
       "192.168.1.10", Where::Inbox, {"oops, flub didn't think this would happen", "sent transmit"}},
      {"endpoint without an actor is dropped",
       [&](SocketFixture& f) { return f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr(); },
       std::nullopt, Where::Nowhere, {"RemoteStateActor inbox dropped message"}},
      {"endpoint whose inbox refuses is dropped",
       [&](SocketFixture& f) {
         // A refusing inbox must look the same from outside as a missing actor: same message, and
         // nothing recorded.
         auto inbox = std::make_shared<testing::RecordingInbox>();
         inbox->accept = false;
         f.sock->remote_actors.insert(peer, inbox);
         return f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr();
       },
       std::nullopt, Where::Nowhere, {"RemoteStateActor inbox dropped message"}},
      {"unknown endpoint mapped address", [](auto&) { return fixed("fd15:70a:510b:0:1:2:3:4", 12345); }, std::nullopt,
       Where::Nowhere, {"unknown NodeIdMappedAddr, dropped transmit"}},
      {"known relay path goes to the relay",
       [&](SocketFixture& f) {
         // Registers the pair of relay URL and endpoint, so that the address can be turned back
         // into both when the send looks it up.
         return relay_mapped_addr_for(f.sock->mapped_addrs.relay_addrs, testing::relay_url("https://r.test./"), peer)
             .socket_addr();
       },
       std::nullopt, Where::Relay, {"sent transmit"}},
      {"unknown relay mapped address", [](auto&) { return fixed("fd15:70a:510b:1::5", 12345); }, std::nullopt,
       Where::Nowhere, {"unknown RelayMappedAddr, dropped transmit"}},
      {"unknown custom mapped address", [](auto&) { return fixed("fd15:70a:510b:3::5", 12345); }, std::nullopt,
       Where::Nowhere, {"unknown CustomMappedAddr, dropped transmit"}},
      {"known custom address without a custom transport",
       [](SocketFixture& f) {
         // The address is registered, so the lookup succeeds and the send fails to find a
         // transport only afterwards. That is why "sent transmit" still follows here, unlike in
         // the unknown-address rows.
         return custom_mapped_addr_for(f.sock->mapped_addrs.custom_addrs, testing::custom_addr(4, {9})).socket_addr();
       },
       std::nullopt, Where::Nowhere, {"no valid transport available", "sent transmit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketFixture f;
    // Resolved before the capture starts, so whatever registering the address logs stays out of
    // the compared list.
    const SocketAddr dst = c.dst(f);
    testing::LogCapture logs;
    std::optional<IpAddr> src;
    if (c.src) src = boost::asio::ip::make_address(*c.src);
    // Holds for the dropped rows too: losing a datagram is not an error for the caller.
    ASSERT_TRUE(f.send(dst, 100, src));
    // Compares the whole list, so an extra message fails the row as much as a missing or misplaced
    // one.
    EXPECT_EQ(logs.messages(), c.logs);

    EXPECT_EQ(f.v4_lan->sent().size(), c.where == Where::V4Lan ? 1u : 0u);
    EXPECT_EQ(f.v4_any->sent().size(), c.where == Where::V4Any ? 1u : 0u);
    EXPECT_EQ(f.v6_any->sent().size(), c.where == Where::V6Any ? 1u : 0u);
    EXPECT_EQ(f.relay->take_sent().size(), c.where == Where::Relay ? 1u : 0u);
    auto inbox = f.sock->remote_actors.get(peer);
    // Rows without an actor give a null pointer here, which counts as zero messages below.
    auto* rec = dynamic_cast<testing::RecordingInbox*>(inbox.get());
    EXPECT_EQ(rec ? rec->got.size() : 0u, c.where == Where::Inbox ? 1u : 0u);
    if (c.wire_dst) {
      // Whatever is neither V4Lan nor V4Any falls to the IPv6 socket, so wire_dst may be set only
      // on rows that leave over IP.
      auto* s = c.where == Where::V4Lan ? f.v4_lan.get() : c.where == Where::V4Any ? f.v4_any.get() : f.v6_any.get();
      EXPECT_EQ(SocketAddr::from_endpoint(s->sent().at(0).destination).to_string(), c.wire_dst);
    }
    // Bytes count by the family they left on.
    EXPECT_EQ(f.metrics->send_ipv4.get(), (c.where == Where::V4Lan || c.where == Where::V4Any) ? 100u : 0u);
    // Relay, inbox and dropped rows leave both family counters at zero.
    EXPECT_EQ(f.metrics->send_ipv6.get(), c.where == Where::V6Any ? 100u : 0u);
  }
}

TEST(SendPath, RemoteInboxGetsACopyOfTheTransmitAndTheSender) {
  SocketFixture f;
  const auto peer = test_id(7);
  auto inbox = std::make_shared<testing::RecordingInbox>();
  f.sock->remote_actors.insert(peer, inbox);
  // 3000 bytes with a segment size of 1200 would be three datagrams on the wire, but the inbox
  // gets them as one message with the segment size beside it.
  ASSERT_TRUE(f.send(f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr(), 3000, std::nullopt, 1200));
  ASSERT_EQ(inbox->got.size(), 1u);
  auto& d = std::get<RemoteSendDatagram>(inbox->got[0]);
  EXPECT_EQ(d.transmit.contents->size(), 3000u);
  EXPECT_EQ(d.transmit.segment_size, 1200);
  // The actor sends on its chosen path with that sender; here a direct IPv4 path.
  auto r = d.sender->poll_send([] {}, NetworkPathIp{sa("192.0.2.9", 5), std::nullopt}, d.transmit.segment_size,
                               *d.transmit.contents, d.transmit.ecn);
  EXPECT_EQ(r.kind, SendResult::Kind::Ok);
  EXPECT_EQ(f.v4_any->sent().size(), 1u);
}

// The count is the length divided by the segment size, rounded up: 3000 / 1200 gives 3, and 2400 /
// 1200 gives exactly 2 with no empty datagram added. Without a segment size it is 1.
TEST(SendPath, LogsCountDatagramsOfSegmentedTransmits) {
  SocketFixture f;
  testing::LogCapture logs;
  ASSERT_TRUE(f.send(sa("192.0.2.1", 1), 3000, std::nullopt, 1200));
  ASSERT_TRUE(f.send(sa("192.0.2.1", 1), 3000));
  ASSERT_TRUE(f.send(sa("192.0.2.1", 1), 2400, std::nullopt, 1200));
  auto sent = logs.with("sent transmit");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].field("datagram_count"), "3");
  EXPECT_EQ(sent[0].field("len"), "3000");
  EXPECT_EQ(sent[1].field("datagram_count"), "1");
  EXPECT_EQ(sent[2].field("datagram_count"), "2");
  EXPECT_EQ(sent[0].target, "zevo::socket::transports");
}

// The IPv4 sockets are no substitute for the missing IPv6 one. The caller still gets success, so
// the log is the only trace of the loss.
TEST(SendPath, FamilyWithoutSocketOrDefaultIsSilentlyLost) {
  SocketFixture f(SocketFixture::Options{.v4 = true, .v6 = false, .relay = true});
  testing::LogCapture logs;
  ASSERT_TRUE(f.send(sa("2001:db8::1", 443)));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"no valid transport available", "sent transmit"}));
}

TEST(SendPath, DefaultSocketCarriesWhatNoNetworkHolds) {
  // Only a /24 socket and a /16 default: a destination outside both leaves by the default.
  boost::asio::io_context io;
  auto metrics = std::make_shared<SocketMetrics>();
  auto sock = std::make_shared<Socket>(test_id(1), io.get_executor(), metrics);
  // The test keeps its own pointers to both sockets, since the transports are moved away before
  // anything is sent.
  auto lan = std::make_shared<testing::FakeUdpSocket>(testing::ep("192.168.1.10", 1));
  auto other = std::make_shared<testing::FakeUdpSocket>(testing::ep("10.1.0.1", 2));
  Transports t;
  t.ip.v4.push_back({lan, testing::v4_config("192.168.1.10", 24), metrics, nullptr});
  t.ip.v4.push_back({other, testing::v4_config("10.1.0.1", 16, true), metrics, nullptr});
  // An index into the list filled just above, so it depends on the order of the two insertions: 1
  // is the /16 socket.
  t.ip.default_v4_index = 1;
  Transport transport(sock, std::move(t));
  std::vector<std::byte> payload(10);
  quorvel::quic::Transmit tr{testing::ep("198.51.100.1", 7), payload, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(transport.send(std::span(&tr, 1)));
  EXPECT_EQ(other->sent().size(), 1u);
  // A source of the other family never takes the IPv4 default.
  tr.source = boost::asio::ip::make_address("2001:db8::5");
  testing::LogCapture logs;
  ASSERT_TRUE(transport.send(std::span(&tr, 1)));
  // Still the one datagram of the first send.
  EXPECT_EQ(other->sent().size(), 1u);
  EXPECT_EQ(logs.messages().front(), "no valid transport available");
}

// With room for one datagram, a full channel drops the new one and keeps the old.
TEST(SendPath, FullRelayChannelDropsUntilASlotFrees) {
  SocketFixture f(SocketFixture::Options{.relay_capacity = 1});
  const auto dst = relay_mapped_addr_for(f.sock->mapped_addrs.relay_addrs, testing::relay_url("https://r.test./"), test_id(3))
                       .socket_addr();
  testing::LogCapture logs;
  ASSERT_TRUE(f.send(dst, 10));
  ASSERT_TRUE(f.send(dst, 11));  // channel full
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"sent transmit", "transport pending, dropped transmit"}));
  // Taking the datagram is also what frees the slot for the send further down.
  auto taken = f.relay->take_sent();
  ASSERT_EQ(taken.size(), 1u);
  // The length tells the two sends apart: 10 is the first, so the 11-byte one didn't replace it.
  EXPECT_EQ(taken[0].datagrams.contents.size(), 10u);
  EXPECT_EQ(taken[0].endpoint_id, test_id(3));
  EXPECT_EQ(taken[0].url.to_string(), "https://r.test./");
  logs.clear();
  ASSERT_TRUE(f.send(dst, 12));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"sent transmit"}));

  f.relay->close();  // the relay actor ended
  logs.clear();
  // The 12-byte datagram was never taken, yet the message speaks of the closed channel and not of
  // a pending transport.
  ASSERT_TRUE(f.send(dst, 13));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"dropped transmit: channel to actor is closed"}));
}

TEST(SendPath, ClosedSocketFailsEveryTransmit) {
  SocketFixture f;
  const auto peer = test_id(7);
  f.sock->remote_actors.insert(peer, std::make_shared<testing::RecordingInbox>());
  const SocketAddr mapped = f.sock->mapped_addrs.endpoint_addrs.get_or_insert(peer).socket_addr();
  // Set after the mapped address was made, so that this destination would be deliverable if the
  // socket were open.
  f.sock->shutdown.closed = true;
  testing::LogCapture logs;
  for (const auto& dst : {sa("192.0.2.1", 1), sa("2001:db8::1", 1), mapped}) {
    auto r = f.send(dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connection closed");
    EXPECT_EQ(r.error().kind, quorvel::quic::SocketError::Kind::Closed);
  }
  // The refusal comes before any routing: not even a drop is logged.
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_TRUE(f.v4_any->sent().empty());
}

// A segmented transmit may land on any of the IP sockets, so the limit has to suit the weakest of
// them. With a relay alone it is 1, meaning no segmentation.
TEST(SendPath, SegmentLimitIsTheSmallestOverIpSocketsAndOneWithoutAny) {
  SocketFixture f;
  EXPECT_EQ(f.transport->max_transmit_segments(), 4u);  // 8, 16 and 4
  SocketFixture relay_only(SocketFixture::Options{.v4 = false, .v6 = false, .relay = true});
  EXPECT_EQ(relay_only.transport->max_transmit_segments(), 1u);
}

}  // namespace
}  // namespace zevo
