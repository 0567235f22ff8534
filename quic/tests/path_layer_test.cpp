// The path layer of one connection as its driver sees it: what it drops and why, what each mode accepts, and the
// observed-address client and responder.
#include "quic/path/path_layer.hpp"

#include <gtest/gtest.h>

#include "path_test_support.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {
namespace {

using namespace testing;

// Runs a single PathLayer per scenario, with the test playing both the peer and the driver.
// Packets are sealed with the peer's direction key and given to handle_packet, which either
// returns a Drop reason or appends actions to a list. Timers advance only through on_timeout or
// the run_until helper, so send times are exact. A layer has to be activated with keys before it
// accepts packets, and sequence numbers start at 1 because 0 is refused as a replay.
const SocketAddr kMixed = addr("fd15:70a:510b:0:1:2:3:4", 12345);
const SocketAddr kRelayPeer = addr("fd15:70a:510b:1:1:1:1:1", 12345);
const SocketAddr kRelayStranger = addr("fd15:70a:510b:1:2:2:2:2", 12345);
const SocketAddr kPeerAddr = addr("::ffff:203.0.113.1", 6000);

// Fills the whole secret with one byte, so equal arguments give both ends the same keys, while a
// different byte stands for another connection.
PathKeys test_keys(std::uint8_t b = 1) {
  PathSecret s{};
  s.fill(b);
  return derive_path_keys(s);
}

PathLayerConfig config(LayerMode mode, Side side) {
  PathLayerConfig c;
  c.mode = mode;
  c.side = side;
  // Only kRelayPeer passes as the peer behind a relay address; kRelayStranger exists to fail this
  // check.
  c.relay_source_is_peer = [](const SocketAddr& a) { return a == kRelayPeer; };
  return c;
}

// A packet as the other side of the connection would seal it.
std::vector<std::uint8_t> from_peer(Side receiver, const Message& m, std::uint64_t seq, std::size_t pad_to = 0,
                                    std::uint8_t key = 1) {
  const PathKeys k = test_keys(key);
  // The key follows the receiver: a client opens packets with the server-to-client key. Naming the
  // wrong receiver therefore yields a packet in the layer's own sending direction, which is how
  // the reflected case is built.
  return seal_packet(receiver == Side::Client ? k.server_to_client : k.client_to_server, k.key_id, seq, m, pad_to);
}

TEST(PathLayer, DropsAndModes) {
  struct Case {
    const char* name;
    LayerMode mode;
    Side side;
    bool activate;
    std::vector<std::uint8_t> packet;
    SocketAddr source;
    // Empty means the packet must be accepted.
    std::optional<Drop> drop;
  };
  auto many = [](std::size_t n) {
    std::vector<SocketAddr> v;
    // Addresses are distinct and ascending, because the reader refuses a set with duplicates.
    for (std::size_t i = 0; i < n; ++i) v.push_back(addr(("10.1.0." + std::to_string(i + 1)).c_str(), 1));
    return v;
  };
  const auto probe = Probe{1, 2, 0};
  const std::vector<Case> cases{
      {"before activation", LayerMode::Peer, Side::Client, false, from_peer(Side::Client, probe, 1), kPeerAddr,
       Drop::Inactive},
      {"plain connection", LayerMode::None, Side::Client, true, from_peer(Side::Client, probe, 1), kPeerAddr,
       Drop::Inactive},
      {"another connection's key", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, probe, 1, 0, 2),
       kPeerAddr, Drop::Authentication},
      {"reflected (our own direction)", LayerMode::Peer, Side::Client, true, from_peer(Side::Server, probe, 1),
       kPeerAddr, Drop::Authentication},
      {"sequence 0", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, probe, 0), kPeerAddr, Drop::Replay},
      {"relay sender is not the peer", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, probe, 1),
       kRelayStranger, Drop::RelaySourceMismatch},
      {"relay sender is the peer", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, probe, 1), kRelayPeer,
       std::nullopt},
      {"PUNCH to a client", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, PunchMsg{1, {}}, 1), kPeerAddr,
       Drop::NotAllowed},
      {"PUNCH_ACK to a server", LayerMode::Peer, Side::Server, true, from_peer(Side::Server, PunchAck{1}, 1), kPeerAddr,
       Drop::NotAllowed},
      {"OBSERVED to a peer", LayerMode::Peer, Side::Client, true, from_peer(Side::Client, ObservedMsg{kPeerAddr}, 1),
       kPeerAddr, Drop::NotAllowed},
      {"PROBE to the observed-address client", LayerMode::ObservedAddressClient, Side::Client, true,
       from_peer(Side::Client, probe, 1), kPeerAddr, Drop::NotAllowed},
      {"STATUS to the responder", LayerMode::ObservedAddressResponder, Side::Server, true,
       from_peer(Side::Server, StatusMsg{1, 1}, 1), kPeerAddr, Drop::NotAllowed},
      {"CANDIDATES with 32 addresses", LayerMode::Peer, Side::Client, true,
       from_peer(Side::Client, CandidatesMsg{1, many(32)}, 1), kPeerAddr, std::nullopt},
      {"not ours", LayerMode::Peer, Side::Client, true, std::vector<std::uint8_t>(60, 0x41), kPeerAddr,
       Drop::Unrecognised},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new layer for each case keeps activation and seen sequence numbers from carrying over;
    // nearly every packet here uses sequence 1.
    rt::SeededRandom random{1};
    PathLayer layer(config(c.mode, c.side), random, kT0);
    Actions out;
    // The plain connection is activated as well, so its Inactive result comes from the mode and
    // not from missing keys.
    if (c.activate) {
      if (c.side == Side::Client) layer.activate_client(kT0, test_keys(), kMixed, out);
      else layer.activate_server(kT0, test_keys(), std::nullopt, 10ms, out);
    }
    auto r = layer.handle_packet(kT0, c.packet, c.source, std::nullopt, out);
    if (c.drop) {
      // Stops here on an unexpected success, since error() may only be read from a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.drop) << drop_name(r.error());
    } else {
      // The streamed text is evaluated only if the expectation fails, so error() is not touched on
      // success.
      EXPECT_TRUE(r) << drop_name(r.error());
    }
  }
}

// A sender that writes 33 addresses or a duplicate is broken: it gets no ACK, and nothing is applied.
TEST(PathLayer, CandidatesThatDoNotReadStrictlyGetNoAck) {
  std::vector<SocketAddr> dup{addr("10.0.0.1", 1), addr("10.0.0.1", 1)};
  std::vector<SocketAddr> too_many;
  for (int i = 0; i < 33; ++i) too_many.push_back(addr(("10.0.1." + std::to_string(i + 1)).c_str(), 1));
  // The first set breaks the rule on duplicates with just 2 entries, the second only the limit of
  // 32.
  for (const auto& set : {dup, too_many}) {
    SCOPED_TRACE(set.size());
    rt::SeededRandom random{1};
    PathLayer layer(config(LayerMode::Peer, Side::Client), random, kT0);
    Actions out;
    layer.activate_client(kT0, test_keys(), kMixed, out);
    // Our writer puts down whatever it is given; the reader is what refuses.
    auto r = layer.handle_packet(kT0, from_peer(Side::Client, CandidatesMsg{1, set}, 1), kPeerAddr, std::nullopt, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Drop::Malformed);
    // The same list was passed to activate_client, so this also requires that activation emitted
    // nothing by itself.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(layer.remote_candidates()->empty());
  }
}

TEST(PathLayer, CandidateCallsBySide) {
  rt::SeededRandom random{1};
  PathLayer server(config(LayerMode::Peer, Side::Server), random, kT0);
  Actions out;
  // Before activation it is not known whether the peer supports the extension, so the call fails
  // instead of storing the address for later.
  EXPECT_EQ(server.add_local_candidate(kT0, kPeerAddr).error().kind, NatTraversalError::Kind::ExtensionNotNegotiated);
  server.activate_server(kT0, test_keys(), kPeerAddr, 10ms, out);
  EXPECT_TRUE(server.add_local_candidate(kT0, kPeerAddr));
  EXPECT_EQ(server.local_candidates(), (std::vector<SocketAddr>{addr("203.0.113.1", 6000)})) << "canonical form";
  // Only the client side learns remote candidates; a server advertises its own and gets an error
  // here, not an empty list.
  EXPECT_EQ(server.remote_candidates().error().kind, NatTraversalError::Kind::WrongConnectionSide);
  server.close();
  // Closing takes precedence: the same call succeeded a few lines earlier.
  EXPECT_EQ(server.local_candidates().error().kind, NatTraversalError::Kind::Closed);
}

TEST(PathLayer, ObservedAddressClient) {
  rt::SeededRandom random{1};
  const SocketAddr relay = addr("::ffff:192.0.2.50", 7842);
  PathLayer layer(config(LayerMode::ObservedAddressClient, Side::Client), random, kT0);
  Actions out;
  layer.activate_client(kT0, test_keys(), relay, out);
  // Probes at 0, 250, 500, 1000, 2000 ms until the first reply.
  std::vector<Duration> times;
  std::vector<SendOnPath> probes;
  // Nothing answers during this run, so the schedule plays out in full. The probes are kept
  // because the replies below must quote their transaction ids.
  run_until(layer, kT0, kT0 + 2500ms, [&](Instant t, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a)) {
      times.push_back(t - kT0);
      probes.push_back(s);
      EXPECT_EQ(s.to, relay);
      EXPECT_EQ(s.pad_to, 72u);
    }
  });
  EXPECT_EQ(times, (std::vector<Duration>{0ms, 250ms, 500ms, 1000ms, 2000ms}));
  std::uint64_t seq = 0;
  auto reply = [&](Instant at, const SendOnPath& probe, std::optional<SocketAddr> observed) {
    Actions o;
    // Echoes the probe's txid under the next sequence number, so a reply is not dropped as a
    // replay. What comes back is just the SetObserved actions, empty when the known address did
    // not change.
    EXPECT_TRUE(layer.handle_packet(
        at, from_peer(Side::Client, ProbeReply{std::get<Probe>(probe.msg).txid, observed}, ++seq, 72), relay,
        std::nullopt, o));
    return only<SetObserved>(o);
  };
  auto push = [&](Instant at, SocketAddr observed, std::uint64_t s) {
    Actions o;
    // Takes the sequence number from the caller, so that a push can be delivered out of order.
    EXPECT_TRUE(layer.handle_packet(at, from_peer(Side::Client, ObservedMsg{observed}, s), relay, std::nullopt, o));
    return only<SetObserved>(o);
  };
  const SocketAddr mine = addr("198.51.100.4", 40000), moved = addr("198.51.100.4", 40001);
  EXPECT_TRUE(reply(kT0 + 2100ms, probes[4], std::nullopt).empty()) << "family 00 changes nothing";
  // An earlier probe's reply still counts after a later probe was answered; outstanding ids stay
  // valid.
  EXPECT_EQ(reply(kT0 + 2100ms, probes[3], mine), (std::vector<SetObserved>{{mine}}));
  EXPECT_TRUE(reply(kT0 + 2100ms, probes[2], mine).empty()) << "the same address: no new version";
  EXPECT_EQ(layer.observed_address(), mine);
  seq = 10;
  EXPECT_EQ(push(kT0 + 3s, moved, 10), (std::vector<SetObserved>{{moved}}));
  // Sequence 9 has not been seen before, so the packet itself is accepted. Its content is ignored
  // because sequence 10 already set the address.
  EXPECT_TRUE(push(kT0 + 3s, mine, 9).empty()) << "an older push does not take back a newer one";
  // Then one probe every 25 s, and one at once after a network change.
  times.clear();
  run_until(layer, kT0 + 3s, kT0 + 60s, [&](Instant t, const Actions& a) {
    if (!sends_of<Probe>(a).empty()) times.push_back(t - kT0);
  });
  // The last probe left at 2 s, so the next ones come at 27 s and 52 s; the one after, at 77 s, is
  // outside the run. Neither the replies nor the push moved this schedule.
  EXPECT_EQ(times, (std::vector<Duration>{27s, 52s}));
  struct KeepAll final : NetworkChangeHint {
    // Claims that every path survives the change. The observed address is probed again even so.
    bool keep_path_after_change(const SocketAddr&, std::optional<IpAddr>) const override { return true; }
    std::string debug_form() const override { return "KeepAll"; }
  } hint;
  layer.network_change(kT0 + 60s, hint, out);
  // The deadline is a moment already past, not the current time, so a driver must treat any
  // deadline at or before now as due.
  EXPECT_EQ(layer.next_deadline(), kT0);  // due at once
  Actions now_out;
  layer.on_timeout(kT0 + 60s, now_out);
  EXPECT_EQ(sends_of<Probe>(now_out).size(), 1u);
}

TEST(PathLayer, ObservedAddressResponder) {
  rt::SeededRandom random{1};
  PathLayer layer(config(LayerMode::ObservedAddressResponder, Side::Server), random, kT0);
  Actions out;
  layer.activate_server(kT0, test_keys(), std::nullopt, 10ms, out);
  const SocketAddr client = addr("::ffff:198.51.100.4", 40000);
  std::size_t replies = 0;
  for (int i = 0; i < 12; ++i) {
    Actions o;
    // Twelve probes arrive within 110 ms. Sequence numbers are i + 1 since 0 would be dropped,
    // while txid 0 is an ordinary value.
    ASSERT_TRUE(layer.handle_packet(kT0 + std::chrono::milliseconds(i * 10),
                                    from_peer(Side::Server, Probe{static_cast<std::uint64_t>(i), 0, 0}, i + 1, 100),
                                    client, ip("192.0.2.50"), o));
    for (const auto& s : sends_of<ProbeReply>(o)) {
      ++replies;
      EXPECT_EQ(s.to, client);
      // The reply leaves from the local address on which the probe arrived.
      EXPECT_EQ(s.from, ip("192.0.2.50"));
      EXPECT_EQ(s.pad_to, 100u) << "exactly the probe's size";
      // The packet goes to the mapped form of the address, but the address reported inside it is
      // in canonical IPv4 form.
      EXPECT_EQ(std::get<ProbeReply>(s.msg).observed, addr("198.51.100.4", 40000));
    }
  }
  // Probes over the limit are still accepted by handle_packet; they just get no reply.
  EXPECT_EQ(replies, 10u) << "at most 10 per second";
  Actions later;
  ASSERT_TRUE(layer.handle_packet(kT0 + 1s, from_peer(Side::Server, Probe{99, 0, 0}, 50), client, std::nullopt, later));
  // One second after the first probe there is room for a reply again.
  EXPECT_EQ(sends_of<ProbeReply>(later).size(), 1u);
  // A new peer address: OBSERVED now and 250 ms later.
  const SocketAddr moved = addr("::ffff:198.51.100.4", 40001);
  Actions pushed;
  layer.on_peer_address_changed(kT0 + 2s, moved, pushed);
  run_until(layer, kT0 + 2s, kT0 + 3s, [&](Instant t, const Actions& a) {
    EXPECT_EQ(t, kT0 + 2250ms);
    // The first push is already in the list from on_peer_address_changed. The timer may add only
    // the repeat at 2250 ms, which makes the two counted below.
    pushed.insert(pushed.end(), a.begin(), a.end());
  });
  const auto obs = sends_of<ObservedMsg>(pushed);
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.to, moved);
    EXPECT_EQ(std::get<ObservedMsg>(o.msg).addr, addr("198.51.100.4", 40001));
  }
}

}  // namespace
}  // namespace quorvel::quic::path
