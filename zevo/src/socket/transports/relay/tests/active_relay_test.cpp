/*
 * Drives one active relay actor by hand through its dial, connected and ended states, with a
 * manual clock and a fake connector in place of time and network. Each test queues input, calls
 * step() and checks metrics, captured logs, the home-relay status or what the fake connection was
 * given. Nothing happens between steps, so deadlines can be tested to the millisecond. Tests often
 * switch the connector to Pending before breaking a connection, so that a redial stays open and
 * does not hide the outcome.
 */
#include <gtest/gtest.h>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/transports/relay/active_relay.hpp"
#include "zevo/src/socket/transports/relay/tests/fake_relay.hpp"

namespace zevo::relay_transport {
namespace {

using namespace std::chrono_literals;
using quorvel::rt::Duration;
using quorvel::rt::Instant;
using testing::FakeConn;
using testing::FakeConnector;

// Derives a valid public key from a secret key whose first byte is `n`, so equal numbers give the
// same endpoint in each call.
EndpointId id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return SecretKey::from_bytes(b).public_key();
}

RelayUrl url(const char* s) { return RelayUrl::parse(s).value(); }

relay::ReceivedDatagrams datagram_from(std::uint8_t sender, std::size_t len = 100) {
  return {id(sender), Datagrams{std::nullopt, std::nullopt, relay::Bytes(std::vector<std::uint8_t>(len, 7))}};
}

// Holds the far ends of the actor's queues together with everything it shares. The constructor
// already takes the first step, so a test starts with the first dial made and, in the modes that
// answer at once, with its result handled.
struct ActorFixture {
  std::shared_ptr<quorvel::rt::ManualClock> clock = std::make_shared<quorvel::rt::ManualClock>();
  std::shared_ptr<quorvel::rt::SeededRandom> random = std::make_shared<quorvel::rt::SeededRandom>(7);
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<HomeRelayWatch> my_relay = std::make_shared<HomeRelayWatch>();
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  quorvel::rt::CancellationToken stop;
  RelayUrl relay = url("https://relay-a.test/");
  QueueSender<ActiveRelayQuery> prio;
  QueueSender<ActiveRelayCommand> inbox;
  QueueSender<RelaySendItem> send;
  QueueReceiver<RelayRecvDatagram> recv;
  std::unique_ptr<ActiveRelayActor> actor;
  Instant start = clock->now();

  explicit ActorFixture(FakeConnector::Mode mode = FakeConnector::Mode::Connect, bool home = false,
                        std::size_t recv_capacity = RECV_QUEUE_CAPACITY) {
    connector->mode = mode;
    // Must come before the first step: HomeRelayWatch drops status updates for a relay that is not
    // the home relay, so the states of the first dial would be lost.
    if (home) my_relay->set(RelayStatus{relay, RelayStatus::State::Connecting, nullptr});
    auto [p_tx, p_rx] = make_queue<ActiveRelayQuery>(PRIORITY_INBOX_CAPACITY);
    auto [i_tx, i_rx] = make_queue<ActiveRelayCommand>(INBOX_CAPACITY);
    auto [s_tx, s_rx] = make_queue<RelaySendItem>(SEND_QUEUE_CAPACITY);
    auto [r_tx, r_rx] = make_queue<RelayRecvDatagram>(recv_capacity);
    prio = p_tx;
    inbox = i_tx;
    send = s_tx;
    recv = std::move(r_rx);
    actor = std::make_unique<ActiveRelayActor>(ActiveRelayStart{relay, connector, std::move(p_rx), std::move(i_rx),
                                                                std::move(s_rx), r_tx, stop, metrics, my_relay, clock,
                                                                random, clock->now() + RELAY_INACTIVE_CLEANUP_TIME});
    // Wakes are ignored because the tests call step() themselves after each input.
    actor->set_waker([] {});
    if (home) command(SetHome{true});
    actor->step();
  }

  void command(ActiveRelayCommand c) { ASSERT_EQ(inbox.try_push(c), PushResult::Ok); }
  // Steps after each push, so a queue that fills up shows that the actor is not draining it.
  void queue_datagram(std::uint8_t to, std::size_t len = 50) {
    RelaySendItem item{id(to), relay, Datagrams{std::nullopt, std::nullopt, relay::Bytes(std::vector<std::uint8_t>(len, 1))}};
    ASSERT_EQ(send.try_push(item), PushResult::Ok);
    actor->step();
  }
  // Advances the clock to `t` deadline by deadline, stepping at each.
  void run_until(Instant t) {
    // Jumps from deadline to deadline instead of straight to `t`, so timers that set up further
    // timers fire in order and at their own times. The guard bounds the loop if a deadline is
    // never moved on.
    for (int guard = 0; guard < 100000 && !actor->ended(); ++guard) {
      auto d = actor->next_deadline();
      if (!d || *d > t) break;
      // A deadline that is already due gets its step without moving the clock back.
      if (*d > clock->now()) clock->advance(*d - clock->now());
      actor->step();
    }
    if (clock->now() < t) clock->advance(t - clock->now());
    actor->step();
  }
  void run_for(Duration d) { run_until(clock->now() + d); }

  std::optional<bool> has_route(std::uint8_t who) {
    // Shared with the reply closure, which may outlive this call when the actor does not answer
    // within the step. An empty result then means unanswered, as opposed to false for no route.
    auto answer = std::make_shared<std::optional<bool>>();
    HasRoute q{id(who), [answer](bool b) { *answer = b; }};
    EXPECT_EQ(prio.try_push(q), PushResult::Ok);
    actor->step();
    return *answer;
  }
  // Gives null for a relay that is not home, because no status is recorded then; tests that look
  // at failures build the fixture with `home` set.
  std::shared_ptr<const RelayConnectionFailure> last_failure() const {
    auto s = my_relay->get();
    return s ? s->last_failure : nullptr;
  }
};

TEST(Backoff, EachWaitLiesBetweenOneAndTwoStepsAndTheStepDoublesUpTo16s) {
  quorvel::rt::SeededRandom random(1);
  Backoff b;
  // The steps run 10 ms, 20 ms and so on to 10.24 s at i = 10. Doubling that would give 20.48 s,
  // so from i = 11 the cap of 16 s holds and a wait can reach 32 s. The factors 0.999 and 1.001
  // allow for rounding.
  double step = 0.010;
  for (int i = 0; i < 20; ++i) {
    const double got = std::chrono::duration<double>(b.next(random)).count();
    EXPECT_GE(got, step * 0.999) << "attempt " << i;
    EXPECT_LT(got, 2 * step * 1.001) << "attempt " << i;
    step = std::min(step * 2, 16.0);
  }
  b.reset();
  EXPECT_LT(b.next(random), 20ms);
}

TEST(ActiveRelay, RefusedDialsAreRetriedAfterGrowingWaits) {
  ActorFixture f(FakeConnector::Mode::Refuse);
  ASSERT_EQ(f.connector->dials, 1);
  // Refused at once: the second dial comes 10..20 ms later, the third 20..40 ms after that.
  std::vector<Duration> gaps;
  Instant last = f.clock->now();
  // A deadline need not be a dial, so the loop records a gap only when the dial count has changed.
  for (int dials = f.connector->dials; gaps.size() < 3;) {
    auto d = f.actor->next_deadline();
    ASSERT_TRUE(d);
    f.clock->advance(*d - f.clock->now());
    f.actor->step();
    if (f.connector->dials != dials) {
      dials = f.connector->dials;
      gaps.push_back(f.clock->now() - last);
      last = f.clock->now();
    }
  }
  EXPECT_GE(gaps[0], 10ms);
  EXPECT_LT(gaps[0], 20ms);
  EXPECT_GE(gaps[1], 20ms);
  EXPECT_LT(gaps[1], 40ms);
  EXPECT_GE(gaps[2], 40ms);
  EXPECT_LT(gaps[2], 80ms);
  // The first dial in the constructor and the three redials have each failed.
  EXPECT_EQ(f.metrics->relay_conns_failed.get(), 4u);
}

// A relay that went away: between refused dials the waits grow to many seconds, and datagrams queued for it in
// that time are dropped as they come, so its send queue never fills (a full one holds up every other relay's).
TEST(ActiveRelay, DatagramsQueuedWhileWaitingToRedialAreDroppedAtOnce) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Refuse, true);
  // Even at their longest, the first ten waits add up to 20.46 s (20 ms doubling to 10.24 s).
  // After 40 s the step is therefore at least 10.24 s, which leaves ample room for the check of
  // more than 2 s below.
  f.run_for(40s);
  // Right after a refused dial: the next one is seconds away.
  for (int dials = f.connector->dials; f.connector->dials == dials;) {
    auto d = f.actor->next_deadline();
    ASSERT_TRUE(d);
    f.clock->advance(*d - f.clock->now());
    f.actor->step();
  }
  ASSERT_GT(*f.actor->next_deadline() - f.clock->now(), 2s);
  // Queues 192 datagrams against a capacity of 64 with the clock standing still, so the pushes
  // succeed only if each step empties the queue.
  for (std::size_t i = 0; i < 3 * SEND_QUEUE_CAPACITY; ++i) {
    f.queue_datagram(3);
    // A fatal assertion inside queue_datagram returns from that helper alone; this check ends the
    // test as well.
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_FALSE(logs.with("Dropping datagrams to send.").empty());
  EXPECT_FALSE(f.actor->ended());
}

TEST(ActiveRelay, DialThatNeverAnswersFailsAfterTenSeconds) {
  ActorFixture f(FakeConnector::Mode::Pending, /*home=*/true);
  ASSERT_EQ(f.my_relay->get()->state, RelayStatus::State::Connecting);
  // Stops one millisecond short of DIAL_TIMEOUT, then crosses it, which pins the limit at exactly
  // 10 s.
  f.run_for(9999ms);
  EXPECT_EQ(f.metrics->relay_conns_failed.get(), 0u);
  f.run_for(1ms);
  EXPECT_EQ(f.metrics->relay_conns_failed.get(), 1u);
  auto s = f.my_relay->get();
  ASSERT_EQ(s->state, RelayStatus::State::Disconnected);
  ASSERT_TRUE(s->last_failure);
  EXPECT_EQ(s->last_failure->error.text(), "Failed to connect to relay server");
  EXPECT_EQ(s->last_failure->error.long_text(),
            "Failed to connect to relay server: timeout (>10s) trying to establish a connection");
  EXPECT_FALSE(s->last_failure->auth_denied_reason);
}

TEST(ActiveRelay, RefusedAuthenticationKeepsTheRelaysReason) {
  ActorFixture f(FakeConnector::Mode::DenyAuth, /*home=*/true);
  auto failure = f.last_failure();
  ASSERT_TRUE(failure);
  // A denied login still counts as a failed dial, as the relay client does its handshake before it
  // returns a connection. The attempt's own Handshake kind covers a connection that exists but has
  // not yet had a pong.
  EXPECT_EQ(failure->error.kind, RelayAttemptError::Kind::Dial);
  EXPECT_EQ(failure->auth_denied_reason, std::optional<std::string>("not on the list"));
}

TEST(ActiveRelay, ConnectedPingsAtOnceAndAnUnansweredPingEndsTheAttemptAsHandshake) {
  ActorFixture f(FakeConnector::Mode::Connect, /*home=*/true);
  auto conn = f.connector->last;
  ASSERT_TRUE(conn);
  EXPECT_EQ(f.my_relay->get()->state, RelayStatus::State::Connected);
  EXPECT_EQ(f.metrics->relay_conns_success.get(), 1u);
  ASSERT_TRUE(conn->last_ping());
  // Keeps a later redial from connecting and replacing the recorded failure.
  f.connector->mode = FakeConnector::Mode::Pending;
  f.run_for(5s);
  auto failure = f.last_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error.kind, RelayAttemptError::Kind::Handshake);
  EXPECT_EQ(failure->error.long_text(), "Failed to handshake with relay server: Ping timeout");
  EXPECT_EQ(f.metrics->relay_conns_closed.get(), 1u);
  EXPECT_EQ(conn->closes, 0);  // a timed-out connection is released, not closed
  // The first back-off is shorter than 20 ms, so a single dial also shows that the ping timed out
  // within the last 20 ms of the five seconds.
  EXPECT_EQ(f.connector->dials, 1);  // waits its back-off first
}

TEST(ActiveRelay, AfterAPongALostConnectionIsRedialledAtOnce) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, /*home=*/true);
  auto conn = f.connector->last;
  // The pong carries the payload of the ping sent on connecting, which moves the attempt from
  // handshake to established.
  conn->deliver(relay::Pong{*conn->last_ping()});
  f.actor->step();
  f.connector->mode = FakeConnector::Mode::Pending;
  conn->end_stream();
  f.actor->step();
  EXPECT_EQ(logs.with("Lost connection to relay server: Stream closed by server.").size(), 1u);
  // Losing an established connection skips the back-off: the redial happens in the same step that
  // sees the stream end.
  EXPECT_EQ(f.connector->dials, 2);  // no wait
  EXPECT_EQ(f.my_relay->get()->state, RelayStatus::State::Connecting);
  // The back-off starts afresh: a failed dial now waits 10..20 ms.
  f.connector->pending(std::unexpected(relay::ConnectError::no_local_addr()));
  f.actor->step();
  auto d = f.actor->next_deadline();
  ASSERT_TRUE(d);
  EXPECT_LT(*d - f.clock->now(), 20ms);
}

TEST(ActiveRelay, PongWithoutMatchingPingStillCountsAsEstablished) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, /*home=*/true);
  // The payload matches no ping that was sent. The later log line says "Lost connection" and not
  // "Failed to handshake", so the pong was accepted as proof that the relay answers.
  f.connector->last->deliver(relay::Pong{{9, 9, 9, 9, 9, 9, 9, 9}});
  f.actor->step();
  f.connector->mode = FakeConnector::Mode::Pending;
  f.connector->last->end_stream();
  f.actor->step();
  EXPECT_EQ(logs.with("Lost connection to relay server: Stream closed by server.").size(), 1u);
}

TEST(ActiveRelay, SendNotFinishedIn15sEndsTheConnection) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, /*home=*/true);
  auto conn = f.connector->last;
  // Answering the first ping keeps its timeout from ending the connection before the send timeout
  // can.
  conn->deliver(relay::Pong{*conn->last_ping()});
  conn->auto_complete_sends = false;
  f.actor->step();
  f.queue_datagram(5, 1200);
  ASSERT_EQ(conn->datagram_sends(), 1u);
  // The bytes are counted when the send is handed over, although it has not finished.
  EXPECT_EQ(f.metrics->send_relay.get(), 1200u);
  // During the stuck send, route queries are still answered and received datagrams still delivered.
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_EQ(f.has_route(9), std::optional<bool>(true));
  EXPECT_TRUE(f.recv.try_pop());
  f.connector->mode = FakeConnector::Mode::Pending;
  // The clock has not moved since the send began, so 14 s must still pass quietly and the
  // fifteenth second must bring the timeout.
  f.run_for(14s);
  EXPECT_TRUE(logs.with("Lost connection to relay server: Send timeout").empty());
  f.run_for(1s);
  EXPECT_EQ(logs.with("Lost connection to relay server: Send timeout").size(), 1u);
}

TEST(ActiveRelay, RouteAnswersFollowTheSendersTheRelayDelivers) {
  ActorFixture f(FakeConnector::Mode::Pending);
  EXPECT_EQ(f.has_route(9), std::optional<bool>(false));  // dialing
  // Answers the dial held open by the Pending mode, and stores the connection in `last` because
  // the fake was not the one to create it.
  f.connector->pending(DialOutcome(f.connector->last = std::make_shared<FakeConn>()));
  f.actor->step();
  auto conn = f.connector->last;
  EXPECT_EQ(f.has_route(9), std::optional<bool>(false));
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_EQ(f.has_route(9), std::optional<bool>(true));
  // Removes the route but not the actor's memory of who sent last. Routes are added when the
  // sender changes, which explains the two checks that follow.
  conn->deliver(relay::EndpointGone{id(9)});
  f.actor->step();
  EXPECT_EQ(f.has_route(9), std::optional<bool>(false));
  // Still the last sender: not put back.
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_EQ(f.has_route(9), std::optional<bool>(false));
  // Another sender in between: put back.
  conn->deliver(datagram_from(8));
  f.actor->step();
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_EQ(f.has_route(9), std::optional<bool>(true));
  EXPECT_EQ(f.has_route(8), std::optional<bool>(true));
}

TEST(ActiveRelay, FullReceiveQueueDropsWithAWarningAndKeepsTheConnection) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, false, /*recv_capacity=*/1);
  auto conn = f.connector->last;
  conn->deliver(datagram_from(9));
  f.actor->step();
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_EQ(logs.with("Dropping received relay packet: channel full").size(), 1u);
  EXPECT_TRUE(f.recv.try_pop());
  // Popping made room for one item again, so this datagram must arrive; the drop before it was
  // confined to a single datagram.
  conn->deliver(datagram_from(9));
  f.actor->step();
  EXPECT_TRUE(f.recv.try_pop());
  EXPECT_FALSE(f.actor->ended());
}

TEST(ActiveRelay, LocalAddressCheck) {
  struct Case {
    const char* name;
    std::optional<IpAddr> local;
    bool listed;
    const char* failure;  // null: a ping is sent and the connection stays
  };
  const auto ip = boost::asio::ip::make_address("192.0.2.10");
  const Case cases[] = {
      {"listed", ip, true, nullptr},
      {"gone", ip, false, "Failed to handshake with relay server: Local IP no longer valid"},
      {"none", std::nullopt, true, "Failed to handshake with relay server: No local address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActorFixture f(FakeConnector::Mode::Connect, true);
    auto conn = f.connector->last;
    // Replaces the local address after connecting, so the check sees a value that the dial did
    // not.
    conn->local = c.local;
    const auto sends = conn->sends.size();
    f.command(CheckLocalAddrs{c.listed ? std::vector<IpAddr>{boost::asio::ip::make_address("10.0.0.1"), ip}
                                       : std::vector<IpAddr>{boost::asio::ip::make_address("10.0.0.1")}});
    f.connector->mode = FakeConnector::Mode::Pending;
    f.actor->step();
    if (!c.failure) {
      // One additional send is the ping that probes the connection; last_ping() alone would prove
      // little, since connecting already sent one.
      EXPECT_EQ(conn->sends.size(), sends + 1);
      EXPECT_TRUE(conn->last_ping());
      EXPECT_FALSE(f.last_failure());
    } else {
      ASSERT_TRUE(f.last_failure());
      EXPECT_EQ(f.last_failure()->error.long_text(), c.failure);
      // A connection given up over its address is closed, unlike one whose ping timed out.
      EXPECT_EQ(conn->closes, 1);
    }
  }
}

TEST(ActiveRelay, Inactivity) {
  struct Case {
    const char* name;
    FakeConnector::Mode mode;
    bool home;
    bool traffic_while_dialing;  // a datagram queued every second
    bool ends;
  };
  const Case cases[] = {
      {"home relay, connected, idle", FakeConnector::Mode::Connect, true, false, false},
      {"home relay, dials time out", FakeConnector::Mode::Pending, true, false, false},
      {"non-home, connected, idle", FakeConnector::Mode::Connect, false, false, true},
      {"non-home, dials refused", FakeConnector::Mode::Refuse, false, false, true},
      {"non-home, dials time out", FakeConnector::Mode::Pending, false, false, true},
      {"non-home, dials time out, datagrams queued", FakeConnector::Mode::Pending, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zevo::testing::LogCapture logs;
    // The 130 rounds of one second below outlast the 95 s bound, so an actor that has to end gets
    // the time for it, and one that has to stay passes its 60 s deadline twice over.
    ActorFixture f(c.mode, c.home);
    if (c.mode == FakeConnector::Mode::Connect) {
      // Answer every ping so only inactivity can end the connection.
      for (int i = 0; i < 130 && !f.actor->ended(); ++i) {
        if (auto p = f.connector->last->last_ping(); p && f.connector->last->reader) {
          f.connector->last->deliver(relay::Pong{*p});
        }
        f.run_for(1s);
      }
    } else {
      for (int i = 0; i < 130 && !f.actor->ended(); ++i) {
        // A datagram each second must keep pushing the inactivity deadline back, even though no
        // dial ever succeeds.
        if (c.traffic_while_dialing) f.queue_datagram(3);
        f.run_for(1s);
      }
    }
    EXPECT_EQ(f.actor->ended(), c.ends);
    if (c.ends) {
      // The first dialing state after the 60 s deadline; waits between dials are at most 32 s.
      EXPECT_LE(f.clock->now() - f.start, 95s);
      const bool running = !logs.with("Inactive for 60s, exiting (running).").empty();
      const bool dialing = !logs.with("Inactive, exiting.").empty();
      // The two ends log different lines, which shows whether the actor gave up while connected or
      // between connections.
      EXPECT_TRUE(c.mode == FakeConnector::Mode::Connect ? running : dialing);
    }
  }
}

TEST(ActiveRelay, HomeFlagOffLetsAPassedDeadlineEndTheActor) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, true);
  // Seventy seconds take a home relay past its 60 s deadline without ending it. Turning the flag
  // off must then end the actor in one step, with no further waiting.
  for (int i = 0; i < 70; ++i) {
    if (auto p = f.connector->last->last_ping(); p && f.connector->last->reader) f.connector->last->deliver(relay::Pong{*p});
    f.run_for(1s);
  }
  EXPECT_FALSE(f.actor->ended());
  f.command(SetHome{false});
  f.command(SetHome{false});
  f.actor->step();
  EXPECT_TRUE(f.actor->ended());
  EXPECT_EQ(logs.with("home_changed").size(), 2u);  // on to true at start, then off once
}

TEST(ActiveRelay, StopWinsOverQueuedWork) {
  zevo::testing::LogCapture logs;
  ActorFixture f(FakeConnector::Mode::Connect, true);
  auto conn = f.connector->last;
  RelaySendItem item{id(3), f.relay, Datagrams{std::nullopt, std::nullopt, relay::Bytes(std::vector<std::uint8_t>(5, 1))}};
  // Pushed directly and not through queue_datagram, which would step at once. This way the
  // datagram and the stop are both waiting when the next step begins.
  ASSERT_EQ(f.send.try_push(item), PushResult::Ok);
  f.stop.cancel();
  f.actor->step();
  EXPECT_TRUE(f.actor->ended());
  EXPECT_EQ(conn->datagram_sends(), 0u);
  EXPECT_EQ(conn->closes, 1);
  EXPECT_EQ(logs.with("Shutdown.").size(), 1u);
  // An ended actor closes its queues for the relay actor.
  EXPECT_TRUE(f.inbox.is_closed());
}

TEST(ActiveRelay, TwoPingsFromTheRelayAreAnsweredWithTheSecondPayload) {
  ActorFixture f(FakeConnector::Mode::Connect, true);
  auto conn = f.connector->last;
  conn->auto_complete_sends = false;
  // With automatic completion off this send stays open, so neither pong can go out until the test
  // finishes it below.
  f.queue_datagram(4);  // holds the loop in a send
  conn->deliver(relay::Ping{{1, 1, 1, 1, 1, 1, 1, 1}});
  f.actor->step();
  conn->deliver(relay::Ping{{2, 2, 2, 2, 2, 2, 2, 2}});
  f.actor->step();
  const auto before = conn->sends.size();
  conn->sends.back().done(std::nullopt);
  f.actor->step();
  // One send, not two: the actor holds a single pong to be sent, and the second ping replaces the
  // payload of the first.
  ASSERT_EQ(conn->sends.size(), before + 1);
  auto* pong = std::get_if<relay::Pong>(&conn->sends.back().msgs.at(0));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data[0], 2);
}

TEST(ActiveRelay, RateLimitIsCountedOncePerConnection) {
  ActorFixture f(FakeConnector::Mode::Connect, true);
  auto conn = f.connector->last;
  // Three equal statuses on one connection must leave the counter at 1, so repeated notices do not
  // inflate it.
  for (int i = 0; i < 3; ++i) {
    conn->deliver(relay::Status::from_byte(2));
    f.actor->step();
  }
  EXPECT_EQ(f.metrics->relay_conns_ratelimited.get(), 1u);
}

}  // namespace
}  // namespace zevo::relay_transport
