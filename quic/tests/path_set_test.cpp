// The paths of one connection: the order of open_path's checks, the cap, ids, tombstones, path 0 on each side,
// paths made by a peer's probes, rebinding and closing.
#include "quic/path/path_set.hpp"

#include <gtest/gtest.h>

#include "path_test_support.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {
namespace {

using namespace testing;

// The fourth address group separates the kinds in these tests: 0 here for the mixed address, 1 for
// the two relay addresses below.
const SocketAddr kMixed = addr("fd15:70a:510b:0:1:2:3:4", 12345);
const SocketAddr kRelayKnown = addr("fd15:70a:510b:1:1:2:3:4", 12345);
// Differs from kRelayKnown only in its last four groups. The fixture's relay lookup compares with
// kRelayKnown alone, so open_path must refuse this one even though it looks like a relay address.
const SocketAddr kRelayUnknown = addr("fd15:70a:510b:1:9:9:9:9", 12345);

// Builds the IPv4-mapped form, ::ffff:198.51.100.i, because that is how the set holds IPv4
// remotes. `i` becomes the last octet, so it must stay within 0 to 255 or make_address throws.
SocketAddr direct(int i) { return addr(("::ffff:198.51.100." + std::to_string(i)).c_str(), 4000); }

struct Fixture {
  // The first callback answers true only for v4, so the set believes it has an IPv4 socket and no
  // IPv6 one. The last one supplies the connection's own stats; its 42ms is a marker that a test
  // can recognise when path 0 reports it.
  explicit Fixture(Side side = Side::Client)
      : set(PathSetConfig{side, 333ms, [](bool v4) { return v4; },
                          [](const SocketAddr& a) { return a == kRelayKnown; },
                          [] {
                            PathStats s;
                            s.rtt = 42ms;
                            return s;
                          }},
            random) {}
  // A client's path 0 becomes the mixed address; a server's becomes direct(200) with an 80ms
  // handshake RTT. The actions of a server activation are dropped here, so a test that wants to
  // check them calls activate_server itself.
  void activate() {
    Actions out;
    if (set.side() == Side::Client) set.activate_client(kMixed);
    else set.activate_server(kT0, direct(200), 80ms, 0, out);
  }
  // Runs the set's timers at `now` and answers every probe sent to `to` (same size).
  Actions tick_and_answer(Instant now, std::optional<SocketAddr> to = std::nullopt) {
    // Returns both batches in order: first what the timers produced, then what the replies caused.
    // Replies arrive 10ms after `now`, each with a fresh peer sequence number and the txid of the
    // probe it answers, which is what ties it to that probe.
    Actions out;
    set.on_timeout(now, out);
    Actions replies;
    for (const auto& s : sends_of<Probe>(out))
      if (!to || s.to == *to)
        set.handle_reply(now + 10ms, Arrival{s.to, std::nullopt, ++peer_seq, s.pad_to},
                         ProbeReply{std::get<Probe>(s.msg).txid, std::nullopt}, replies);
    out.insert(out.end(), replies.begin(), replies.end());
    return out;
  }
  // open_path takes no Actions, so the first probe only comes out of the timer run at the same
  // kT0. Answering just the probes to direct(i) validates this path and leaves those of other
  // paths unanswered. The path starts as Backup, which matters to tests of the carrier.
  PathId open_and_validate(int i) {
    auto id = set.open_path(kT0, direct(i), std::nullopt, PathStatus::Backup, peer_seq);
    EXPECT_TRUE(id);
    tick_and_answer(kT0, direct(i));
    return *id;
  }
  // Must stay declared before `set`: members are constructed in declaration order, and the set's
  // constructor is given this generator. The fixed seed makes each run draw the same values.
  rt::SeededRandom random{11};
  PathSet set;
  std::uint64_t peer_seq = 0;
};

TEST(PathSet, OpenPathCheckOrder) {
  using K = OpenPathError::Kind;
  struct Case {
    const char* name;
    Side side;
    bool active;
    SocketAddr remote;
    std::expected<PathId, OpenPathError> expected;
  };
  // Kinds that carry no address are compared with a default SocketAddr. InvalidRemoteAddress is
  // expected to repeat the address just as the caller wrote it, so plain IPv4 stays plain in the
  // error.
  auto err = [](K k, SocketAddr a = {}) { return std::unexpected(OpenPathError{k, a}); };
  const SocketAddr v6 = addr("2001:db8::1", 4000);
  const std::vector<Case> cases{
      {"inactive", Side::Client, false, direct(1), err(K::MultipathNotNegotiated)},
      {"inactive beats invalid", Side::Client, false, addr("0.0.0.0", 1), err(K::MultipathNotNegotiated)},
      {"unspecified", Side::Client, true, addr("0.0.0.0", 4000), err(K::InvalidRemoteAddress, addr("0.0.0.0", 4000))},
      {"multicast", Side::Client, true, addr("224.0.0.1", 4000), err(K::InvalidRemoteAddress, addr("224.0.0.1", 4000))},
      {"broadcast", Side::Client, true, addr("255.255.255.255", 4000),
       err(K::InvalidRemoteAddress, addr("255.255.255.255", 4000))},
      {"port 0", Side::Client, true, addr("198.51.100.1", 0), err(K::InvalidRemoteAddress, addr("198.51.100.1", 0))},
      {"the mixed address", Side::Client, true, kMixed, err(K::InvalidRemoteAddress, kMixed)},
      {"unknown relay", Side::Client, true, kRelayUnknown, err(K::InvalidRemoteAddress, kRelayUnknown)},
      {"family without socket", Side::Client, true, v6, err(K::InvalidRemoteAddress, v6)},
      {"server, invalid first", Side::Server, true, addr("0.0.0.0", 4000),
       err(K::InvalidRemoteAddress, addr("0.0.0.0", 4000))},
      {"server, its path 0's address", Side::Server, true, addr("198.51.100.200", 4000), PathId{0}},
      {"server", Side::Server, true, direct(1), err(K::ServerSideNotAllowed)},
      {"known relay", Side::Client, true, kRelayKnown, PathId{1}},
      {"plain IPv4 is held mapped", Side::Client, true, addr("198.51.100.1", 4000), PathId{1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps ids independent: a successful open on a client is the first
    // after path 0 and so gets id 1.
    Fixture f(c.side);
    if (c.active) f.activate();
    EXPECT_EQ(f.set.open_path(kT0, c.remote, std::nullopt, PathStatus::Backup, 0), c.expected);
  }
}

TEST(PathSet, CapIdsAndTombstones) {
  Fixture f;
  f.activate();
  // Path 0 (mixed) and seven more make eight live paths; the same address gives the same id in any state.
  for (int i = 1; i <= 7; ++i) EXPECT_EQ(f.set.open_path(kT0, direct(i), std::nullopt, PathStatus::Backup, 0), PathId(i));
  // The set is already full here, with ids 0 to 7 live. Getting 3 back shows that the lookup of a
  // known address comes before the cap check; the new address on the next line is the one that is
  // refused.
  EXPECT_EQ(f.set.open_path(kT0, direct(3), std::nullopt, PathStatus::Backup, 0), PathId{3});
  EXPECT_EQ(f.set.open_path(kT0, direct(8), std::nullopt, PathStatus::Backup, 0),
            std::unexpected(OpenPathError{OpenPathError::Kind::MaxPathIdReached, {}}));
  Actions out;
  // Closing path 2 leaves seven live paths, which makes room for one more. Its tombstone is the
  // first and so the oldest, which the eviction check at the end relies on.
  ASSERT_TRUE(f.set.close_path(kT0, PathId{2}, 0x3e, out));
  // Ids are never reused: the ninth path gets 8.
  EXPECT_EQ(f.set.open_path(kT0, direct(8), std::nullopt, PathStatus::Backup, 0), PathId{8});
  // A closed path is gone from path() but its stats stay readable through the tombstone. An id
  // that was not handed out, such as 99, has neither.
  EXPECT_FALSE(f.set.path(PathId{2}));
  EXPECT_TRUE(f.set.path_stats(PathId{2}));  // tombstone
  EXPECT_FALSE(f.set.path_stats(PathId{99}));
  EXPECT_EQ(f.set.close_path(kT0, PathId{2}, 0, out), std::unexpected(ClosePathError{ClosePathError::Kind::ClosedPath}));
  // 32 tombstones are kept: path 2's goes when the 33rd is made.
  ASSERT_TRUE(f.set.close_path(kT0, PathId{1}, 0, out));
  // Paths 2 and 1 are the first two tombstones, and each round adds one. At the start of round i
  // == 30 there are 2 + 30 = 32, so path 2 is still there; the close in that round makes the 33rd
  // and pushes it out. Each round also reaches the cap of eight and drops back to seven, so every
  // open succeeds.
  for (int i = 0; i < 31; ++i) {
    if (i == 30) {
      EXPECT_TRUE(f.set.path_stats(PathId{2}));
    }
    auto id = f.set.open_path(kT0, direct(100 + i), std::nullopt, PathStatus::Backup, 0);
    ASSERT_TRUE(id);
    ASSERT_TRUE(f.set.close_path(kT0, *id, 0, out));
  }
  EXPECT_FALSE(f.set.path_stats(PathId{2})) << "the oldest tombstone was evicted";
}

TEST(PathSet, ClientPathZero) {
  Fixture f;
  f.activate();
  Actions out;
  // The mixed path 0 is the only path here, so closing it is refused and nothing is queued in
  // `out`, as the check for emptiness below also confirms.
  EXPECT_EQ(f.set.close_path(kT0, PathId{0}, 0x3e, out),
            std::unexpected(ClosePathError{ClosePathError::Kind::LastOpenPath}));
  auto p0 = f.set.path(PathId{0});
  ASSERT_TRUE(p0);
  EXPECT_TRUE(p0->mixed);
  EXPECT_EQ(p0->remote, kMixed);
  EXPECT_EQ(p0->stats.rtt, 42ms) << "the connection's own stats";
  // The return value is the status before the call. The first call reports Available, and the
  // second reports the Backup that the first one stored.
  EXPECT_EQ(f.set.set_path_status(PathId{0}, PathStatus::Backup, out), PathStatus::Available);
  EXPECT_EQ(f.set.set_path_status(PathId{0}, PathStatus::Backup, out), PathStatus::Backup);
  EXPECT_TRUE(out.empty()) << "path 0's status is only stored";
  // The mixed path 0 is left out of the open ids although path() and final_stats() both know it.
  // Code that walks open_path_ids() does not see it on a client.
  EXPECT_TRUE(f.set.open_path_ids().empty());
  EXPECT_EQ(f.set.final_stats().at(PathId{0}).rtt, 42ms);
  // Inactive: every call fails "not negotiated".
  Fixture g;
  // `g` is not activated. The negotiation check comes before the others, so closing path 0 gives
  // MultipathNotNegotiated here and not the LastOpenPath seen above.
  EXPECT_EQ(g.set.set_path_status(PathId{0}, PathStatus::Backup, out),
            std::unexpected(SetPathStatusError{SetPathStatusError::Kind::MultipathNotNegotiated}));
  EXPECT_EQ(g.set.close_path(kT0, PathId{0}, 0, out),
            std::unexpected(ClosePathError{ClosePathError::Kind::MultipathNotNegotiated}));
}

TEST(PathSet, ServerPathZero) {
  Fixture f(Side::Server);
  Actions out;
  // Passes the plain IPv4 form on purpose; the remote read back below must be the mapped one. The
  // path is Open straight away, without a probe and reply of its own.
  f.set.activate_server(kT0, addr("198.51.100.200", 4000), 80ms, 0, out);
  auto p0 = f.set.path(PathId{0});
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->state, PathState::Open);
  EXPECT_EQ(p0->remote, direct(200));
  EXPECT_EQ(p0->stats.rtt, 80ms) << "seeded from the handshake";
  EXPECT_TRUE(out.empty()) << "no Established for path 0";
  Actions first;
  f.set.on_timeout(kT0, first);
  const auto probes = sends_of<Probe>(first);
  ASSERT_EQ(probes.size(), 1u) << "one keep-alive at once";
  EXPECT_EQ(probes[0].pad_to, 72u);
  // A relay source that is not the proven peer: no path 0, and ids still start at 1.
  Fixture g(Side::Server);
  g.set.activate_server(kT0, std::nullopt, 80ms, 0, out);
  EXPECT_FALSE(g.set.path(PathId{0}));
  Actions probe_out;
  // The fifth argument says whether a round is running. It is false here, yet the server still
  // makes a path for the unknown source, and the id is 1 because 0 stays reserved even when there
  // is no path 0.
  g.set.handle_probe(kT0, Arrival{direct(5), std::nullopt, 1, 72}, Probe{9, 1, 0}, false, 1, probe_out);
  EXPECT_TRUE(g.set.path(PathId{1}));
}

TEST(PathSet, PathsCreatedByProbes) {
  struct Case {
    const char* name;
    Side side;
    bool round_running;
    bool tag_matches;
    bool creates;
  };
  // A server makes a path for any source. A client needs a reason: either a running round or a tag
  // it already knows from one of its paths. The last row has neither and must make none.
  const std::vector<Case> cases{
      {"server, any source", Side::Server, false, false, true},
      {"client, round running", Side::Client, true, false, true},
      {"client, tag of one of our paths", Side::Client, false, true, true},
      {"client, otherwise", Side::Client, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.side);
    f.activate();
    std::uint32_t known_tag = 1234;
    if (c.side == Side::Client) {
      // A path whose peer tag we know.
      f.open_and_validate(1);
      Actions out;
      // This probe comes from the address of the validated path 1, so the set learns that tag 1234
      // belongs to that path's peer. The probe from direct(50) below can then match it, while 999
      // is a tag the set has not seen.
      f.set.handle_probe(kT0 + 20ms, Arrival{direct(1), std::nullopt, ++f.peer_seq, 72}, Probe{5, known_tag, 0}, false,
                         f.peer_seq, out);
    }
    Actions out;
    f.set.handle_probe(kT0 + 50ms, Arrival{direct(50), ip("10.0.0.2"), ++f.peer_seq, 1350},
                       Probe{77, c.tag_matches ? known_tag : 999u, 0}, c.round_running, f.peer_seq, out);
    // Every authenticated probe is answered with a reply of its size, to its source, from the IP it came in on.
    const auto replies = sends_of<ProbeReply>(out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, direct(50));
    EXPECT_EQ(replies[0].from, ip("10.0.0.2"));
    EXPECT_EQ(replies[0].pad_to, 1350u);
    EXPECT_FALSE(replies[0].unvalidated_destination);
    // The reply is sent to the mapped address, but the observed address inside it is in plain IPv4
    // form.
    EXPECT_EQ(std::get<ProbeReply>(replies[0].msg), (ProbeReply{77, addr("198.51.100.50", 4000)}));
    EXPECT_EQ(f.set.find(direct(50)).has_value(), c.creates);
    // A created path validates at once: its first probe is in the same batch.
    EXPECT_EQ(sends_of<Probe>(out).size(), c.creates ? 1u : 0u);
    // Creating a path emits no event. Established only follows once the set's own probe has been
    // answered.
    EXPECT_TRUE(path_events(out).empty());
  }
}

// Relay- and custom-sourced probes are answered with "no address": the relay's view of us is no direct address.
TEST(PathSet, RepliesThroughRelaysCarryNoObservedAddress) {
  Fixture f(Side::Server);
  f.activate();
  // Both sources are new to the set, so each makes one path and sends one first probe. The second
  // address has 3 in its fourth group and is not the relay the fixture knows.
  for (const SocketAddr& source : {kRelayKnown, addr("fd15:70a:510b:3:1:2:3:4", 12345)}) {
    SCOPED_TRACE(socket_addr_text(source));
    Actions out;
    f.set.handle_probe(kT0, Arrival{source, std::nullopt, ++f.peer_seq, 72}, Probe{3, 4, 0}, false, f.peer_seq, out);
    const auto replies = sends_of<ProbeReply>(out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, source);
    EXPECT_EQ(std::get<ProbeReply>(replies[0].msg).observed, std::nullopt);
    // The path it made validates with small probes on a relay, padded ones elsewhere.
    const auto probes = sends_of<Probe>(out);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].pad_to, source == kRelayKnown ? 72u : 1350u);
  }
}

TEST(PathSet, RebindingReplacesThePathAfterItsSuccessorIsEstablished) {
  Fixture f(Side::Server);
  f.activate();
  // The client's path arrives from X1 with tag 55, then the client's NAT moves it to X2.
  Actions out;
  f.set.handle_probe(kT0, Arrival{direct(1), std::nullopt, ++f.peer_seq, 72}, Probe{1, 55, 0}, false, f.peer_seq, out);
  const auto first = *f.set.find(direct(1));
  // sends_of returns a copy, so handle_reply may append to `out` while the loop runs over the
  // probes that were in it before.
  for (const auto& s : sends_of<Probe>(out))
    f.set.handle_reply(kT0 + 10ms, Arrival{s.to, std::nullopt, ++f.peer_seq, s.pad_to},
                       ProbeReply{std::get<Probe>(s.msg).txid, {}}, out);
  ASSERT_EQ(f.set.path(first)->state, PathState::Open);
  // Eight live paths: path 0, the first path and six more.
  for (int i = 10; i < 16; ++i)
    f.set.handle_probe(kT0, Arrival{direct(i), std::nullopt, ++f.peer_seq, 72}, Probe{1, 100u + i, 0}, false, f.peer_seq,
                       out);
  // The six extra probes carry tags 110 to 115, all different from 55, so each makes a path of its
  // own and the set is exactly at its cap.
  ASSERT_EQ(f.set.live_count(), 8u);
  Actions rebound;
  // Tag 55 from a new address marks this as the first path after a move. The set is full, so the
  // new path can only be made because the one it replaces is left out of the count.
  f.set.handle_probe(kT0 + 1s, Arrival{direct(2), std::nullopt, ++f.peer_seq, 72}, Probe{2, 55, 0}, false, f.peer_seq,
                     rebound);
  const auto second = f.set.find(direct(2));
  ASSERT_TRUE(second) << "the path under replacement does not count against the cap";
  Actions validated;
  for (const auto& s : sends_of<Probe>(rebound))
    f.set.handle_reply(kT0 + 1010ms, Arrival{s.to, std::nullopt, ++f.peer_seq, s.pad_to},
                       ProbeReply{std::get<Probe>(s.msg).txid, {}}, validated);
  const std::string new_id = second->debug_form(), old_id = first.debug_form();
  // The order matters: the old path is kept until the new one is Established, and only then is it
  // abandoned and discarded. The stats text is read from the old path's tombstone.
  EXPECT_EQ(event_texts(validated),
            (std::vector<std::string>{"Established { id: " + new_id + " }",
                                      "Abandoned { id: " + old_id + ", reason: UnusableAfterNetworkChange }",
                                      "Discarded { id: " + old_id + ", path_stats: " +
                                          f.set.path_stats(first)->debug_form() + " }"}));
}

// The NAT's new port was already a path of ours, made by a round probe with a round's tag, before the moved path's
// own probe (its tag) comes from there: the old path goes at once, not at its idle timeout.
TEST(PathSet, RebindingOntoAPathThatARoundAlreadyMade) {
  Fixture f(Side::Server);
  f.activate();
  // Brings a path from direct(i) to Open: the peer's probe creates it and gives it `tag`, and the
  // reply to the set's own probe 10ms later validates it.
  auto open_from = [&](int i, std::uint32_t tag, Instant at) {
    Actions out;
    f.set.handle_probe(at, Arrival{direct(i), std::nullopt, ++f.peer_seq, 1350}, Probe{1, tag, 0}, false, f.peer_seq,
                       out);
    for (const auto& s : sends_of<Probe>(out))
      f.set.handle_reply(at + 10ms, Arrival{s.to, std::nullopt, ++f.peer_seq, s.pad_to},
                         ProbeReply{std::get<Probe>(s.msg).txid, {}}, out);
    return *f.set.find(direct(i));
  };
  const auto first = open_from(1, 55, kT0);
  // Tag 9001 does not match 55, so this is not taken for a move and both paths stay Open side by
  // side.
  const auto second = open_from(2, 9001, kT0 + 1s);  // a round's probe from the new port
  ASSERT_EQ(f.set.path(first)->state, PathState::Open);
  ASSERT_EQ(f.set.path(second)->state, PathState::Open);
  Actions out;
  f.set.handle_probe(kT0 + 2s, Arrival{direct(2), std::nullopt, ++f.peer_seq, 72}, Probe{7, 55, 0}, false, f.peer_seq,
                     out);
  const std::string old_id = first.debug_form();
  // No Established appears this time, because the path at direct(2) was already Open before tag 55
  // arrived from there.
  EXPECT_EQ(event_texts(out), (std::vector<std::string>{
                                  "Abandoned { id: " + old_id + ", reason: UnusableAfterNetworkChange }",
                                  "Discarded { id: " + old_id + ", path_stats: " +
                                      f.set.path_stats(first)->debug_form() + " }"}));
  EXPECT_EQ(f.set.path(second)->state, PathState::Open);
  // A probe of the path's own tag changes nothing more.
  Actions again;
  f.set.handle_probe(kT0 + 3s, Arrival{direct(2), std::nullopt, ++f.peer_seq, 72}, Probe{8, 55, 0}, false, f.peer_seq,
                     again);
  EXPECT_TRUE(path_events(again).empty());
}

TEST(PathSet, CloseSendsAbandonTwice) {
  Fixture f;
  f.activate();
  const PathId id = f.open_and_validate(1);
  Actions out;
  ASSERT_TRUE(f.set.close_path(kT0 + 1s, id, 0x3e, out));
  EXPECT_EQ(sends_of<AbandonMsg>(out).size(), 1u);
  EXPECT_EQ(event_texts(out)[0], "Abandoned { id: PathId(1), reason: ApplicationClosed { error_code: 62 } }");
  // The only timer left is the repeat of the abandon message, 200ms after the close at kT0 + 1s.
  // The client's mixed path 0 sets no deadline, which is also why none remains at the end of the
  // test.
  EXPECT_EQ(f.set.next_deadline(), kT0 + 1200ms);
  Actions later;
  f.set.on_timeout(kT0 + 1200ms, later);
  const auto again = sends_of<AbandonMsg>(later);
  ASSERT_EQ(again.size(), 1u);
  // The repeat still goes to the closed path's address with the same error code, so both must
  // outlive the path itself.
  EXPECT_EQ(again[0].to, direct(1));
  EXPECT_EQ(std::get<AbandonMsg>(again[0].msg).error_code, 0x3eu);
  EXPECT_FALSE(f.set.next_deadline());
}

TEST(PathSet, CarrierIsTheMostRecentlyAvailableOpenPath) {
  Fixture f;
  f.activate();
  const PathId a = f.open_and_validate(1);
  const PathId b = f.open_and_validate(2);
  // Both paths are Open but still Backup, and the mixed path 0 does not count either, so there is
  // no carrier.
  EXPECT_FALSE(f.set.carrier());
  Actions out;
  ASSERT_TRUE(f.set.set_path_status(a, PathStatus::Available, out));
  ASSERT_TRUE(f.set.set_path_status(b, PathStatus::Available, out));
  EXPECT_EQ(f.set.carrier(), direct(2));
  // Path `a` is already Available, so this call must not move it ahead of `b`. Only a real change
  // of status makes a path the most recent one.
  ASSERT_TRUE(f.set.set_path_status(a, PathStatus::Available, out));
  EXPECT_EQ(f.set.carrier(), direct(2)) << "no change, no reordering";
  // With `b` gone the choice falls back to `a`, which has been Available since before `b` was.
  ASSERT_TRUE(f.set.close_path(kT0, b, 0, out));
  EXPECT_EQ(f.set.carrier(), direct(1));
  EXPECT_EQ(f.set.open_path_ids(), (std::vector<PathId>{a}));
}

}  // namespace
}  // namespace quorvel::quic::path
