// The simulated network itself: link timing and drops, NAT mapping and filtering, the relay, the socket seam and
// the check for left-over work.
#include <gtest/gtest.h>

#include <array>

#include "testing/simlink/network.hpp"

namespace quorvel::simlink {
namespace {

using namespace std::chrono_literals;

// Drives the simulated network in virtual time and checks exact arrival times, drop counters and
// left-over reports. Two fixtures build the topologies: one joins two hosts on a single realm, the
// other puts a host behind a NAT facing two servers. A test sends through the shared helper, which
// only queues work. The clock must then be run before a sink, filled by the receiving socket's
// handler, can be inspected. Arrival times are measured from the start of virtual time, so results
// don't depend on how fast the machine is.
SocketAddr sa(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

std::vector<std::byte> bytes(std::size_t n, std::uint8_t fill = 0) { return std::vector<std::byte>(n, std::byte{fill}); }

struct Received {
  Instant at;
  SocketAddr source;
  std::vector<std::byte> data;
};

// Records what a socket receives.
struct Sink {
  std::vector<Received> got;
  // The handler keeps the address of this Sink and of the network, so neither may move or go away
  // while datagrams can still arrive.
  void attach(SimSocket& s, Network& net) {
    s.set_handler([this, &net](const quic::RecvMeta& m, std::span<const std::byte> d) {
      got.push_back({net.now(), m.source, {d.begin(), d.end()}});
    });
  }
};

// The transmit only views `data`, which lives until this helper returns. A failed ASSERT ends the
// helper, not the test that called it.
void send(SimSocket& s, const SocketAddr& to, std::vector<std::byte> data) {
  quic::Transmit t{to, data, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(s.send(std::span(&t, 1)).has_value());
}

// Two hosts on one realm; the sender's link is the one under test.
struct Pair {
  // Declared first because the references below are initialised from it, and so that it is
  // destroyed last.
  Network net;
  Realm& wan;
  Host& a;
  Host& b;
  std::shared_ptr<SimSocket> sa_, sb_;
  Sink sink;
  explicit Pair(std::uint64_t seed)
      : net(seed), wan(net.realm("wan")), a(net.host(wan, "192.0.2.1", "a")), b(net.host(wan, "192.0.2.2", "b")) {
    sa_ = a.bind(1000);
    sb_ = b.bind(2000);
    sink.attach(*sb_, net);
  }
  SocketAddr to_b() const { return sa("192.0.2.2", 2000); }
};

TEST(SimLink, DelayRateAndMtu) {
  struct Case {
    const char* name;
    LinkParams params;
    std::vector<std::size_t> sizes;  // sent at once, in order
    std::vector<Duration> arrivals;  // after the start; one per datagram that arrives
    // The MTU counts 28 header bytes: 1500 leaves 1472 for the payload, so 1473 is dropped, and
    // 1300 leaves 1272. A 2000-byte queue holds two 1000-byte datagrams, so the third of a burst
    // overflows it.
    std::uint64_t mtu_drops, queue_drops;
  };
  // 8 Mbit/s: a 972-byte payload (1000 bytes with headers) takes 1 ms on the wire.
  const std::array cases{
      Case{"delay only", {.delay = 20ms}, {100, 100}, {20ms, 20ms}, 0, 0},
      Case{"rate serialises", {.delay = 10ms, .rate_bps = 8'000'000}, {972, 972, 972}, {11ms, 12ms, 13ms}, 0, 0},
      Case{"queue limit drops the overflow",
           {.delay = 10ms, .rate_bps = 8'000'000, .queue_limit_bytes = 2000},
           {972, 972, 972},
           {11ms, 12ms},
           0,
           1},
      Case{"payload at the MTU passes, one byte more does not", {.mtu = 1500}, {1472, 1473}, {0ms}, 1, 0},
      Case{"MTU 1300 refuses a 1350-byte payload", {.mtu = 1300}, {1350, 1272}, {0ms}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new network for each case, so counters and clock start afresh.
    Pair p(1);
    p.a.link().up.params = c.params;
    // No virtual time passes between these sends, so the datagrams compete for the link: at 1 ms
    // each plus 10 ms delay they land at 11, 12 and 13 ms.
    for (auto n : c.sizes) send(*p.sa_, p.to_b(), bytes(n));
    ASSERT_TRUE(p.net.run_until_idle(kStart + 10s));
    ASSERT_EQ(p.sink.got.size(), c.arrivals.size());
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) EXPECT_EQ(p.sink.got[i].at - kStart, c.arrivals[i]) << i;
    EXPECT_EQ(p.a.link().up.counters().mtu_drops, c.mtu_drops);
    EXPECT_EQ(p.a.link().up.counters().queue_drops, c.queue_drops);
    EXPECT_TRUE(p.net.leftovers().empty());
  }
}

TEST(SimLink, LossAndJitterFollowTheSeed) {
  const auto seed = scenario_seed(7);
  // Each call builds its own network from the same seed, so two calls with equal parameters must
  // agree.
  auto run = [&](double loss, Duration jitter) {
    Pair p(seed);
    p.a.link().up.params = {.delay = 50ms, .jitter = jitter, .loss = loss};
    for (std::uint32_t i = 0; i < 2000; ++i) {
      auto d = bytes(4);
      // The index is written high byte first so that comparing payloads byte by byte gives the
      // sending order: 255 (00 00 00 ff) sorts before 256 (00 00 01 00).
      d[0] = std::byte(i >> 24), d[1] = std::byte(i >> 16), d[2] = std::byte(i >> 8), d[3] = std::byte(i);
      // `d` is captured by copy because the event runs after this loop pass has ended. The 2000
      // sends are spread over 200 ms.
      p.net.at(kStart + std::chrono::microseconds(100) * i, [&, d] { send(*p.sa_, p.to_b(), d); }, "test send");
    }
    EXPECT_TRUE(p.net.run_until_idle(kStart + 60s));
    return p.sink.got;
  };
  EXPECT_EQ(run(0.0, 0ms).size(), 2000u);
  EXPECT_TRUE(run(1.0, 0ms).empty());
  const auto lossy = run(0.25, 0ms);
  // At 25% loss about 1500 of 2000 arrive, with a standard deviation near 19, so the bounds lie
  // some five deviations away on either side.
  EXPECT_GT(lossy.size(), 1400u);
  EXPECT_LT(lossy.size(), 1600u);
  EXPECT_EQ(lossy.size(), run(0.25, 0ms).size()) << "same seed, same losses";

  const auto jittered = run(0.0, 10ms);
  ASSERT_EQ(jittered.size(), 2000u);
  bool reordered = false;
  // One datagram that sorts before its predecessor is enough. Sends are 0.1 ms apart, so 10 ms of
  // jitter can easily swap neighbours.
  for (std::size_t i = 1; i < jittered.size(); ++i) reordered = reordered || jittered[i].data < jittered[i - 1].data;
  EXPECT_TRUE(reordered);
}

// One inside host behind a NAT, two outside servers with two ports each.
struct NatBed {
  Network net;
  Realm& wan;
  Realm& lan;
  Nat& nat;
  Host& inside;
  Host& s1;
  Host& s2;
  // The three server sockets cover the filtering cases: s1a is the one contacted first, s1b shares
  // its address but not its port, and s2a shares its port but not its address.
  std::shared_ptr<SimSocket> in, s1a, s1b, s2a;
  Sink at_inside, at_s1a, at_s1b, at_s2a;
  NatBed(NatConfig cfg, std::uint64_t seed = 3)
      : net(seed),
        wan(net.realm("wan")),
        lan(net.realm("lan")),
        nat(net.nat(lan, wan, "198.51.100.1", cfg, "nat")),
        inside(net.host(lan, "10.0.0.2", "inside")),
        s1(net.host(wan, "192.0.2.10", "s1")),
        s2(net.host(wan, "192.0.2.20", "s2")) {
    in = inside.bind(5000);
    s1a = s1.bind(3478);
    s1b = s1.bind(3479);
    s2a = s2.bind(3478);
    at_inside.attach(*in, net);
    at_s1a.attach(*s1a, net);
    at_s1b.attach(*s1b, net);
    at_s2a.attach(*s2a, net);
  }
  // The deadline is relative to the current virtual time, so this can be called repeatedly within
  // a test.
  void settle() { ASSERT_TRUE(net.run_until_idle(net.now() + 10s)); }
};

TEST(SimLink, NatMappingAndFilteringTable) {
  struct Case {
    const char* name;
    Mapping mapping;
    Filtering filtering;
    bool same_port_other_port, same_port_other_host;  // the public port seen by s1:3479 and s2 equals s1:3478's
    bool from_other_port, from_other_host;            // unsolicited replies to the first mapping get in
  };
  using M = Mapping;
  using F = Filtering;
  const std::array cases{
      Case{"EIM + EIF", M::EndpointIndependent, F::EndpointIndependent, true, true, true, true},
      Case{"EIM + ADF", M::EndpointIndependent, F::AddressDependent, true, true, true, false},
      Case{"EIM + APDF", M::EndpointIndependent, F::AddressAndPortDependent, true, true, false, false},
      Case{"ADM + ADF", M::AddressDependent, F::AddressDependent, true, false, true, false},
      Case{"APDM + APDF (symmetric)", M::AddressAndPortDependent, F::AddressAndPortDependent, false, false, false,
           false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NatBed t({.mapping = c.mapping, .filtering = c.filtering});
    send(*t.in, sa("192.0.2.10", 3478), bytes(10));
    t.settle();
    ASSERT_EQ(t.at_s1a.got.size(), 1u);
    // Received sources are in the transport's address form and must be converted before they can
    // be compared with a plain IPv4 address.
    const SocketAddr first = network_form(t.at_s1a.got[0].source);
    EXPECT_EQ(first, sa("198.51.100.1", 5000)) << "port preserved";

    // Replies to the mapping from the contacted server and from others (before the inside sent to them).
    send(*t.s1a, first, bytes(1));
    // Payload sizes 1, 2 and 3 identify the senders, as the inside host's record is reduced to
    // sizes below.
    send(*t.s1b, first, bytes(2));
    send(*t.s2a, first, bytes(3));
    t.settle();
    std::vector<std::size_t> sizes;
    for (const auto& r : t.at_inside.got) sizes.push_back(r.data.size());
    // The contacted server's reply gets in under every filter. With EIM + ADF the other port
    // passes too and the other host doesn't, giving {1, 2}.
    std::vector<std::size_t> want{1};
    if (c.from_other_port) want.push_back(2);
    if (c.from_other_host) want.push_back(3);
    EXPECT_EQ(sizes, want);

    // These sends must follow the unsolicited replies, since sending to s1b and s2a first would
    // open the filter for them.
    send(*t.in, sa("192.0.2.10", 3479), bytes(10));
    send(*t.in, sa("192.0.2.20", 3478), bytes(10));
    t.settle();
    ASSERT_EQ(t.at_s1b.got.size(), 1u);
    ASSERT_EQ(t.at_s2a.got.size(), 1u);
    EXPECT_EQ(network_form(t.at_s1b.got[0].source) == first, c.same_port_other_port);
    EXPECT_EQ(network_form(t.at_s2a.got[0].source) == first, c.same_port_other_host);
    EXPECT_TRUE(t.net.leftovers().empty());
  }
}

TEST(SimLink, NatPortsTimeoutAndPortChange) {
  {
    SCOPED_TRACE("random ports");
    NatBed t({.ports = PortAssignment::Random});
    send(*t.in, sa("192.0.2.10", 3478), bytes(1));
    t.settle();
    ASSERT_EQ(t.at_s1a.got.size(), 1u);
    // The bed's fixed default seed makes the random draw repeatable.
    EXPECT_NE(t.at_s1a.got[0].source.port(), 5000);
  }
  {
    SCOPED_TRACE("mapping timeout: outbound refreshes, inbound does not");
    NatBed t({.mapping_timeout = 10s});
    const auto pub = sa("198.51.100.1", 5000);
    send(*t.in, sa("192.0.2.10", 3478), bytes(1));
    t.net.run_for(9s);
    send(*t.s1a, pub, bytes(1));  // inbound at 9 s: delivered, no refresh
    // Had the inbound datagram at 9 s refreshed the mapping, it would still be alive now and the
    // next send would get in.
    t.net.run_for(1500ms);        // 10.5 s after the last outbound
    send(*t.s1a, pub, bytes(2));
    t.settle();
    ASSERT_EQ(t.at_inside.got.size(), 1u);
    EXPECT_EQ(t.nat.counters().no_mapping, 1u);

    send(*t.in, sa("192.0.2.10", 3478), bytes(1));  // a new mapping, port preserved again
    t.net.run_for(9s);
    send(*t.in, sa("192.0.2.10", 3478), bytes(1));  // refresh
    // Now 18 s after the mapping was made but 9 s after its refresh, so it lives only because of
    // the second outbound datagram.
    t.net.run_for(9s);
    send(*t.s1a, pub, bytes(3));
    t.settle();
    ASSERT_EQ(t.at_inside.got.size(), 2u);
    EXPECT_EQ(t.at_inside.got[1].data.size(), 3u);
    // One before the timeout and one after it; the refresh created none.
    EXPECT_EQ(t.nat.counters().mappings_created, 2u);
  }
  {
    SCOPED_TRACE("port change on command");
    NatBed t({});
    send(*t.in, sa("192.0.2.10", 3478), bytes(1));
    t.settle();
    t.nat.change_ports();
    send(*t.s1a, sa("198.51.100.1", 5000), bytes(1));  // the old mapping is gone
    send(*t.in, sa("192.0.2.10", 3478), bytes(1));
    t.settle();
    EXPECT_TRUE(t.at_inside.got.empty());
    ASSERT_EQ(t.at_s1a.got.size(), 2u);
    EXPECT_NE(t.at_s1a.got[1].source.port(), t.at_s1a.got[0].source.port());
    // The counter shows that the datagram to the old port was dropped for want of a mapping, not
    // by the filter.
    EXPECT_EQ(t.nat.counters().no_mapping, 1u);
  }
}

TEST(SimLink, RelayForwardsByEndpointId) {
  Network net(5);
  Realm& wan = net.realm("wan");
  auto a = net.host(wan, "192.0.2.1", "a").bind(0);
  auto b = net.host(wan, "192.0.2.2", "b").bind(0);
  Sink sink;
  sink.attach(*b, net);
  net.relay().attach(1, a, {.delay = 15ms});
  net.relay().attach(2, b, {.delay = 25ms, .mtu = 1280});
  send(*a, relay_mapped_addr(2), bytes(1400));  // larger than the relay link's MTU: relay frames are streams
  send(*a, relay_mapped_addr(9), bytes(10));    // nobody registered as 9
  ASSERT_TRUE(net.run_until_idle(kStart + 5s));
  ASSERT_EQ(sink.got.size(), 1u);
  // The sender's 15 ms relay link plus the receiver's 25 ms.
  EXPECT_EQ(sink.got[0].at - kStart, 40ms);
  // The receiver sees the sender's relay-mapped address, not its IP address, and can turn it back
  // into the endpoint id.
  EXPECT_EQ(sink.got[0].source, relay_mapped_addr(1));
  EXPECT_EQ(b->relay_source(sink.got[0].source), EndpointId{1});
  EXPECT_EQ(net.relay().unknown_destination(), 1u);
}

TEST(SimLink, SocketSeamWakesTheReceiverAndLeftoversAreReported) {
  Pair p(9);
  auto c = p.b.bind(2001);
  int wakes = 0;
  std::array<std::byte, 64> buf{};
  // Both entries share one storage block, which works because the first call finds nothing to read
  // and the later one passes a single entry.
  std::array<quic::RecvBuffer, 2> bufs{quic::RecvBuffer{buf, {}}, quic::RecvBuffer{buf, {}}};
  // No handler is set on this socket, so datagrams wait to be read. An empty queue gives 0 rather
  // than an error and leaves the waker registered.
  auto r = c->try_recv(bufs, [&] { ++wakes; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);

  send(*p.sa_, sa("192.0.2.2", 2001), bytes(5, 7));
  ASSERT_TRUE(p.net.run_until_idle(kStart + 1s));
  EXPECT_EQ(wakes, 1);
  auto left = p.net.leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find("unread"), std::string::npos) << left[0];

  // Reading the datagram also clears the unread entry, so the second leftovers check finds only
  // the timer.
  r = c->try_recv(std::span(bufs).first(1), [&] { ++wakes; });
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(bufs[0].meta.len, 5u);
  EXPECT_EQ(bufs[0].meta.source, transport_form(sa("192.0.2.1", 1000)));

  // A datagram to a port with no socket is dropped at the host; a pending event is named in the leftovers.
  send(*p.sa_, sa("192.0.2.2", 2999), bytes(1));
  p.net.at(kStart + 1h, [] {}, "forgotten timer");
  // Runs for a fixed time because the event an hour ahead has to be still pending when the
  // leftovers are read.
  p.net.run_for(1s);
  EXPECT_EQ(p.b.unreachable_port_drops(), 1u);
  left = p.net.leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], "event: forgotten timer");

  c->close();
  quic::Transmit t{sa("192.0.2.1", 1000), {}, std::nullopt, std::nullopt, 0};
  // Sending on a closed socket returns an error instead of silently losing the datagram.
  EXPECT_FALSE(c->send(std::span(&t, 1)).has_value());
}

}  // namespace
}  // namespace quorvel::simlink
