// Hole-punch rounds: the client's schedule, the server's responder and its spacing, and whole rounds between two
// path layers joined by an in-memory network.
#include "quic/path/path_layer.hpp"
#include "quic/path/path_set.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <tuple>

#include "path_test_support.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {
namespace {

using namespace testing;

// Pair and the tag test pass this address to activate_client, so that the client has a path before
// any direct one exists. The first direct path then gets id 1.
const SocketAddr kMixed = addr("fd15:70a:510b:0:1:2:3:4", 12345);
const SocketAddr kClientAddr = addr("::ffff:198.51.100.1", 5000);
const SocketAddr kServerAddr = addr("::ffff:203.0.113.1", 6000);
// The server's address in plain IPv4 form. Candidates, candidate events and round targets are
// compared in this form, while packet sources, probe destinations and a path's remote use the
// mapped ::ffff: form of kServerAddr. An expectation has to use the form of the layer it checks.
const SocketAddr kServerCanonical = addr("203.0.113.1", 6000);

// Runs the round and returns the offsets from `start`, not from kT0, at which PUNCHes leave on the
// carrier. Other carrier messages are ignored. If the caller has already handled the time-out at
// `start`, the 0 ms PUNCH is gone and the list begins at 200 ms.
std::vector<Duration> punch_times(PunchRound& r, Instant start, Instant until) {
  std::vector<Duration> t;
  run_until(r, start, until, [&](Instant at, const Actions& a) {
    for (const auto& c : only<SendOnCarrier>(a))
      if (std::holds_alternative<PunchMsg>(c.msg)) t.push_back(at - start);
  });
  return t;
}

TEST(PathRound, ClientScheduleAndSupersession) {
  rt::SeededRandom random{3};
  PunchRound round(random);
  const std::vector<SocketAddr> targets{addr("192.0.2.1", 1), addr("192.0.2.2", 2)};
  // The callback says whether a target already is an open path. Answering false marks the probes
  // as going to an unvalidated destination; the second round below answers true and expects the
  // mark to be absent.
  round.start(kT0, targets, {addr("198.51.100.1", 5000)}, [](const SocketAddr&) { return false; });
  EXPECT_EQ(round.round(), 1u);
  std::map<SocketAddr, std::vector<Duration>> probes;
  std::vector<Duration> punches;
  std::vector<SendOnPath> all_probes;
  // Runs to 10 s, well beyond the last send, so that a stray probe or PUNCH after the schedule
  // would show up in the exact lists below.
  run_until(round, kT0, kT0 + 10s, [&](Instant at, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a)) {
      probes[s.to].push_back(at - kT0);
      all_probes.push_back(s);
    }
    for (const auto& c : only<SendOnCarrier>(a)) {
      // Every retransmitted PUNCH repeats the same round number and candidate list, which is what
      // lets the responder recognise it as a repeat.
      EXPECT_EQ(std::get<PunchMsg>(c.msg), (PunchMsg{1, {addr("198.51.100.1", 5000)}}));
      punches.push_back(at - kT0);
    }
  });
  EXPECT_EQ(punches, (std::vector<Duration>{0ms, 200ms, 400ms, 800ms}));
  for (const auto& t : targets) {
    SCOPED_TRACE(socket_addr_text(t));
    // Targets were given in plain form but probes are keyed by destination, hence path_form. The
    // gaps are 100, 100, 200, 400 and 800 ms: six probes for each target, the last at 1.6 s, which
    // leaves 1.4 s of the window for late replies.
    EXPECT_EQ(probes[path_form(t)], (std::vector<Duration>{0ms, 100ms, 200ms, 400ms, 800ms, 1600ms}));
  }
  for (const auto& s : all_probes) {
    EXPECT_EQ(s.pad_to, 1350u);
    EXPECT_TRUE(s.unvalidated_destination);
  }
  EXPECT_FALSE(round.running(kT0 + 3s)) << "the window closes 3 s after the start";
  EXPECT_FALSE(round.next_deadline());
  // An ACK for the current round stops the PUNCHes; a second round supersedes the first.
  round.start(kT0 + 10s, targets, {}, [](const SocketAddr&) { return true; });
  EXPECT_EQ(round.round(), 2u);
  Actions first;
  // Handles the 0 ms step of round 2 by hand, so the punch_times call below starts at 200 ms.
  round.on_timeout(kT0 + 10s, first);
  for (const auto& s : sends_of<Probe>(first)) EXPECT_FALSE(s.unvalidated_destination) << "already an open path";
  round.handle_ack(PunchAck{1});
  EXPECT_EQ(punch_times(round, kT0 + 10s, kT0 + 11s), (std::vector<Duration>{200ms, 400ms, 800ms}))
      << "an old round's ACK changes nothing";
  round.start(kT0 + 20s, targets, {}, nullptr);
  // The third start made this round 3, and its ACK arrives before any time-out is handled. Even
  // the PUNCH due at 0 ms must therefore be withheld, and the list comes out empty.
  round.handle_ack(PunchAck{3});
  EXPECT_TRUE(punch_times(round, kT0 + 20s, kT0 + 21s).empty());
}

// Matching is per target: a hit ends the probes to the address that answered and leaves the other
// target's schedule as it was.
TEST(PathRound, ReplyStopsThatTargetsProbes) {
  rt::SeededRandom random{4};
  RoundProbes probes(random);
  const SocketAddr t1 = addr("192.0.2.1", 1), t2 = addr("192.0.2.2", 2);
  probes.start(kT0, {t1, t2}, nullptr);
  Actions out;
  probes.on_timeout(kT0, out);
  const auto first = sends_of<Probe>(out);
  ASSERT_EQ(first.size(), 2u);
  const auto txid = std::get<Probe>(first[0].msg).txid;
  // Of another size: not a hit. Of the probe's size: a hit with the round trip and the probe's tag.
  EXPECT_FALSE(probes.match(kT0 + 50ms, Arrival{first[0].to, std::nullopt, 1, 72}, ProbeReply{txid, {}}));
  // The wrong-sized reply above must not have used up the transaction id, or this one with the
  // same id would fail. The sample is 50 ms because the probe left at kT0 and the reply is handled
  // at kT0 + 50 ms.
  auto hit = probes.match(kT0 + 50ms, Arrival{first[0].to, std::nullopt, 2, 1350}, ProbeReply{txid, {}});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->target, t1);
  EXPECT_EQ(hit->sample, 50ms);
  EXPECT_EQ(hit->tag, std::get<Probe>(first[0].msg).path_tag);
  std::vector<SocketAddr> later;
  run_until(probes, kT0, kT0 + 3s, [&](Instant, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a)) later.push_back(s.to);
  });
  // The 0 ms probes were sent before the hit, so t2 has five left, at 100, 200, 400, 800 and 1600
  // ms. A sixth entry, or one for t1, would mean that the hit did not stop its target.
  EXPECT_EQ(later, std::vector<SocketAddr>(5, path_form(t2)));
  // After the window, nothing matches.
  EXPECT_FALSE(probes.match(kT0 + 3s, Arrival{first[1].to, std::nullopt, 3, 1350},
                            ProbeReply{std::get<Probe>(first[1].msg).txid, {}}));
}

// One tag per path: a round's probes to a target that already is a path carry that path's tag, and a path the peer's
// probe creates during the round takes the round's tag for its source, so the peer records the tag it will see on
// that path's keep-alives (its rebinding check matches by tag).
TEST(PathRound, RoundProbesAndPathsTheyMakeShareOneTagPerPath) {
  rt::SeededRandom random{8};
  RoundProbes probes(random);
  const auto live = addr("192.0.2.1", 1), fresh = addr("192.0.2.2", 2);
  // The last argument looks up the tag of an existing path. It yields 77 for `live`; for `fresh`
  // it yields nothing, so the round chooses a tag itself.
  probes.start(kT0, {live, fresh}, nullptr,
               [&](const SocketAddr& a) { return a == live ? std::optional<std::uint32_t>(77) : std::nullopt; });
  Actions out;
  probes.on_timeout(kT0, out);
  std::map<SocketAddr, std::uint32_t> tags;
  for (const auto& s : sends_of<Probe>(out)) tags[s.to] = std::get<Probe>(s.msg).path_tag;
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[path_form(live)], 77u);
  EXPECT_EQ(probes.target_tag(kT0 + 1s, path_form(fresh)), std::optional(tags[path_form(fresh)]));
  // The end of the window is exclusive: at exactly 3 s the round no longer lends its tag, just as
  // match refuses a reply at that instant.
  EXPECT_EQ(probes.target_tag(kT0 + 3s, fresh), std::nullopt);  // the window has closed

  PathSet set(PathSetConfig{Side::Client, 333ms, [](bool v4) { return v4; }, nullptr, nullptr}, random);
  set.activate_client(kMixed);
  Actions made;
  // The probe carries 4242, the tag the peer uses for its own side. The new path must not adopt
  // it: the last argument hands over the round's tag, and tag_for has to return that one.
  set.handle_probe(kT0 + 50ms, Arrival{path_form(fresh), std::nullopt, 1, 1350}, Probe{5, 4242, 0}, true, 1, made,
                   tags[path_form(fresh)]);
  EXPECT_EQ(set.tag_for(fresh), std::optional(tags[path_form(fresh)]));
}

TEST(PathRound, ResponderSpacingAndOldRounds) {
  rt::SeededRandom random{5};
  PunchResponder responder(random);
  const std::vector<SocketAddr> own{addr("203.0.113.1", 6000)};
  TargetFilter filter{own, nullptr};
  const PunchMsg punch{1, {addr("198.51.100.1", 5000), addr("203.0.113.1", 6000), addr("127.0.0.1", 5000)}};
  struct Step {
    const char* name;
    Duration at;
    std::uint32_t round;
    std::size_t probes;
  };
  // Spacing counts from the last round acted upon, not the last one heard. Round 2 at 900 ms is
  // acknowledged but not probed, so it does not restart the second, and round 3 at 1000 ms is
  // measured from round 1 at 0 ms and may probe.
  const std::vector<Step> steps{
      {"first round probes the filtered candidates", 0ms, 1, 1},
      {"retransmission: ACK only", 100ms, 1, 0},
      {"new round 900 ms later: ACK only", 900ms, 2, 0},
      {"older round: ACK only", 950ms, 1, 0},
      {"new round 1000 ms after the last acted upon", 1000ms, 3, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    Actions out;
    PunchMsg m = punch;
    m.round = s.round;
    responder.handle_punch(kT0 + s.at, m, filter, nullptr, out);
    // The ACK goes out for repeats and outdated rounds as well, and names the round of the PUNCH
    // it answers. Without it a client whose first ACK was lost would go on retransmitting.
    const auto acks = only<SendOnCarrier>(out);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(std::get<PunchAck>(acks[0].msg).round, s.round);
    const auto probes = sends_of<Probe>(out);
    ASSERT_EQ(probes.size(), s.probes);
    for (const auto& p : probes) {
      EXPECT_EQ(p.to, addr("::ffff:198.51.100.1", 5000));
      EXPECT_EQ(p.pad_to, 1350u);
    }
  }
}

// A round that arrives too early is not lost: the responder holds the newest one and starts it
// from on_timeout when the second is over, without a further PUNCH.
TEST(PathRound, ResponderProbesTheNewestRoundOfTheSpacingWhenItHasPassed) {
  rt::SeededRandom random{6};
  PunchResponder responder(random);
  const std::vector<SocketAddr> own{addr("203.0.113.1", 6000)};
  TargetFilter filter{own, nullptr};
  const auto local = addr("10.3.0.2", 5000), outside = addr("198.51.100.7", 5000), newer = addr("198.51.100.8", 5000);
  Actions out;
  responder.handle_punch(kT0, PunchMsg{1, {local}}, filter, nullptr, out);
  // Two more rounds inside the second: acknowledged at once, only the newest is kept, nothing probed yet.
  for (auto [at, round, addrs] : {std::tuple{200ms, 2u, std::vector<SocketAddr>{local, outside}},
                                  std::tuple{400ms, 3u, std::vector<SocketAddr>{local, outside, newer}}}) {
    out.clear();
    responder.handle_punch(kT0 + at, PunchMsg{round, addrs}, filter, nullptr, out);
    ASSERT_EQ(only<SendOnCarrier>(out).size(), 1u);
    EXPECT_TRUE(sends_of<Probe>(out).empty());
  }
  ASSERT_EQ(responder.next_deadline(), std::optional(kT0 + 100ms));  // round 1's own schedule goes on
  std::map<SocketAddr, std::size_t> probed_after_spacing;
  // Follows the responder's own deadlines, which are round 1's steps at 100, 200, 400 and 800 ms.
  // Probes may go to `local` alone, since the two later rounds are still held back. The loop ends
  // when the next deadline is the held round's start at 1 s, before round 1 reaches its 1.6 s
  // step.
  for (Instant t = kT0 + 100ms; t < kT0 + 1s;) {
    out.clear();
    responder.on_timeout(t, out);
    for (const auto& s : sends_of<Probe>(out)) EXPECT_EQ(s.to, path_form(local));
    t = *responder.next_deadline();
  }
  EXPECT_EQ(responder.next_deadline(), std::optional(kT0 + 1s));
  out.clear();
  responder.on_timeout(kT0 + 1s, out);
  for (const auto& s : sends_of<Probe>(out)) ++probed_after_spacing[s.to];
  // Round 3 replaces both earlier ones, so `local`, which is in all three, gets one probe here and
  // not one per round.
  EXPECT_EQ(probed_after_spacing, (std::map<SocketAddr, std::size_t>{
                                      {path_form(local), 1}, {path_form(outside), 1}, {path_form(newer), 1}}));
  // Acted upon now: a round right after is kept for the next second again.
  out.clear();
  // Starting the held round from on_timeout counts as acting upon it. Round 4 comes 100 ms after
  // that, so it must wait, although more than a second has passed since round 1.
  responder.handle_punch(kT0 + 1100ms, PunchMsg{4, {outside}}, filter, nullptr, out);
  EXPECT_TRUE(sends_of<Probe>(out).empty());
}

// Two path layers on one in-memory network. The client is at kClientAddr, the server at kServerAddr; carrier
// messages reach the other side as if over the relay. Delivery is instant; `reachable` decides which on-path sends
// arrive.
struct Pair {
  // Gives both layers the same keys, without which neither could open the other's packets. The
  // actions that activation produces are dropped, so the tests see what later calls and deadlines
  // bring about.
  Pair() {
    PathSecret secret{};
    secret[0] = 9;
    keys = derive_path_keys(secret);
    Actions out;
    client.activate_client(kT0, keys, kMixed, out);
    server.activate_server(kT0, keys, std::nullopt, 50ms, out);
  }
  // Static so that a test can build a lone layer with the same settings. can_send_family accepts
  // IPv4 and refuses IPv6, which is why an IPv6 candidate never becomes a target.
  static PathLayerConfig config(Side side) {
    PathLayerConfig c;
    c.mode = LayerMode::Peer;
    c.side = side;
    c.can_send_family = [](bool v4) { return v4; };
    return c;
  }
  PathLayer& other(PathLayer& l) { return &l == &client ? server : client; }
  SocketAddr address_of(PathLayer& l) { return &l == &client ? kClientAddr : kServerAddr; }
  // Logs the events, seals the sends into datagrams and then delivers until the queue is empty.
  // Each delivery's own actions go through a nested call, so a probe, its reply and whatever
  // follows all happen at one `now`.
  void carry(PathLayer& from, Instant now, const Actions& actions) {
    for (const auto& a : actions) {
      if (auto* e = std::get_if<EmitPath>(&a)) {
        (&from == &client ? client_events : server_events).push_back(debug_form(e->event));
        (&from == &client ? client_path_events : server_path_events).push_back(e->event);
      }
      if (auto* c = std::get_if<EmitCandidate>(&a)) (&from == &client ? client_candidates : server_candidates).push_back(debug_form(c->event));
      if (auto* s = std::get_if<SendOnPath>(&a)) {
        PathLayer& to = other(from);
        if (s->to != address_of(to) || !reachable) continue;
        send(from, to, *from.seal(s->msg, s->pad_to));
      }
      if (auto* c = std::get_if<SendOnCarrier>(&a)) {
        if (!carrier_up) continue;
        send(from, other(from), *from.seal(c->msg, 0));
      }
    }
    while (!queue.empty()) {
      // Copied and popped before it is handled, because the nested carry below drains the same
      // queue and would otherwise deliver this datagram again.
      auto d = queue.front();
      queue.pop_front();
      Actions out;
      auto r = d.to->handle_packet(now, d.bytes, d.source, std::nullopt, out);
      if (!r) {
        // The one drop allowed is a replay, and only when the network duplicates. Any other
        // refusal of a sealed packet fails the test.
        EXPECT_TRUE(duplicate > 0 && r.error() == Drop::Replay) << drop_name(r.error());
      }
      carry(*d.to, now, out);
    }
  }
  // The network: loses and duplicates as configured.
  void send(PathLayer& from, PathLayer& to, std::vector<std::uint8_t> bytes) {
    // Loss is decided first, so a lost datagram leaves no copy. A duplicate has identical bytes,
    // which is what makes the receiver report a replay. With a rate of zero no random number is
    // drawn.
    if (loss > 0 && net_random->uniform_real() < loss) return;
    if (duplicate > 0 && net_random->uniform_real() < duplicate) queue.push_back({&from, &to, bytes, address_of(from)});
    queue.push_back({&from, &to, std::move(bytes), address_of(from)});
  }
  // Jumps from one deadline to the next and calls both layers each time, client first, even if
  // only one is due. A deadline already in the past is handled at the current time, so the clock
  // never runs backwards; the guard ends the loop if a deadline never advances.
  void run(Instant until) {
    for (int guard = 0; guard < 10000; ++guard) {
      auto d = earliest(client.next_deadline(), server.next_deadline());
      if (!d || *d > until) break;
      now = std::max(now, *d);
      for (PathLayer* l : {&client, &server}) {
        Actions out;
        l->on_timeout(now, out);
        carry(*l, now, out);
      }
    }
    now = until;
  }
  struct Datagram {
    PathLayer* from;
    PathLayer* to;
    std::vector<std::uint8_t> bytes;
    SocketAddr source;
  };
  // Members are built in order of declaration and each layer takes its generator in its
  // constructor, so these must stay above `client` and `server`.
  rt::SeededRandom client_random{21}, server_random{22};
  PathKeys keys;
  PathLayer client{config(Side::Client), client_random, kT0};
  PathLayer server{config(Side::Server), server_random, kT0};
  std::deque<Datagram> queue;
  bool reachable = true;
  bool carrier_up = true;
  double loss = 0;
  double duplicate = 0;
  // Held by pointer so that a test can put in a generator with its own seed. The layers' seeds
  // stay fixed, so the seed then changes only what the network does.
  std::unique_ptr<rt::SeededRandom> net_random = std::make_unique<rt::SeededRandom>(99);
  Instant now = kT0;
  std::vector<std::string> client_events, server_events, client_candidates, server_candidates;
  std::vector<PathEvent> client_path_events, server_path_events;
};

TEST(PathRound, WholeRoundOpensADirectPathOnBothSides) {
  Pair p;
  ASSERT_TRUE(p.server.add_local_candidate(kT0, kServerAddr));
  ASSERT_TRUE(p.client.add_local_candidate(kT0, kClientAddr));
  // add_local_candidate returns no actions. The candidates travel to the peer when the layers'
  // deadlines are run, so a round started before this would have no targets.
  p.run(kT0 + 10ms);
  EXPECT_EQ(p.client_candidates, (std::vector<std::string>{"AddressAdded(203.0.113.1:6000)"}));
  EXPECT_EQ(p.server_candidates, (std::vector<std::string>{"AddressAdded(198.51.100.1:5000)"}));
  EXPECT_EQ(p.client.local_candidates(), (std::vector<SocketAddr>{addr("198.51.100.1", 5000)}));

  Actions out;
  auto targets = p.client.start_nat_traversal_round(p.now, out);
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<SocketAddr>{kServerCanonical}));
  EXPECT_EQ(*targets, *p.client.remote_candidates()) << "what the actor's subset test compares";
  p.carry(p.client, p.now, out);
  p.run(kT0 + 5s);
  ASSERT_FALSE(p.client_events.empty());
  EXPECT_EQ(p.client_events[0], "Established { id: PathId(1) }");
  ASSERT_FALSE(p.server_events.empty());
  EXPECT_EQ(p.server_events[0], "Established { id: PathId(1) }");
  EXPECT_EQ(p.client.paths().path(PathId{1})->remote, kServerAddr);
  EXPECT_EQ(p.server.paths().path(PathId{1})->remote, kClientAddr);
  EXPECT_EQ(p.client.paths().path(PathId{1})->stats.verified_udp_payload, 1350u);
  // Keep-alives hold both ends open well past the idle time-out; each side learns once how the other sees it.
  p.run(kT0 + 60s);
  // The whole list is compared, not just its start: an abandoned path, a second one or a repeated
  // address report within the minute would fail here.
  EXPECT_EQ(p.client_events, (std::vector<std::string>{"Established { id: PathId(1) }",
                                                        "ObservedAddr { id: PathId(1), addr: 198.51.100.1:5000 }"}));
  EXPECT_EQ(p.server_events, (std::vector<std::string>{"Established { id: PathId(1) }",
                                                        "ObservedAddr { id: PathId(1), addr: 203.0.113.1:6000 }"}));
}

TEST(PathRound, StartChecksInOrder) {
  using K = NatTraversalError::Kind;
  auto err = [](K k) { return NatTraversalError{k, {}}; };
  struct Case {
    const char* name;
    std::function<std::expected<std::vector<SocketAddr>, NatTraversalError>()> run;
    std::expected<std::vector<SocketAddr>, NatTraversalError> expected;
  };
  rt::SeededRandom random{1};
  // Each case builds its own layers, so none inherits paths or rounds from another.
  const std::vector<Case> cases{
      {"closed",
       [&] {
         Pair p;
         p.client.close();
         Actions out;
         return p.client.start_nat_traversal_round(kT0, out);
       },
       std::unexpected(err(K::Closed))},
      {"plain connection",
       [&] {
         PathLayer l(PathLayerConfig{}, random, kT0);
         Actions out;
         return l.start_nat_traversal_round(kT0, out);
       },
       std::unexpected(err(K::ExtensionNotNegotiated))},
      {"peer connection before activation",
       [&] {
         PathLayer l(Pair::config(Side::Client), random, kT0);
         Actions out;
         return l.start_nat_traversal_round(kT0, out);
       },
       std::unexpected(err(K::ExtensionNotNegotiated))},
      {"server",
       [&] {
         Pair p;
         Actions out;
         return p.server.start_nat_traversal_round(kT0, out);
       },
       std::unexpected(err(K::WrongConnectionSide))},
      {"nothing left after filtering",
       [&] {
         Pair p;
         (void)p.server.add_local_candidate(kT0, addr("127.0.0.1", 6000));
         (void)p.server.add_local_candidate(kT0, addr("169.254.0.1", 6000));
         (void)p.server.add_local_candidate(kT0, addr("2001:db8::1", 6000));
         p.run(kT0 + 10ms);
         Actions out;
         return p.client.start_nat_traversal_round(p.now, out);
       },
       std::unexpected(err(K::NotEnoughAddresses))},
      {"no room for a new target",
       [&] {
         Pair p;
         (void)p.server.add_local_candidate(kT0, kServerAddr);
         p.run(kT0 + 10ms);
         // Seven direct paths use up the ids. Nothing runs after they are opened, so they are
         // still validating and hold their places, and the server's address would need an eighth.
         for (int i = 1; i <= 7; ++i)
           (void)p.client.open_path(p.now, addr(("192.0.2." + std::to_string(i)).c_str(), 1), std::nullopt,
                                    PathStatus::Backup);
         Actions out;
         return p.client.start_nat_traversal_round(p.now, out);
       },
       std::unexpected(NatTraversalError{K::FailedToEstablishPaths, OpenPathError{OpenPathError::Kind::MaxPathIdReached, {}}})},
      {"full, but every target already has a path",
       [&] {
         Pair p;
         (void)p.server.add_local_candidate(kT0, kServerAddr);
         p.run(kT0 + 10ms);
         (void)p.client.open_path(p.now, kServerAddr, std::nullopt, PathStatus::Backup);
         // The server's path and these six make seven again, so there is just as little room, but
         // the round needs no new path and succeeds.
         for (int i = 1; i <= 6; ++i)
           (void)p.client.open_path(p.now, addr(("192.0.2." + std::to_string(i)).c_str(), 1), std::nullopt,
                                    PathStatus::Backup);
         Actions out;
         return p.client.start_nat_traversal_round(p.now, out);
       },
       std::vector<SocketAddr>{kServerCanonical}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(PathRound, PeerReflexiveSourceDuringTheWindow) {
  // The server's probes reach the client from a source the client never heard of (a symmetric NAT in front of the
  // server): during its round the client makes a path of it.
  Pair p;
  (void)p.server.add_local_candidate(kT0, addr("203.0.113.99", 6000));  // its advertised, but wrong, address
  p.run(kT0 + 10ms);
  Actions out;
  // The round's actions are not carried to the server. Starting it is enough to open the client's
  // window, and the probe below is made by hand.
  ASSERT_TRUE(p.client.start_nat_traversal_round(p.now, out));
  // The server probes from kServerAddr (its real source); nothing of the client's reaches 203.0.113.99.
  auto sealed = *p.server.seal(Probe{5, 6, 0}, 1350);
  Actions got;
  ASSERT_TRUE(p.client.handle_packet(p.now, sealed, kServerAddr, std::nullopt, got));
  // The probe is answered both inside and outside a round; the window decides only whether its
  // source also becomes a path.
  EXPECT_EQ(sends_of<ProbeReply>(got).size(), 1u);
  EXPECT_TRUE(p.client.paths().find(kServerAddr)) << "a validating path for the new source";
  // Outside a round, the same probe only gets its answer.
  Pair q;
  Actions got2;
  ASSERT_TRUE(q.client.handle_packet(q.now, *q.server.seal(Probe{5, 6, 0}, 1350), kServerAddr, std::nullopt, got2));
  EXPECT_EQ(sends_of<ProbeReply>(got2).size(), 1u);
  EXPECT_FALSE(q.client.paths().find(kServerAddr));
}

// Checks the order guarantees of one side's path events: Established first (path 0 excepted), Discarded right after
// Abandoned, nothing after Discarded, and ids never reused.
void check_event_order(const std::vector<PathEvent>& events) {
  std::map<std::uint32_t, int> state;  // 0 unseen, 1 established, 2 abandoned, 3 discarded
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    SCOPED_TRACE(debug_form(e));
    const std::uint32_t id = std::visit([](const auto& v) { return v.id.value; }, e);
    // A new id starts at 0 in the map, the "unseen" state, and the reference lets the branches
    // below move it forward.
    int& st = state[id];
    if (std::holds_alternative<Established>(e)) {
      EXPECT_EQ(st, 0) << "ids are never reused";
      st = 1;
    } else if (std::holds_alternative<Abandoned>(e)) {
      EXPECT_TRUE(st == 1 || st == 0) << "an Abandoned follows its Established or ends a validating id";
      st = 2;
      // Must stop the function, not just record a failure, because the next line reads element i +
      // 1. It also rejects a log that ends with an Abandoned.
      ASSERT_LT(i + 1, events.size());
      EXPECT_TRUE(std::holds_alternative<Discarded>(events[i + 1]));
    } else if (std::holds_alternative<Discarded>(e)) {
      EXPECT_EQ(st, 2);
      st = 3;
    } else {
      EXPECT_EQ(st, 1) << "other events only for established paths";
    }
  }
}

// Seeded runs with loss and duplication; a stand-in for the remote actor starts a round every 5 s while no direct
// path is open, as the real one does.
TEST(PathRound, LossyRunsKeepTheirInvariants) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pair p;
    p.net_random = std::make_unique<rt::SeededRandom>(seed);
    p.loss = 0.5;
    p.duplicate = 0.1;
    ASSERT_TRUE(p.server.add_local_candidate(kT0, kServerAddr));
    ASSERT_TRUE(p.server.add_local_candidate(kT0, addr("192.0.2.77", 6000)));
    ASSERT_TRUE(p.client.add_local_candidate(kT0, kClientAddr));
    for (Instant t = kT0; t < kT0 + 120s; t += 5s) {
      // Removed with 90 s left, so that the news can still get through a network that loses half
      // of all datagrams, carrier messages included.
      if (t == kT0 + 30s) (void)p.server.remove_local_candidate(t, addr("192.0.2.77", 6000));
      if (p.client.paths().open_path_ids().empty()) {
        Actions out;
        // Failure is expected at times and is not checked: at the first step the client has not
        // yet heard of any candidate. The next attempt comes 5 s later.
        if (p.client.start_nat_traversal_round(t, out)) p.carry(p.client, t, out);
      }
      p.run(t + 5s);
    }
    // Candidates converged, through exact diffs.
    EXPECT_EQ(p.client.remote_candidates(), (std::vector<SocketAddr>{kServerCanonical}));
    EXPECT_EQ(p.client_candidates.back(), "AddressRemoved(192.0.2.77:6000)");
    // Exactly one report, although the message announcing the candidate may have been lost,
    // repeated or duplicated on the way.
    EXPECT_EQ(std::count(p.client_candidates.begin(), p.client_candidates.end(), "AddressAdded(203.0.113.1:6000)"), 1);
    EXPECT_EQ(p.server.remote_candidate_snapshot(), (std::vector<SocketAddr>{addr("198.51.100.1", 5000)}));
    EXPECT_FALSE(p.client_events.empty()) << "a direct path opened at some point";
    check_event_order(p.client_path_events);
    check_event_order(p.server_path_events);
    // At the end of a path every probe it sent was either answered or lost.
    for (const auto& events : {p.client_path_events, p.server_path_events})
      for (const auto& e : events)
        if (auto* d = std::get_if<Discarded>(&e)) {
          // Probes still unanswered when the path ends must be counted as lost, or the sum falls
          // short. A path whose five validation probes all go unanswered ends with 5 = 0 + 5.
          EXPECT_EQ(d->path_stats.probes_sent, d->path_stats.replies_received + d->path_stats.probes_lost);
        }
  }
}

}  // namespace
}  // namespace quorvel::quic::path
