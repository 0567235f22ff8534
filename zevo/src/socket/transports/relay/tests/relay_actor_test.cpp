#include <gtest/gtest.h>

#include "zevo/src/socket/tests/log_capture.hpp"
#include "zevo/src/socket/transports/relay/relay_actor.hpp"
#include "zevo/src/socket/transports/relay/tests/fake_relay.hpp"

namespace zevo::relay_transport {
namespace {

using namespace std::chrono_literals;

// Builds a repeatable id: the same n gives the same key, so tests can compare ids without keeping
// them.
EndpointId id(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  return SecretKey::from_bytes(b).public_key();
}
RelayUrl url(const char* s) { return RelayUrl::parse(s).value(); }

// The test plays every active relay actor: it keeps their start values and ends them by hand.
struct FakeTask final : ActiveRelayTask {
  bool aborted = false;
  void abort() override { aborted = true; }
};

struct Started {
  ActiveRelayStart start;
  std::function<void()> on_end;
  std::shared_ptr<FakeTask> task;
  // Plays an actor that has stopped. The queue ends are released before on_end reports it, so the
  // relay actor never hears of an end while those queues still accept items.
  void end() {
    start.inbox.reset();
    start.priority_inbox.reset();
    start.send_queue.reset();
    on_end();
  }
};

struct RelayActorFixture {
  std::shared_ptr<quorvel::rt::ManualClock> clock = std::make_shared<quorvel::rt::ManualClock>();
  std::shared_ptr<SocketMetrics> metrics = std::make_shared<SocketMetrics>();
  std::shared_ptr<HomeRelayWatch> my_relay = std::make_shared<HomeRelayWatch>();
  // Holds every start in order, ended ones included, so the size counts all starts so far and
  // indexes stay valid. The shared pointers keep an entry in place when the vector grows.
  std::vector<std::shared_ptr<Started>> started;
  quorvel::rt::CancellationToken cancel;
  QueueSender<RelayActorMessage> inbox;
  QueueSender<RelaySendItem> datagrams;
  QueueReceiver<RelayRecvDatagram> recv;
  std::unique_ptr<RelayActor> actor;
  std::vector<IpAddr> addrs{boost::asio::ip::make_address("192.0.2.1")};

  RelayActorFixture() {
    RelayActorConfig config;
    config.my_relay = my_relay;
    config.metrics = metrics;
    config.clock = clock;
    config.random = std::make_shared<quorvel::rt::SeededRandom>(3);
    // Reads addrs at call time through this, as spawn does with started, so the fixture must stay
    // at one address while the actor lives.
    config.local_addrs = [this] { return addrs; };
    config.connector_for = [](const RelayUrl&) { return std::make_shared<testing::FakeConnector>(); };
    config.spawn = [this](ActiveRelayStart s, std::function<void()> on_end) {
      auto st = std::make_shared<Started>(Started{std::move(s), std::move(on_end), std::make_shared<FakeTask>()});
      started.push_back(st);
      return st->task;
    };
    auto [i_tx, i_rx] = make_queue<RelayActorMessage>(ACTOR_INBOX_CAPACITY);
    auto [d_tx, d_rx] = make_queue<RelaySendItem>(SEND_CHANNEL_CAPACITY);
    auto [r_tx, r_rx] = make_queue<RelayRecvDatagram>(RECV_QUEUE_CAPACITY);
    // The constructor's own copies of the senders die when it returns, which leaves inbox as the
    // sole sender of actor messages. The shutdown test relies on this to close the queue.
    inbox = i_tx;
    datagrams = d_tx;
    recv = std::move(r_rx);
    actor = std::make_unique<RelayActor>(std::move(config), cancel, std::move(i_rx), std::move(d_rx), r_tx);
    // Waking does nothing, because the tests call step themselves after each change.
    actor->set_waker([] {});
  }

  void send(RelayActorMessage m) {
    // A failed ASSERT returns from this helper only, so the calling test still runs on.
    ASSERT_EQ(inbox.try_push(m), PushResult::Ok);
    actor->step();
  }
  // A null argument becomes a report with no preferred relay.
  void report(const char* preferred) { send(NetworkReport{preferred ? std::optional(url(preferred)) : std::nullopt}); }
  // A datagram for `relay`; route questions to the other actors are answered false.
  void datagram(const char* relay, std::uint8_t to) {
    // The first step may leave the actor waiting for route answers. Every running actor then says
    // no, and the second step acts on that. With A running, datagram(B, 1) asks A, gets false and
    // starts an actor for B.
    push_datagram(relay, to);
    for (auto& s : started)
      if (s->start.priority_inbox)
        while (auto q = s->start.priority_inbox.try_pop()) q->reply(false);
    actor->step();
  }
  void push_datagram(const char* relay, std::uint8_t to) {
    RelaySendItem item{id(to), url(relay), Datagrams{std::nullopt, std::nullopt, relay::Bytes(std::vector<std::uint8_t>(10, 1))}};
    ASSERT_EQ(datagrams.try_push(item), PushResult::Ok);
    actor->step();
  }
  // Skips entries whose inbox is gone, so after a restart this finds the new actor and not the
  // ended one. Returns null if none is live.
  std::shared_ptr<Started> of(const char* relay) {
    for (auto& s : started)
      if (s->start.url == url(relay) && s->start.inbox) return s;
    return nullptr;
  }
  // Empties the inbox, so a second call shows only what arrived since the first.
  static std::vector<ActiveRelayCommand> commands(Started& s) {
    std::vector<ActiveRelayCommand> out;
    while (auto c = s.start.inbox.try_pop()) out.push_back(std::move(*c));
    return out;
  }
  // The last SetHome wins, and nullopt means none was queued. Other commands in the inbox are
  // drained and lost as well.
  static std::optional<bool> home_flag(Started& s) {
    std::optional<bool> out;
    for (auto& c : commands(s))
      if (auto* h = std::get_if<SetHome>(&c)) out = h->is_home;
    return out;
  }
};

constexpr const char* A = "https://a.test/";
constexpr const char* B = "https://b.test/";
constexpr const char* C = "https://c.test/";
constexpr const char* X = "https://x.test/";

TEST(RelayActor, HomeRelayFollowsThePreferredRelay) {
  zevo::testing::LogCapture logs;
  RelayActorFixture f;
  f.report(A);
  EXPECT_EQ(f.metrics->relay_home_change.get(), 1u);
  EXPECT_EQ(logs.with("home is now relay https://a.test/, was None").size(), 1u);
  ASSERT_TRUE(f.my_relay->get());
  EXPECT_EQ(f.my_relay->get()->url, url(A));
  EXPECT_EQ(f.my_relay->get()->state, RelayStatus::State::Connecting);
  ASSERT_TRUE(f.of(A));
  EXPECT_EQ(RelayActorFixture::home_flag(*f.of(A)), std::optional<bool>(true));

  f.report(A);  // same relay: nothing
  EXPECT_EQ(f.metrics->relay_home_change.get(), 1u);
  // The home_flag call above drained the inbox, so anything found here would come from the
  // repeated report.
  EXPECT_TRUE(RelayActorFixture::commands(*f.of(A)).empty());

  f.datagram(C, 1);  // an actor for C
  f.report(B);
  EXPECT_EQ(RelayActorFixture::home_flag(*f.of(A)), std::optional<bool>(false));
  // C was never home, yet it is told false too: the change goes to all running actors, not just to
  // the old and the new home.
  EXPECT_EQ(RelayActorFixture::home_flag(*f.of(C)), std::optional<bool>(false));
  EXPECT_EQ(RelayActorFixture::home_flag(*f.of(B)), std::optional<bool>(true));
  EXPECT_EQ(f.my_relay->get()->url, url(B));
  EXPECT_EQ(logs.with("home is now relay https://b.test/, was Some(RelayUrl(\"https://a.test/\"))").size(), 1u);

  f.report(nullptr);  // no preferred relay: no home, nothing sent
  EXPECT_FALSE(f.my_relay->get());
  EXPECT_TRUE(RelayActorFixture::commands(*f.of(B)).empty());
}

TEST(RelayActor, DatagramForARelayWithoutActorAsksTheOthersForARoute) {
  for (bool route : {true, false}) {
    SCOPED_TRACE(route ? "A has a route" : "A has none");
    RelayActorFixture f;
    f.datagram(A, 1);
    auto a = f.of(A);
    // Takes the first datagram out, so that the pop after the answer can only find the one for X.
    ASSERT_TRUE(a->start.send_queue.try_pop());
    // Uses push_datagram, since datagram would answer the route question with false before the
    // test sees it.
    f.push_datagram(X, 9);
    auto q = a->start.priority_inbox.try_pop();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->endpoint_id, id(9));
    EXPECT_FALSE(f.of(X));  // waits for the answer
    q->reply(route);
    q.reset();
    f.actor->step();
    if (route) {
      // With a route, the datagram for X goes into A's queue and no actor for X is started.
      EXPECT_TRUE(a->start.send_queue.try_pop());
      EXPECT_FALSE(f.of(X));
    } else {
      ASSERT_TRUE(f.of(X));
      EXPECT_TRUE(f.of(X)->start.send_queue.try_pop());
    }
  }
}

TEST(RelayActor, FullSendQueueHoldsBackDatagramsButNotMessages) {
  RelayActorFixture f;
  f.datagram(A, 1);
  auto a = f.of(A);
  // Starts at 1 because one datagram is already queued. Nothing pops from A's queue, so it ends up
  // exactly full.
  for (std::size_t i = 1; i < SEND_QUEUE_CAPACITY; ++i) f.datagram(A, 1);
  EXPECT_EQ(a->start.send_queue->size(), SEND_QUEUE_CAPACITY);
  f.datagram(A, 2);  // blocked
  f.datagram(A, 3);  // stays in the datagram channel
  // The actor has taken the datagram for 2 out of the channel and holds it until A has room. It
  // takes no more meanwhile, so only the one for 3 is left here.
  EXPECT_EQ(f.datagrams.queue()->size(), 1u);
  f.report(B);  // still handled
  EXPECT_EQ(f.my_relay->get()->url, url(B));
  // One free slot is enough to empty the channel: the held datagram fills the slot, then the next
  // is taken from the channel and held in its place.
  ASSERT_TRUE(a->start.send_queue.try_pop());
  f.actor->step();
  EXPECT_EQ(a->start.send_queue->size(), SEND_QUEUE_CAPACITY);
  EXPECT_EQ(f.datagrams.queue()->size(), 0u);
}

TEST(RelayActor, EndedActorsAreRemovedAndTheHomeRelayRestarted) {
  zevo::testing::LogCapture logs;
  RelayActorFixture f;
  f.report(A);
  f.datagram(B, 1);
  auto b = f.of(B);
  b->end();
  f.datagram(B, 2);  // the entry is gone: a new actor for B
  // Three starts: A, the first B and its replacement.
  EXPECT_EQ(f.started.size(), 3u);
  // No datagram follows for A. The actor starts it again by itself because A is the home relay.
  f.of(A)->end();
  f.actor->step();
  EXPECT_EQ(f.started.size(), 4u);
  EXPECT_TRUE(f.of(A));
  // A comes first although it was started last, so the list does not follow start order.
  EXPECT_EQ(f.actor->active_relay_urls(), (std::vector<RelayUrl>{url(A), url(B)}));
}

TEST(RelayActor, DatagramForAnEndedActorIsDroppedWithAWarning) {
  zevo::testing::LogCapture logs;
  RelayActorFixture f;
  f.datagram(A, 1);
  // Closes the queues without calling on_end, so the relay actor still has its entry for A and
  // finds out only when it tries to push.
  f.of(A)->start.inbox.reset();
  f.of(A);  // the end is not reported yet
  // Goes through started because of(A) no longer finds an entry whose inbox is closed.
  f.started[0]->start.send_queue.reset();
  f.datagram(A, 2);
  EXPECT_EQ(logs.with("Dropped datagram(s): ActiveRelayActor closed.").size(), 1u);
}

TEST(RelayActor, NetworkChangesReachEveryActor) {
  zevo::testing::LogCapture logs;
  RelayActorFixture f;
  // Started out of order on purpose, since the log line below must list the relays sorted.
  for (auto* r : {C, A, B}) f.datagram(r, 1);
  logs.clear();
  f.send(SocketsRebound{});
  for (auto* r : {A, B, C}) {
    auto cmds = RelayActorFixture::commands(*f.of(r));
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<CheckLocalAddrs>(cmds[0]).addrs, f.addrs);
  }
  EXPECT_EQ(logs.with("3 active relay conns relay-https://a.test/ relay-https://b.test/ relay-https://c.test/").size(), 1u);
  f.send(LinkChanged{});
  // The loop above drained A's inbox, so this single command comes from LinkChanged.
  EXPECT_EQ(RelayActorFixture::commands(*f.of(A)).size(), 1u);
}

TEST(RelayActor, ShutdownWaitsForActorsAtMostThreeSeconds) {
  for (bool actors_stop : {true, false}) {
    SCOPED_TRACE(actors_stop ? "actors stop" : "an actor hangs");
    zevo::testing::LogCapture logs;
    RelayActorFixture f;
    f.datagram(A, 1);
    f.datagram(B, 1);
    // Replaces the last sender, which closes the inbox and begins the shutdown.
    f.inbox = QueueSender<RelayActorMessage>();
    f.actor->step();
    EXPECT_EQ(logs.with("Inbox dropped, shutting down.").size(), 1u);
    EXPECT_TRUE(f.started[0]->start.stop.is_cancelled());
    EXPECT_FALSE(f.actor->ended());
    f.started[0]->end();
    if (actors_stop) f.started[1]->end();
    f.actor->step();
    if (!actors_stop) {
      EXPECT_FALSE(f.actor->ended());
      // The manual clock jumps to the limit. Before this the actor was still waiting for B, and
      // now it gives up and aborts B's task.
      f.clock->advance(3s);
      f.actor->step();
      EXPECT_EQ(logs.with("Failed to shut down all ActiveRelayActors").size(), 1u);
      EXPECT_TRUE(f.started[1]->task->aborted);
    }
    EXPECT_TRUE(f.actor->ended());
  }
}

}  // namespace
}  // namespace zevo::relay_transport
