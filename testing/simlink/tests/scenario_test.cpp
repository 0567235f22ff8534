// The path layer end to end on the simulated network: two peers of one connection, each driven like the connection
// core drives it, with the remote actor's stand-in choosing paths. Every scenario prints its seed and ends with
// nothing left on the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "quic/deadline_queue.hpp"
#include "quic/path/constants.hpp"
#include "testing/simlink/tests/scenario_fixture.hpp"

namespace quorvel::simlink::testing {
namespace {

using quic::PathId;

template <class T>
std::vector<T> events_of(const PeerNode& n) {
  std::vector<T> out;
  for (const auto& e : n.path_events())
    if (auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
  return out;
}

// When `n` first saw a direct path established, if it did.
std::optional<Instant> first_direct_established(const PeerNode& n) {
  for (const auto& e : n.path_events())
    if (auto* est = std::get_if<quic::Established>(&e.event)) {
      auto p = n.layer().paths().path(est->id);
      if (p && !relay_mapped_peer(p->remote)) return e.at;
    }
  return std::nullopt;
}

TEST(SimLinkScenario, PunchMatrix) {
  const auto seed = scenario_seed(11);
  const std::array kinds{NatKind::None, NatKind::EimEif, NatKind::EimAdf, NatKind::EimApdf, NatKind::Symmetric};
  for (auto ck : kinds) {
    for (auto sk : kinds) {
      SCOPED_TRACE(std::string("client ") + nat_name(ck) + ", server " + nat_name(sk));
      const bool want_direct = punch_goes_direct(ck, sk);
      Scenario t(seed, {.nat = ck}, {.nat = sk});
      t.start();
      t.net.run_for(20s);
      EXPECT_EQ(is_direct(t.c.actor->selected_remote()), want_direct) << t.logs();
      EXPECT_EQ(is_direct(t.s.actor->selected_remote()), want_direct) << t.logs();
      ASSERT_FALSE(t.c.actor->rounds().empty());
      if (want_direct) {
        // Carrier: the relay (2 × 50 ms each way); direct: 2 × (10 + 20) ms each way.
        const Duration carrier_rtt = 200ms, direct_rtt = 120ms;
        auto at = first_direct_established(*t.c.node);
        ASSERT_TRUE(at.has_value()) << t.logs();
        // The round that found it: the latest one started before. (An earlier round may have run before the
        // remote's public address arrived; the actor waits 5 s before the next.)
        Instant round = t.c.actor->rounds().front();
        for (auto r : t.c.actor->rounds())
          if (r <= *at) round = r;
        EXPECT_LE(*at - round, 2 * carrier_rtt + 3 * direct_rtt) << t.logs();
        std::printf("client %-9s server %-9s: direct, established %.0f ms after its round\n", nat_name(ck),
                    nat_name(sk), std::chrono::duration<double, std::milli>(*at - round).count());
      } else {
        EXPECT_TRUE(t.c.actor->selected_remote().has_value()) << "the relay path carries the connection";
        std::printf("client %-9s server %-9s: relay\n", nat_name(ck), nat_name(sk));
      }
      t.finish();
    }
  }
}

// Numbered 1350-byte datagrams both ways at 1 000/s while the actor moves from the relay to the direct path.
TEST(SimLinkScenario, DatagramsAcrossTheRelayToDirectSwitch) {
  const auto seed = scenario_seed(12);
  Scenario t(seed, {.nat = NatKind::EimApdf}, {.nat = NatKind::EimEif});
  t.start();
  constexpr std::uint64_t kCount = 10'000;
  const Instant begin = t.net.now();
  t.stream_both_ways(kCount, 1ms, quic::path::kCarriedUdpPayload);
  t.net.run_for(std::chrono::milliseconds(kCount) + 2s);

  for (Scenario::End* e : {&t.c, &t.s}) {
    SCOPED_TRACE(e == &t.c ? "client sends" : "server sends");
    const auto& sel = e->actor->selections();
    ASSERT_FALSE(sel.empty());
    EXPECT_TRUE(is_direct(sel.back().remote)) << t.logs();
    const auto& got = (e == &t.c ? t.s : t.c).node->receipts();
    EXPECT_EQ(got.distinct(), kCount) << "lost " << kCount - got.distinct();
    // Copies come only from the fan-out before the first selection; a switch itself sends nothing twice.
    const Instant first_selection = sel.front().at;
    for (const auto& [seq, copies] : got.copies)
      if (copies > 1) {
        EXPECT_LT(begin + std::chrono::milliseconds(seq), first_selection) << seq;
      }
    EXPECT_GT(e->relay_link->up.counters().delivered, 0u);
  }
  t.finish();
}

TEST(SimLinkScenario, DirectPathBelowTheCarriedSizeNeverOpens) {
  const auto seed = scenario_seed(13);
  struct Case {
    const char* name;
    std::size_t mtu;
    bool opens;
  };
  for (const auto& c : {Case{"MTU 1300", 1300, false}, Case{"MTU 1400", 1400, true}}) {
    SCOPED_TRACE(c.name);
    Scenario t(seed, {.nat = NatKind::EimEif}, {.nat = NatKind::None});
    t.c.access().set({.delay = 10ms, .mtu = c.mtu});
    t.start();
    constexpr std::uint64_t kCount = 3000;
    t.stream_both_ways(kCount, 5ms, quic::path::kCarriedUdpPayload);
    t.net.run_for(std::chrono::milliseconds(5 * kCount) + 2s);
    EXPECT_EQ(is_direct(t.c.actor->selected_remote()), c.opens) << t.logs();
    EXPECT_EQ(is_direct(t.s.actor->selected_remote()), c.opens) << t.logs();
    EXPECT_EQ(t.s.node->receipts().distinct(), kCount);
    EXPECT_EQ(t.c.node->receipts().distinct(), kCount);
    if (!c.opens) {
      for (const auto& e : events_of<quic::Established>(*t.c.node)) {
        auto p = t.c.node->layer().paths().path(e.id);
        EXPECT_TRUE(!p || relay_mapped_peer(p->remote)) << t.logs();
      }
      EXPECT_GT(t.c.access().up.counters().mtu_drops + t.c.access().down.counters().mtu_drops, 0u);
    }
    t.finish();
  }
}

TEST(SimLinkScenario, ClientNatChangesItsPort) {
  const auto seed = scenario_seed(14);
  Scenario t(seed, {.nat = NatKind::EimApdf}, {.nat = NatKind::None});
  ASSERT_TRUE(t.reach_direct()) << t.logs();
  const SocketAddr before = *t.s.actor->selected_remote();
  const auto old_id = *t.s.actor->selected();

  // The server streams to the client every 10 ms throughout.
  const Instant begin = t.net.now();
  constexpr std::uint64_t kCount = 3000;
  for (std::uint64_t i = 0; i < kCount; ++i)
    t.net.at(begin + std::chrono::milliseconds(10) * i, [&t, i] { t.s.node->send_app(i, 1200); }, "test datagram");
  t.net.run_for(5s);
  const Instant change = t.net.now();
  t.c.nat->change_ports();
  t.net.run_for(std::chrono::milliseconds(10 * kCount) - 5s + 2s);

  const auto abandoned = events_of<quic::Abandoned>(*t.s.node);
  ASSERT_EQ(abandoned.size(), 1u) << t.logs();
  EXPECT_EQ(abandoned[0].id, old_id);
  EXPECT_EQ(abandoned[0].reason.kind, quic::PathAbandonReason::Kind::UnusableAfterNetworkChange);
  ASSERT_TRUE(is_direct(t.s.actor->selected_remote())) << t.logs();
  EXPECT_NE(*t.s.actor->selected_remote(), before);

  // The longest silence at the client after the change: one keep-alive interval and a round trip at most.
  const auto& arrivals = t.c.node->receipts().arrivals;
  Instant last = change;
  Duration gap{};
  for (const auto& [at, seq] : arrivals)
    if (at > change) gap = std::max(gap, at - last), last = at;
  EXPECT_LE(gap, quic::path::kMaxKeepAliveInterval + 120ms + 20ms) << t.logs();
  EXPECT_GT(last, change + 20s) << "traffic flows again";
  t.finish();
}

// A peer advertises 32 victims' addresses and replaces them every 100 ms for 60 s (a client also starts a round
// each time); the honest side's probes to each victim stay within the endpoint-wide cap per prefix.
TEST(SimLinkScenario, ChurningPeerStaysInsideTheCaps) {
  const auto seed = scenario_seed(15);
  for (bool malicious_client : {true, false}) {
    SCOPED_TRACE(malicious_client ? "malicious client" : "malicious server");
    Scenario t(seed, {.nat = NatKind::None}, {.nat = NatKind::None});
    std::vector<Host*> victims;
    for (int i = 0; i < 32; ++i)
      victims.push_back(&t.net.host(t.wan, "192.0.2." + std::to_string(100 + i), "victim " + std::to_string(i)));
    t.start();
    Scenario::End& bad = malicious_client ? t.c : t.s;
    Scenario::End& good = malicious_client ? t.s : t.c;
    std::vector<SocketAddr> advertised;
    std::uint16_t port = 1000;
    const Instant begin = t.net.now();
    for (int step = 0; step < 600; ++step)
      t.net.at(begin + std::chrono::milliseconds(100) * step, [&, step] {
        for (const auto& a : advertised) (void)bad.node->remove_local_candidate(a);
        advertised.clear();
        for (auto* v : victims) {
          advertised.emplace_back(v->ip(), static_cast<std::uint16_t>(port + step));
          (void)bad.node->add_local_candidate(advertised.back());
        }
        if (malicious_client) (void)bad.node->start_nat_traversal_round();
      }, "churn");
    t.net.run_for(61s);

    // 48 packets per prefix within any 10 s: over 61 s at most 7 such windows.
    const std::uint64_t cap_packets = quic::path::kPrefixPacketCap * 7;
    std::uint64_t total = 0;
    for (auto* v : victims) {
      const auto& got = v->link().down.counters();
      EXPECT_LE(got.delivered, cap_packets) << v->name();
      EXPECT_LE(got.bytes, cap_packets * quic::path::kCarriedUdpPayload) << v->name();
      total += got.delivered;
      auto it = good.node->control_bytes_to().find(v->ip());
      if (it != good.node->control_bytes_to().end()) {
        EXPECT_LE(it->second, cap_packets * quic::path::kCarriedUdpPayload);
      }
    }
    EXPECT_GT(total, 0u) << "the honest side did probe";
    EXPECT_GT(good.node->budget_refusals(), 0u);
    t.finish();
  }
}


std::optional<Instant> abandoned_at(const PeerNode& n, PathId id, quic::PathAbandonReason::Kind kind) {
  for (const auto& e : n.path_events())
    if (auto* a = std::get_if<quic::Abandoned>(&e.event); a && a->id == id && a->reason.kind == kind) return e.at;
  return std::nullopt;
}

TEST(SimLinkScenario, OpenPathOverALinkThatLosesEverything) {
  const auto seed = scenario_seed(16);
  Scenario t(seed, {.nat = NatKind::None}, {.nat = NatKind::None});
  t.start(false);
  t.net.run_for(1s);
  t.c.access().up.params.loss = 1.0;
  const auto lost_before = t.c.access().up.counters().lost;
  const Instant opened = t.net.now();
  auto id = t.c.node->open_path(SocketAddr(t.s.host->ip(), t.s.socket->port()), quic::PathStatus::Backup);
  ASSERT_TRUE(id.has_value());
  t.net.run_for(10s);
  auto at = abandoned_at(*t.c.node, *id, quic::PathAbandonReason::Kind::ValidationFailed);
  ASSERT_TRUE(at) << t.logs();
  EXPECT_EQ(*at - opened, quic::path::kValidationGiveUp);
  EXPECT_EQ(t.c.access().up.counters().lost - lost_before, quic::path::kValidationOffsets.size());
  t.finish();
}

TEST(SimLinkScenario, CutPathsTimeOutAfterTheirIdleTimeout) {
  const auto seed = scenario_seed(17);
  Scenario t(seed, {.nat = NatKind::None}, {.nat = NatKind::None});
  ASSERT_TRUE(t.reach_direct()) << t.logs();
  const PathId direct = *t.c.actor->selected();

  const Instant cut = t.net.now();
  t.c.access().set({.delay = 30ms, .loss = 1.0});
  t.net.run_for(20s);
  auto at = abandoned_at(*t.c.node, direct, quic::PathAbandonReason::Kind::TimedOut);
  ASSERT_TRUE(at) << t.logs();
  // Last heard at most one keep-alive interval and a round trip before the cut; the time-out itself falls on the
  // deadline grid, at most one step late.
  EXPECT_LE(*at, cut + quic::path::kDefaultIdleTimeout + quic::kDeadlineGrid) << t.logs();
  EXPECT_GE(*at, cut + quic::path::kDefaultIdleTimeout - quic::path::kMaxKeepAliveInterval - 120ms) << t.logs();
  ASSERT_TRUE(t.c.actor->selected_remote() && relay_mapped_peer(*t.c.actor->selected_remote())) << t.logs();

  const PathId relay = *t.c.actor->selected();
  ASSERT_TRUE(t.c.node->set_path_max_idle_timeout(relay, 30s).has_value());
  const Instant relay_cut = t.net.now();
  t.c.relay_link->set({.delay = 50ms, .loss = 1.0});
  t.net.run_for(40s);
  at = abandoned_at(*t.c.node, relay, quic::PathAbandonReason::Kind::TimedOut);
  ASSERT_TRUE(at) << t.logs();
  EXPECT_LE(*at, relay_cut + 30s + quic::kDeadlineGrid);
  EXPECT_GE(*at, relay_cut + 30s - quic::path::kMaxKeepAliveInterval - 200ms);
  t.finish();
}

// Keep-alives hold a NAT mapping that times out after 10 s for half an hour.
TEST(SimLinkScenario, KeepAlivesHoldAShortNatMapping) {
  const auto seed = scenario_seed(18);
  Scenario t(seed, {.nat = NatKind::EimApdf, .mapping_timeout = 10s}, {.nat = NatKind::EimApdf, .mapping_timeout = 10s});
  ASSERT_TRUE(t.reach_direct()) << t.logs();
  const PathId c_path = *t.c.actor->selected(), s_path = *t.s.actor->selected();
  t.net.run_for(30min);
  EXPECT_EQ(t.c.actor->selected(), c_path) << t.logs();
  EXPECT_EQ(t.s.actor->selected(), s_path) << t.logs();
  for (const auto& a : events_of<quic::Abandoned>(*t.c.node)) EXPECT_NE(a.id, c_path) << t.logs();
  for (const auto& a : events_of<quic::Abandoned>(*t.s.node)) EXPECT_NE(a.id, s_path) << t.logs();
  EXPECT_EQ(t.c.nat->counters().expired, 0u);
  t.finish();
}

TEST(SimLinkScenario, RouteMtuDropsBelowTheCarriedSize) {
  const auto seed = scenario_seed(19);
  Scenario t(seed, {.nat = NatKind::None}, {.nat = NatKind::None});
  ASSERT_TRUE(t.reach_direct()) << t.logs();
  const PathId direct = *t.c.actor->selected();
  constexpr std::uint64_t kCount = 9000;
  const Instant begin = t.net.now();
  t.stream_both_ways(kCount, 10ms, quic::path::kCarriedUdpPayload);
  t.net.run_for(5s);
  const Instant drop = t.net.now();
  t.c.access().set({.delay = 30ms, .mtu = 1300});
  t.net.run_for(10ms * kCount - 5s + 2s);

  auto at = abandoned_at(*t.c.node, direct, quic::PathAbandonReason::Kind::ValidationFailed);
  ASSERT_TRUE(at) << t.logs();
  EXPECT_LE(*at - drop, quic::path::kSizeRecheckInterval + 2s);
  ASSERT_TRUE(t.c.actor->selected_remote() && relay_mapped_peer(*t.c.actor->selected_remote())) << t.logs();
  // Everything sent once the client moved arrives; only datagrams sent on the narrowed path are gone.
  for (PeerNode* receiver : {t.s.node.get(), t.c.node.get()}) {
    const auto& got = receiver->receipts().copies;
    for (std::uint64_t i = 0; i < kCount; ++i) {
      const Instant sent = begin + 10ms * i;
      // (Those still in flight towards the narrowed link when it narrowed are lost with it.)
      if (sent < drop - 100ms || sent > *at + 1s) {
        EXPECT_TRUE(got.contains(i)) << i;
      }
    }
  }
  t.finish();
}

TEST(SimLinkScenario, CandidateSyncConvergesAtHalfLoss) {
  const auto seed = scenario_seed(20);
  // Both symmetric: no direct path, every carrier message takes the relay, which loses half of them.
  Scenario t(seed, {.nat = NatKind::Symmetric}, {.nat = NatKind::Symmetric});
  std::vector<quic::CandidateEvent> seen;
  t.start(false);
  auto forward = std::move(t.c.node->on_candidate_event);
  t.c.node->on_candidate_event = [&](const quic::CandidateEvent& e) {
    seen.push_back(e);
    if (forward) forward(e);
  };
  for (Scenario::End* e : {&t.c, &t.s}) e->relay_link->set({.delay = 50ms, .loss = 0.5});
  const std::array first{v4("203.0.113.7", 1000), v4("203.0.113.8", 1001), v4("203.0.113.9", 1002)};
  for (const auto& a : first) ASSERT_TRUE(t.s.node->add_local_candidate(a).has_value());
  t.net.run_for(120s);
  EXPECT_EQ(t.c.node->layer().remote_candidates(), t.s.node->layer().local_candidates()) << t.logs();

  ASSERT_TRUE(t.s.node->remove_local_candidate(first[1]).has_value());
  ASSERT_TRUE(t.s.node->add_local_candidate(v4("203.0.113.10", 1003)).has_value());
  t.net.run_for(120s);
  EXPECT_EQ(t.c.node->layer().remote_candidates(), t.s.node->layer().local_candidates()) << t.logs();

  // The events are the exact differences, whatever intermediate versions were lost.
  std::set<SocketAddr> replay;
  for (const auto& e : seen) {
    if (auto* a = std::get_if<quic::AddressAdded>(&e)) {
      EXPECT_TRUE(replay.insert(a->addr).second);
    } else if (auto* r = std::get_if<quic::AddressRemoved>(&e)) {
      EXPECT_EQ(replay.erase(r->addr), 1u);
    }
  }
  auto final_set = t.c.node->layer().remote_candidates();
  ASSERT_TRUE(final_set.has_value());
  EXPECT_EQ(std::vector<SocketAddr>(replay.begin(), replay.end()).size(), final_set->size());
  for (const auto& a : *final_set) EXPECT_TRUE(replay.contains(a));
  t.finish();
}

// Loss, delay, reordering and duplication on every link: the order of each side's events holds whatever happens.
TEST(SimLinkScenario, SeededRandomRunsKeepTheEventOrder) {
  const auto base = scenario_seed(100);
  const std::array kinds{NatKind::None, NatKind::EimEif, NatKind::EimAdf, NatKind::EimApdf, NatKind::Symmetric};
  for (std::uint64_t run = 0; run < 20; ++run) {
    const std::uint64_t seed = base + run;
    SCOPED_TRACE("seed " + std::to_string(seed));
    rt::SeededRandom pick(seed);
    Scenario t(seed, {.nat = kinds[pick.below(kinds.size())]}, {.nat = kinds[pick.below(kinds.size())]});
    const LinkParams rough{.delay = 20ms, .jitter = 30ms, .loss = 0.1, .duplicate = 0.05};
    for (Scenario::End* e : {&t.c, &t.s}) {
      e->access().set(rough);
      e->relay_link->set({.delay = 40ms, .jitter = 20ms, .loss = 0.05, .duplicate = 0.05});
    }
    t.start();
    t.stream_both_ways(2000, 20ms, 1200);
    t.net.run_for(60s);
    for (Scenario::End* e : {&t.c, &t.s}) {
      std::set<std::uint32_t> established, abandoned;
      const auto& ev = e->node->path_events();
      for (std::size_t i = 0; i < ev.size(); ++i) {
        if (auto* est = std::get_if<quic::Established>(&ev[i].event)) {
          EXPECT_TRUE(established.insert(est->id.value).second) << "Established twice: " << t.logs();
          EXPECT_FALSE(abandoned.contains(est->id.value)) << t.logs();
        } else if (auto* ab = std::get_if<quic::Abandoned>(&ev[i].event)) {
          EXPECT_TRUE(abandoned.insert(ab->id.value).second) << t.logs();
          // Abandoned before Established only for a path that was still validating.
          if (!established.contains(ab->id.value)) {
            EXPECT_EQ(ab->reason.kind, quic::PathAbandonReason::Kind::ValidationFailed) << t.logs();
          }
          ASSERT_LT(i + 1, ev.size());
          auto* d = std::get_if<quic::Discarded>(&ev[i + 1].event);
          ASSERT_NE(d, nullptr) << t.logs();
          EXPECT_EQ(d->id, ab->id);
        } else if (std::holds_alternative<quic::Discarded>(ev[i].event)) {
          ASSERT_GT(i, 0u);
          EXPECT_TRUE(std::holds_alternative<quic::Abandoned>(ev[i - 1].event));
        }
      }
      // Every open path was proven by an authenticated reply of the validation size.
      for (auto id : e->node->layer().paths().open_path_ids()) {
        auto p = e->node->layer().paths().path(id);
        ASSERT_TRUE(p);
        if (!relay_mapped_peer(p->remote)) {
          EXPECT_EQ(p->stats.verified_udp_payload, quic::path::kCarriedUdpPayload);
        }
      }
    }
    // Duplicated control packets die in the replay window.
    EXPECT_GT(t.c.node->drops().count("replay") + t.s.node->drops().count("replay"), 0u) << t.logs();
    t.finish();
  }
}

}  // namespace
}  // namespace quorvel::simlink::testing
