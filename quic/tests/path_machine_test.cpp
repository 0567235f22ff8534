// One path's timing rules on virtual time: validation, keep-alives, idle time-out, size re-checks, the server's
// yielding to the client's probes, and how peer messages move the path.
#include "quic/path/path_machine.hpp"
#include "quic/deadline_queue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "path_test_support.hpp"
#include "rt/random.hpp"

namespace quorvel::quic::path {
namespace {

using namespace testing;

const SocketAddr kDirect = addr("::ffff:198.51.100.7", 4000);
const SocketAddr kRelay = addr("fd15:70a:510b:1:1:2:3:4", 12345);

struct Fixture {
  explicit Fixture(Side side = Side::Client, SocketAddr remote = kDirect, PathStatus status = PathStatus::Backup)
      : m(PathMachineConfig{PathId{3}, remote, std::nullopt, *path_kind(remote), side, status, 77, 10, 333ms}, kT0,
          random) {}
  // Answers the probe `p` at `at` with its own size (or `size`).
  Actions reply(const SendOnPath& p, Instant at, std::optional<std::size_t> size = std::nullopt,
                std::optional<SocketAddr> observed = std::nullopt) {
    Actions out;
    m.handle_reply(at, Arrival{p.to, std::nullopt, ++peer_seq, size.value_or(p.pad_to)},
                   ProbeReply{std::get<Probe>(p.msg).txid, observed}, out);
    log.insert(log.end(), out.begin(), out.end());
    now = std::max(now, at);
    return out;
  }
  rt::SeededRandom random{7};
  PathMachine m;
  Instant now = kT0;
  std::uint64_t peer_seq = 10;
  Actions log;
};

// Times (from kT0) of every probe sent while running to `until`.
std::vector<Duration> probe_times(PathMachine& m, Instant until, std::vector<SendOnPath>* sent = nullptr,
                                  Actions* all = nullptr) {
  std::vector<Duration> times;
  run_until(m, kT0, until, [&](Instant t, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a)) {
      times.push_back(t - kT0);
      if (sent) sent->push_back(s);
    }
    if (all) all->insert(all->end(), a.begin(), a.end());
  });
  return times;
}

TEST(PathMachine, ValidationScheduleAndGiveUp) {
  for (const SocketAddr& remote : {kDirect, kRelay}) {
    SCOPED_TRACE(socket_addr_text(remote));
    Fixture f(Side::Client, remote);
    std::vector<SendOnPath> sent;
    Actions all;
    EXPECT_EQ(probe_times(f.m, kT0 + 4999ms, &sent, &all),
              (std::vector<Duration>{0ms, 250ms, 750ms, 1750ms, 3750ms}));
    for (const auto& s : sent) {
      EXPECT_EQ(s.pad_to, remote == kRelay ? 72u : 1350u);
      EXPECT_TRUE(s.unvalidated_destination);
      EXPECT_EQ(s.to, remote);
      EXPECT_EQ(std::get<Probe>(s.msg).path_tag, 77u);
    }
    EXPECT_TRUE(path_events(all).empty());
    Actions end;
    run_until(f.m, kT0 + 4999ms, kT0 + 5s, [&](Instant t, const Actions& a) {
      EXPECT_EQ(t, kT0 + 5s);
      end.insert(end.end(), a.begin(), a.end());
    });
    ASSERT_EQ(event_texts(end).size(), 2u);
    EXPECT_EQ(event_texts(end)[0], "Abandoned { id: PathId(3), reason: ValidationFailed }");
    EXPECT_TRUE(std::holds_alternative<Discarded>(path_events(end)[1]));
    EXPECT_EQ(f.m.state(), PathState::Abandoned);
    EXPECT_EQ(f.m.stats().probes_sent, 5u);
    EXPECT_EQ(f.m.stats().probes_lost, 5u);
    EXPECT_FALSE(f.m.next_deadline());
  }
}

TEST(PathMachine, ReplyOpensWithExactRtt) {
  Fixture f(Side::Client, kDirect, PathStatus::Available);
  std::vector<SendOnPath> sent;
  probe_times(f.m, kT0, &sent);
  ASSERT_EQ(sent.size(), 1u);
  // A reply of another size proves nothing: no sample, no transition.
  EXPECT_TRUE(f.reply(sent[0], kT0 + 200ms, 72).empty());
  EXPECT_EQ(f.m.state(), PathState::Validating);
  const Actions out = f.reply(sent[0], kT0 + 300ms, std::nullopt, addr("203.0.113.9", 5000));
  EXPECT_EQ(event_texts(out), (std::vector<std::string>{"Established { id: PathId(3) }",
                                                         "ObservedAddr { id: PathId(3), addr: 203.0.113.9:5000 }"}));
  // An Available path tells the peer at once.
  const auto statuses = sends_of<StatusMsg>(out);
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(std::get<StatusMsg>(statuses[0].msg).status, 1);
  EXPECT_EQ(f.m.state(), PathState::Open);
  EXPECT_EQ(f.m.stats().rtt, 300ms);
  EXPECT_EQ(f.m.stats().latest_rtt, 300ms);
  EXPECT_EQ(f.m.stats().min_rtt, 300ms);
  EXPECT_EQ(f.m.stats().rtt_var, 150ms);
  EXPECT_EQ(f.m.stats().verified_udp_payload, 1350u);
  // A second reply with the same observed address reports nothing new.
  EXPECT_TRUE(f.reply(sent[0], kT0 + 400ms).empty());
}

// Opens the path with a reply at 300 ms and returns the fixture.
void open_at_300ms(Fixture& f) {
  std::vector<SendOnPath> sent;
  probe_times(f.m, kT0, &sent);
  f.reply(sent.at(0), kT0 + 300ms);
  ASSERT_EQ(f.m.state(), PathState::Open);
}

TEST(PathMachine, KeepAlivesAndIdleTimeout) {
  Fixture f;
  open_at_300ms(f);
  std::vector<Duration> keep_alive_times;
  Instant t = kT0 + 300ms;
  Actions all;
  run_until(f.m, t, kT0 + 300ms + 15s - 1ns, [&](Instant at, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a))
      if (s.pad_to == 72) keep_alive_times.push_back(at - kT0);
    all.insert(all.end(), a.begin(), a.end());
  });
  // Keep-alives every 5 s from the last probe, pulled back onto the 500 ms grid (10.9 s → 10.5 s); each unanswered
  // one gets one fast re-probe after max(3 × 300 ms, 200 ms), which is exact.
  EXPECT_EQ(keep_alive_times, (std::vector<Duration>{5s, 5900ms, 10500ms, 11400ms}));
  EXPECT_TRUE(path_events(all).empty()) << "not a nanosecond early";
  // The time-out (15.3 s after the last reply) waits for the next grid step, 15.5 s, and no longer.
  Actions end;
  Instant abandoned_at{};
  run_until(f.m, kT0 + 300ms + 15s - 1ns, kT0 + 300ms + 15s + kDeadlineGrid, [&](Instant at, const Actions& a) {
    if (end.empty()) abandoned_at = at;
    end.insert(end.end(), a.begin(), a.end());
  });
  ASSERT_FALSE(event_texts(end).empty());
  EXPECT_EQ(event_texts(end)[0], "Abandoned { id: PathId(3), reason: TimedOut }");
  EXPECT_EQ(abandoned_at, kT0 + 15500ms);
}

TEST(PathMachine, AnsweredKeepAlivesKeepThePathAndRecheckItsSize) {
  Fixture f;
  open_at_300ms(f);
  Instant now = kT0 + 300ms;
  std::vector<std::pair<Duration, std::size_t>> probes;
  bool answer_big = true;
  Actions events;
  for (int guard = 0; guard < 1000 && f.m.live(); ++guard) {
    auto d = f.m.next_deadline();
    if (!d || *d > kT0 + 200s) break;
    now = std::max(now, *d);
    Actions out;
    f.m.on_timeout(now, out);
    for (const auto& s : sends_of<Probe>(out)) {
      probes.push_back({now - kT0, s.pad_to});
      if (s.pad_to == 72 || answer_big) f.reply(s, now + 20ms);
    }
    for (auto& e : path_events(out)) events.push_back(EmitPath{e});
    if (now > kT0 + 150s) answer_big = false;  // the route's MTU drops
  }
  // Re-checks padded to 1350 every 60 s after the path opened, pulled back onto the 500 ms grid (60.3 s → 60 s);
  // the third one (at 180 s, after the drop) goes unanswered at all three exact offsets and the path is abandoned
  // 1750 ms after it began.
  std::vector<Duration> rechecks;
  for (const auto& [t, size] : probes)
    if (size == 1350) rechecks.push_back(t);
  EXPECT_EQ(rechecks, (std::vector<Duration>{60s, 120s, 180s, 180250ms, 180750ms}));
  ASSERT_EQ(event_texts(events).size(), 2u);
  EXPECT_EQ(event_texts(events)[0], "Abandoned { id: PathId(3), reason: ValidationFailed }");
  EXPECT_EQ(now, kT0 + 180s + 1750ms);
}

TEST(PathMachine, IdleTimeoutSetsKeepAliveInterval) {
  struct Case {
    Duration idle;
    Duration keep_alive;
  };
  for (const Case c : {Case{30s, 5s}, Case{6s, 2s}, Case{15s, 5s}}) {
    SCOPED_TRACE(c.idle.count());
    Fixture f;
    open_at_300ms(f);
    f.m.set_idle_timeout(kT0 + 1s, c.idle);
    EXPECT_EQ(f.m.keep_alive_interval(), c.keep_alive);
    // The idle timer restarts from the call.
    Actions all;
    run_until(f.m, kT0 + 1s, kT0 + 1s + c.idle - 1ns, [&](Instant, const Actions& a) {
      all.insert(all.end(), a.begin(), a.end());
    });
    EXPECT_TRUE(path_events(all).empty());
    const auto keep_alives = sends_of<Probe>(all);
    ASSERT_FALSE(keep_alives.empty());
  }
}

TEST(PathMachine, ServerYieldsToClientProbes) {
  Fixture f(Side::Server);
  open_at_300ms(f);
  Instant now = kT0 + 300ms;
  std::vector<Duration> server_probes;
  // The client probes every 5 s for 30 s: the server sends no keep-alive of its own.
  for (Instant client = kT0 + 1s; client <= kT0 + 31s; client += 5s) {
    run_until(f.m, now, client, [&](Instant t, const Actions& a) {
      if (!sends_of<Probe>(a).empty()) server_probes.push_back(t - kT0);
    });
    now = client;
    f.m.handle_probe(client, Arrival{kDirect, std::nullopt, ++f.peer_seq, 72}, Probe{1, 5, 0});
  }
  EXPECT_TRUE(server_probes.empty());
  // The client falls silent after its probe at 31 s: the server probes 7.5 s later.
  run_until(f.m, now, kT0 + 40s, [&](Instant t, const Actions& a) {
    if (!sends_of<Probe>(a).empty()) server_probes.push_back(t - kT0);
  });
  ASSERT_FALSE(server_probes.empty());
  EXPECT_EQ(server_probes[0], 38500ms);
}

TEST(PathMachine, ServerTakesTheClientsRttHintOnlyWhileItDoesNotProbe) {
  Fixture f(Side::Server);
  open_at_300ms(f);  // the server's own validation probe: 300 ms
  // The server probed 300 ms ago: its own measurement stands.
  f.m.handle_probe(kT0 + 600ms, Arrival{kDirect, std::nullopt, 20, 72}, Probe{1, 5, 40'000});
  EXPECT_EQ(f.m.stats().rtt, 300ms);
  // Suppressed: no server probe within the last interval, and the hint is adopted.
  f.m.handle_probe(kT0 + 5100ms, Arrival{kDirect, std::nullopt, 21, 72}, Probe{2, 5, 40'000});
  EXPECT_EQ(f.m.stats().rtt, 40ms);
  // A client never takes hints.
  Fixture c(Side::Client);
  open_at_300ms(c);
  c.m.handle_probe(kT0 + 5100ms, Arrival{kDirect, std::nullopt, 21, 72}, Probe{2, 5, 40'000});
  EXPECT_EQ(c.m.stats().rtt, 300ms);
}

TEST(PathMachine, PeerAbandonAndStatus) {
  struct Case {
    const char* name;
    std::uint64_t seq;
    bool abandons;
  };
  // The path was created when the peer's highest sequence number was 10.
  for (const Case c : {Case{"older than the path", 9, false}, Case{"at creation", 10, true}, Case{"newer", 11, true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    open_at_300ms(f);
    Actions out;
    f.m.handle_abandon(kT0 + 1s, Arrival{kDirect, std::nullopt, c.seq, 46}, AbandonMsg{0x3e}, out);
    if (c.abandons) {
      ASSERT_EQ(event_texts(out).size(), 2u);
      EXPECT_EQ(event_texts(out)[0], "Abandoned { id: PathId(3), reason: RemoteAbandoned { error_code: 62 } }");
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  Fixture f;
  Actions early;
  // A STATUS heard while validating is reported right after Established.
  f.m.handle_status(kT0 + 10ms, Arrival{kDirect, std::nullopt, 11, 43}, StatusMsg{2, 1}, early);
  EXPECT_TRUE(early.empty());
  std::vector<SendOnPath> sent;
  probe_times(f.m, kT0, &sent);
  EXPECT_EQ(event_texts(f.reply(sent[0], kT0 + 300ms)),
            (std::vector<std::string>{"Established { id: PathId(3) }", "RemoteStatus { id: PathId(3), status: Backup }"}));
  Actions out;
  f.m.handle_status(kT0 + 1s, Arrival{kDirect, std::nullopt, 13, 43}, StatusMsg{1, 2}, out);
  f.m.handle_status(kT0 + 1s, Arrival{kDirect, std::nullopt, 14, 43}, StatusMsg{1, 2}, out);  // same sequence
  f.m.handle_status(kT0 + 1s, Arrival{kDirect, std::nullopt, 15, 43}, StatusMsg{2, 1}, out);  // older
  EXPECT_EQ(event_texts(out), (std::vector<std::string>{"RemoteStatus { id: PathId(3), status: Available }"}));
}

TEST(PathMachine, StatusChangesAndClose) {
  Fixture f;
  open_at_300ms(f);
  Actions out;
  EXPECT_EQ(f.m.set_status(PathStatus::Backup, out), PathStatus::Backup);
  EXPECT_TRUE(out.empty()) << "no change, nothing sent";
  EXPECT_EQ(f.m.set_status(PathStatus::Available, out), PathStatus::Backup);
  EXPECT_EQ(f.m.set_status(PathStatus::Backup, out), PathStatus::Available);
  const auto statuses = sends_of<StatusMsg>(out);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_LT(std::get<StatusMsg>(statuses[0].msg).seq, std::get<StatusMsg>(statuses[1].msg).seq);
  Actions closed;
  f.m.close(kT0 + 2s, 0x3e, closed);
  ASSERT_EQ(sends_of<AbandonMsg>(closed).size(), 1u);
  EXPECT_EQ(event_texts(closed)[0], "Abandoned { id: PathId(3), reason: ApplicationClosed { error_code: 62 } }");
  EXPECT_FALSE(f.m.next_deadline());
}

TEST(PathMachine, PingSendsTheNextProbeNow) {
  Fixture f;
  open_at_300ms(f);
  f.m.ping(kT0 + 1s);
  std::vector<Duration> times;
  run_until(f.m, kT0 + 1s, kT0 + 1s, [&](Instant t, const Actions& a) {
    for (const auto& s : sends_of<Probe>(a)) {
      times.push_back(t - kT0);
      EXPECT_EQ(s.pad_to, 72u);
      EXPECT_FALSE(s.unvalidated_destination);
    }
  });
  EXPECT_EQ(times, (std::vector<Duration>{1s}));
}

struct FakeHint final : NetworkChangeHint {
  std::set<std::string> local_ips;  // addresses that still exist
  bool keep_unknown_local = true;
  mutable std::vector<std::pair<SocketAddr, std::optional<IpAddr>>> asked;
  bool keep_path_after_change(const SocketAddr& remote, std::optional<IpAddr> local) const override {
    asked.push_back({remote, local});
    if (!local) return keep_unknown_local;
    return local_ips.contains(local->to_string());
  }
  std::string debug_form() const override { return "FakeHint"; }
};

TEST(PathMachine, NetworkChangeAsksAboutTheLastArrivalsLocalIp) {
  struct Case {
    const char* name;
    std::optional<IpAddr> arrived_on;
    bool keep_unknown;
    bool abandoned;
  };
  const std::vector<Case> cases{
      {"local IP kept", ip("10.0.0.2"), true, false},
      {"local IP vanished", ip("10.0.0.3"), true, true},
      {"no local IP known, hint keeps", std::nullopt, true, false},
      {"no local IP known, hint drops", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<SendOnPath> sent;
    probe_times(f.m, kT0, &sent);
    Actions ignore;
    f.m.handle_reply(kT0 + 300ms, Arrival{kDirect, c.arrived_on, 11, 1350}, ProbeReply{std::get<Probe>(sent[0].msg).txid, {}},
                     ignore);
    FakeHint hint;
    hint.local_ips = {"10.0.0.2"};
    hint.keep_unknown_local = c.keep_unknown;
    Actions out;
    f.m.network_change(kT0 + 1s, hint, out);
    ASSERT_EQ(hint.asked.size(), 1u);
    EXPECT_EQ(hint.asked[0].first, kDirect);
    EXPECT_EQ(hint.asked[0].second, c.arrived_on);
    EXPECT_EQ(!out.empty(), c.abandoned);
    if (c.abandoned) {
      EXPECT_EQ(event_texts(out)[0], "Abandoned { id: PathId(3), reason: UnusableAfterNetworkChange }");
    }
  }
}

}  // namespace
}  // namespace quorvel::quic::path
