// The relay transport's manager: one active relay actor per relay server in use, started on demand; routes each
// outgoing datagram to the actor of its relay (or of a relay that already delivers from its destination), follows
// the network report's preferred relay as the home relay, tells actors about network changes and stops them all
// at shutdown within 3 s. A step machine like the active relay actor.
#pragma once

#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "zevo/src/socket/transports/relay/active_relay.hpp"

namespace zevo::relay_transport {

struct SocketsRebound {};
struct NetworkReport {
  std::optional<RelayUrl> preferred_relay;
};
struct LinkChanged {};
using RelayActorMessage = std::variant<SocketsRebound, NetworkReport, LinkChanged>;

// A running active relay actor's task; aborting stops it without waiting.
class ActiveRelayTask {
 public:
  virtual ~ActiveRelayTask() = default;
  virtual void abort() = 0;
};

// Starts an actor's task; `on_end` is called once, from any thread, when the actor has ended.
using ActiveRelaySpawner =
    std::function<std::shared_ptr<ActiveRelayTask>(ActiveRelayStart start, std::function<void()> on_end)>;

struct RelayActorConfig {
  std::shared_ptr<HomeRelayWatch> my_relay;
  std::shared_ptr<SocketMetrics> metrics;
  // The connector of one relay URL (settings, access token, key cache of its own).
  std::function<std::shared_ptr<RelayConnector>(const RelayUrl&)> connector_for;
  // The machine's current IP addresses.
  std::function<std::vector<IpAddr>()> local_addrs;
  ActiveRelaySpawner spawn;
  std::shared_ptr<const quorvel::rt::Clock> clock;
  std::shared_ptr<quorvel::rt::Random> random;
};

class RelayActor {
 public:
  RelayActor(RelayActorConfig config, quorvel::rt::CancellationToken cancel, QueueReceiver<RelayActorMessage> inbox,
             QueueReceiver<RelaySendItem> datagrams, QueueSender<RelayRecvDatagram> recv_queue);
  ~RelayActor();
  RelayActor(const RelayActor&) = delete;
  RelayActor& operator=(const RelayActor&) = delete;

  void set_waker(std::function<void()> waker);
  void step();
  std::optional<quorvel::rt::Instant> next_deadline() const;
  bool ended() const { return phase_ == Phase::Ended; }

  // For tests: the relays that have an actor, in URL order.
  std::vector<RelayUrl> active_relay_urls() const;

 private:
  enum class Phase { Running, ShuttingDown, Ended };
  struct RouteQuery;
  struct Delivery {
    QueueSender<ActiveRelayCommand> inbox;
    ActiveRelayCommand command;
  };

  bool poll_once();
  bool poll_shutdown();
  void handle(RelayActorMessage msg);
  void route(RelaySendItem item);
  void deliver(RelaySendItem item, const RelayUrl& chosen);
  // Puts the item into the queue, or drops it with a warning when the actor has ended; false while the queue is full.
  bool offer(RelaySendItem& item, const QueueSender<RelaySendItem>& tx);
  ActiveRelayHandle start_active_relay(const RelayUrl& url);
  void scan_local_interfaces();
  void log_active_relays() const;
  void begin_shutdown();
  void wake() const;

  RelayActorConfig config_;
  quorvel::rt::CancellationToken cancel_;
  quorvel::rt::CancellationToken::Registration cancel_registration_;
  QueueReceiver<RelayActorMessage> inbox_;
  QueueReceiver<RelaySendItem> datagrams_;
  QueueSender<RelayRecvDatagram> recv_queue_;
  std::map<RelayUrl, ActiveRelayHandle> active_relays_;
  // Running tasks by number; their ends are reported into `ended_` from any thread.
  struct Ended {
    std::mutex mutex;
    std::vector<std::uint64_t> ids;
  };
  std::map<std::uint64_t, std::shared_ptr<ActiveRelayTask>> tasks_;
  std::uint64_t next_task_ = 0;
  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  // Forgets the tasks that have ended; true when there were any.
  bool reap_ended();
  std::shared_ptr<std::function<void()>> waker_ = std::make_shared<std::function<void()>>();

  Phase phase_ = Phase::Running;
  quorvel::rt::Instant shutdown_deadline_{};
  // Handling in progress: commands waiting for room in actor inboxes, a route query waiting for answers.
  std::vector<Delivery> deliveries_;
  std::unique_ptr<RouteQuery> route_query_;
  // A datagram waiting for room in its actor's send queue; no further datagrams are taken meanwhile.
  std::optional<std::pair<RelaySendItem, QueueSender<RelaySendItem>>> blocked_send_;
};

}  // namespace zevo::relay_transport
