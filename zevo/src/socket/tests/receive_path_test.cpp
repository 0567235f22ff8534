/*
 * Checks how Transport receives and which local address it reports, with a fake UDP socket and a
 * queued relay in place of the network. The fixture offers one buffer per call, so each call hands
 * over at most one result and the order of sources is visible. Which source is asked first depends
 * on how many calls came before on the same Transport, so some tests make an empty call to set the
 * turn. Metrics are shared with the fixture and read directly.
 */
#include <gtest/gtest.h>

#include <array>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/tests/socket_fixture.hpp"

namespace zevo {
namespace {

using testing::ep;
using testing::sa;
using testing::test_id;
namespace quic = quorvel::quic;

std::vector<std::byte> bytes(std::size_t n, std::uint8_t v = 1) { return std::vector<std::byte>(n, std::byte{v}); }

// One IPv4 socket and one relay, as the alternation rule is stated.
struct RecvFixture {
  // Members are initialised in declaration order and sock needs io and metrics, so both must stay
  // above it. Destruction runs in reverse, so io outlives the socket that holds its executor.
  boost::asio::io_context io;
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<Socket> sock = std::make_shared<Socket>(test_id(100), io.get_executor(), metrics);
  std::shared_ptr<testing::FakeUdpSocket> v4 = std::make_shared<testing::FakeUdpSocket>(ep("0.0.0.0", 40000));
  std::shared_ptr<QueuedRelayTransport> relay = std::make_shared<QueuedRelayTransport>();
  std::unique_ptr<Transport> transport;
  std::array<std::byte, 4096> storage{};
  // A view into storage, not a copy. Its 4096 bytes leave room for the largest buffer used here,
  // 3000 bytes.
  quic::RecvBuffer buf{std::span<std::byte>(storage), {}};
  int wakes = 0;

  RecvFixture() {
    Transports t;
    t.ip.v4.push_back({v4, testing::v4_config("0.0.0.0", 0), metrics, nullptr});
    t.relay.push_back(relay);
    // The fixture keeps its own shared pointers to v4 and relay, so tests can still feed them
    // after the set has moved into the Transport.
    transport = std::make_unique<Transport>(sock, std::move(t));
  }
  // A value of 0 covers an empty round, a closed socket and a total failure still within the
  // limit. An error means that the limit has been reached.
  std::expected<std::size_t, quic::SocketError> recv() {
    return transport->try_recv(std::span<quic::RecvBuffer>(&buf, 1), [this] { ++wakes; });
  }
  void relay_datagram(std::uint8_t from, std::size_t len, std::uint16_t segment = 0) {
    relay->push_received(RelayRecvItem{testing::relay_url("https://r.test./"), test_id(from), RelayDatagrams{0, segment, bytes(len)}});
  }
};

TEST(ReceivePath, CallsAlternateWhichSourceIsAskedFirst) {
  RecvFixture f;
  // Queues three datagrams per source before any call. The length tells them apart later: 10 from
  // the IPv4 socket, 20 from the relay.
  for (int i = 0; i < 3; ++i) {
    f.v4->push({ep("192.0.2.9", 5000), bytes(10), std::nullopt});
    f.relay_datagram(1, 20);
  }
  // Even calls (the first included) ask the relay first, odd calls the IPv4 socket.
  std::vector<std::size_t> lens;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(f.recv().value(), 1u);
    lens.push_back(f.buf.meta.len);
  }
  EXPECT_EQ(lens, (std::vector<std::size_t>{20, 10, 20, 10, 20, 10}));
  // A relay answer ends the call before the IPv4 socket is asked.
  EXPECT_EQ(f.v4->polls(), 3);
  // Nothing left: every source is asked and leaves a waker; the call gives 0.
  EXPECT_EQ(f.recv().value(), 0u);
  // Three polls came from the odd calls. This seventh call is an even one again: it finds the
  // relay empty and falls through to the IPv4 socket.
  EXPECT_EQ(f.v4->polls(), 4);
}

TEST(ReceivePath, Ipv4SourceReachesQuicAsV4MappedAndCountsAsIpv4) {
  RecvFixture f;
  f.recv();  // move to an odd call so the socket is asked first; nothing queued
  f.v4->push({ep("192.0.2.9", 5000), bytes(100), std::nullopt});
  ASSERT_EQ(f.recv().value(), 1u);
  EXPECT_EQ(SocketAddr::from_endpoint(f.buf.meta.source).to_string(), "[::ffff:192.0.2.9]:5000");
  EXPECT_EQ(f.metrics->recv_data_ipv4.get(), 100u);
  // Judged by its rewritten form the source would count as IPv6, so this makes sure the counter
  // goes by the real family.
  EXPECT_EQ(f.metrics->recv_data_ipv6.get(), 0u);
  EXPECT_EQ(f.metrics->recv_datagrams.get(), 1u);
}

TEST(ReceivePath, RelayDatagramsComeFromOneStableMappedAddressPerRemote) {
  RecvFixture f;
  f.relay_datagram(1, 50);
  f.relay_datagram(1, 60);
  f.relay_datagram(2, 70);
  std::vector<SocketAddr> sources;
  for (int i = 0; i < 3; ++i) {
    // The odd calls ask the empty IPv4 socket first and then the relay; at most two calls per datagram.
    std::size_t got = 0;
    for (int tries = 0; tries < 2 && got == 0; ++tries) got = f.recv().value();
    ASSERT_EQ(got, 1u);
    sources.push_back(SocketAddr::from_endpoint(f.buf.meta.source));
  }
  EXPECT_EQ(sources[0], sources[1]);
  EXPECT_NE(sources[0], sources[2]);
  for (const auto& s : sources) {
    EXPECT_EQ(s.port, MAPPED_ADDR_PORT);
    EXPECT_TRUE(std::holds_alternative<MappedRelay>(classify_mapped_addr(s)));
  }
  // sources[2] belongs to the datagram from id 2, so the reverse lookup must give that id and not
  // the sender of the first two.
  auto back = lookup_relay_mapped_addr(f.sock->mapped_addrs.relay_addrs,
                                       std::get<MappedRelay>(classify_mapped_addr(sources[2])).addr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint_id, test_id(2));
  // The sum of 50, 60 and 70 bytes.
  EXPECT_EQ(f.metrics->recv_data_relay.get(), 180u);
}

// The datagram count is the length divided by the stride, rounded up: 3000 at 1200 gives 3, the
// last one 600 bytes long, and 2400 gives 2. Without a stride the buffer is one datagram and not
// GRO. A stride of 0 can't divide, so the buffer still counts as one received result, but its
// length is set to 0 and QUIC sees no data.
TEST(ReceivePath, DatagramCountsGroAndZeroStride) {
  struct Case {
    const char* name;
    std::size_t len;
    std::optional<std::size_t> stride;
    std::uint64_t datagrams, gro;
    std::size_t len_seen;
    const char* log;
  } cases[] = {
      {"one datagram", 1200, std::nullopt, 1, 0, 1200, "datagram received"},
      {"gro buffer", 3000, 1200, 3, 1, 3000, "GRO datagram received"},
      {"exact multiple", 2400, 1200, 2, 1, 2400, "GRO datagram received"},
      {"stride 0 with data is discarded", 500, 0, 1, 0, 0, "received datagram with stride=0 but len>0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvFixture f;
    f.recv();
    f.v4->push({ep("192.0.2.9", 5000), bytes(c.len), c.stride});
    testing::LogCapture logs;
    ASSERT_EQ(f.recv().value(), 1u);
    EXPECT_EQ(f.metrics->recv_datagrams.get(), c.datagrams);
    EXPECT_EQ(f.metrics->recv_gro_datagrams.get(), c.gro);
    EXPECT_EQ(f.buf.meta.len, c.len_seen);
    ASSERT_FALSE(logs.with(c.log).empty());
    // The log names the source as the UDP socket gave it, not in the ::ffff: form that QUIC gets.
    EXPECT_EQ(logs.with(c.log)[0].field("src"), "Ip(192.0.2.9:5000)");
  }
}

// A call is a total failure when every transport asked in it fails. The first seven in a row still
// return 0, so QUIC carries on, and the eighth returns the error.
TEST(ReceivePath, EightTotalFailuresInARowEndReceiving) {
  RecvFixture f;
  f.v4->set_failing(true);
  // Closing makes the relay fail instead of looking empty. An empty relay would count as working,
  // and the failures would never add up.
  f.relay->close();
  testing::LogCapture logs;
  for (int i = 1; i <= 7; ++i) {
    SCOPED_TRACE(i);
    auto r = f.recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
  }
  auto r = f.recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "All transports failed to receive");
  std::vector<std::string> counts;
  for (const auto& m : logs.messages())
    if (m.starts_with("All transports failed to receive")) counts.push_back(m);
  // The number logged already includes the current failure, so the first call shows 7. The eighth
  // shows 0 and adds the shutdown message, giving nine entries from eight calls.
  EXPECT_EQ(counts, (std::vector<std::string>{
                        "All transports failed to receive (7 remaining)", "All transports failed to receive (6 remaining)",
                        "All transports failed to receive (5 remaining)", "All transports failed to receive (4 remaining)",
                        "All transports failed to receive (3 remaining)", "All transports failed to receive (2 remaining)",
                        "All transports failed to receive (1 remaining)", "All transports failed to receive (0 remaining)",
                        "All transports failed to receive. QUIC endpoint will be shutdown."}));
  // One per call: a failing relay doesn't end the round, so the IPv4 socket is asked on even calls
  // too.
  EXPECT_EQ(logs.with("recv error: boom").size(), 8u);
  EXPECT_EQ(logs.with("recv error: boom")[0].field("transport"), "IpTransport(v4)");
  // Still failing: the error again.
  EXPECT_FALSE(f.recv());
  // One call in which a transport does not fail resets the count.
  f.v4->set_failing(false);
  // The relay is still closed here, so a single working transport is enough to reset the count.
  // The next failure then starts again at 7 remaining.
  EXPECT_EQ(f.recv().value(), 0u);
  f.v4->set_failing(true);
  logs.clear();
  EXPECT_TRUE(f.recv());
  EXPECT_EQ(logs.with("All transports failed to receive (7 remaining)").size(), 1u);
}

TEST(ReceivePath, ClosedSocketStaysPendingWithoutPolling) {
  RecvFixture f;
  f.v4->push({ep("192.0.2.9", 5000), bytes(10), std::nullopt});
  // Set with a datagram already queued, so the 0 below comes from the closed check and not from an
  // empty socket. It is a pending result, not an error that would end the endpoint.
  f.sock->shutdown.closed = true;
  EXPECT_EQ(f.recv().value(), 0u);
  EXPECT_EQ(f.v4->polls(), 0);
}

// A relay with a home gives a fixed placeholder that goes ahead of IPv4. A relay without one
// yields to IPv4 and supplies the placeholder only when there is no IP socket. IPv4 is reported in
// its ::ffff: form, matching the form QUIC sees for sources.
TEST(ReceivePath, LocalAddressPrefersIpv6ThenRelayPlaceholderThenMappedIpv4) {
  boost::asio::io_context io;
  auto metrics = std::make_shared<SocketMetrics>();
  auto make = [&](bool v4, bool v6, int relay /*0 none, 1 without home, 2 with home*/) {
    auto sock = std::make_shared<Socket>(test_id(1), io.get_executor(), metrics);
    Transports t;
    if (v4) t.ip.v4.push_back({std::make_shared<testing::FakeUdpSocket>(ep("0.0.0.0", 40000)), testing::v4_config("0.0.0.0", 0), metrics, nullptr});
    if (v6) t.ip.v6.push_back({std::make_shared<testing::FakeUdpSocket>(ep("::", 40001)), testing::v6_config("::", 0), metrics, nullptr});
    if (relay) {
      auto r = std::make_shared<QueuedRelayTransport>();
      if (relay == 2) r->set_home_relay(testing::relay_url("https://r.test./"));
      t.relay.push_back(r);
    }
    return std::make_unique<Transport>(sock, std::move(t));
  };
  struct Case {
    const char* name;
    bool v4, v6;
    int relay;
    const char* expected;  // nullptr: the error
  } cases[] = {
      {"ipv4 and ipv6", true, true, 0, "[::]:40001"},
      {"ipv4 only", true, false, 0, "[::ffff:0.0.0.0]:40000"},
      {"ipv4 and a home relay", true, false, 2, "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345"},
      {"ipv4 and a relay without home", true, false, 1, "[::ffff:0.0.0.0]:40000"},
      {"relay without home only", false, false, 1, "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345"},
      {"nothing", false, false, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = make(c.v4, c.v6, c.relay);
    auto a = t->local_addr();
    if (!c.expected) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message, "no valid address available");
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(SocketAddr::from_endpoint(*a).to_string(), c.expected);
    }
  }
}

}  // namespace
}  // namespace zevo
