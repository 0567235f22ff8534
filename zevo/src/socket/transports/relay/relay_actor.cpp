/*
 * Runs one connection actor per relay URL and feeds them from two queues: control messages and
 * outgoing datagrams. `step` repeats `poll_once` until nothing more can move, and each pass
 * finishes work already begun before it takes new input. A datagram goes through `route`, which
 * may first ask the running actors who reaches its destination, then `deliver`, which starts the
 * chosen actor if needed, and `offer`, which queues it or leaves it as the blocked send.
 * Cancellation or a closed input queue leads to a timed shutdown and then to the ended state.
 */
#include "zevo/src/socket/transports/relay/relay_actor.hpp"

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo::relay_transport {

using socket_log::Level;
using quorvel::rt::Instant;

namespace {
void log(Level level, std::string msg, std::vector<socket_log::Field> fields = {}) {
  ZEVO_SOCKET_LOG(level, ACTOR_TARGET, std::move(msg), std::move(fields));
}
}  // namespace

// A datagram parked while the running actors say whether they reach its destination. The answers
// are in URL order, and a slot is nulled once its actor has said no.
struct RelayActor::RouteQuery {
  explicit RouteQuery(RelaySendItem i) : item(std::move(i)) {}
  RelaySendItem item;
  std::vector<std::pair<RelayUrl, std::shared_ptr<ResultSlot<bool>>>> answers;
};

RelayActor::RelayActor(RelayActorConfig config, quorvel::rt::CancellationToken cancel,
                       QueueReceiver<RelayActorMessage> inbox, QueueReceiver<RelaySendItem> datagrams,
                       QueueSender<RelayRecvDatagram> recv_queue)
    : config_(std::move(config)),
      cancel_(std::move(cancel)),
      inbox_(std::move(inbox)),
      datagrams_(std::move(datagrams)),
      recv_queue_(std::move(recv_queue)) {
  // These four get defaults; `connector_for` and `spawn` do not, and `start_active_relay` calls
  // them unchecked, so the caller must supply both.
  if (!config_.metrics) config_.metrics = std::make_shared<SocketMetrics>();
  if (!config_.my_relay) config_.my_relay = std::make_shared<HomeRelayWatch>();
  if (!config_.clock) config_.clock = std::make_shared<quorvel::rt::SystemClock>();
  if (!config_.random) config_.random = std::make_shared<quorvel::rt::SodiumRandom>();
}

// Cancels and aborts without the grace period that `poll_shutdown` gives. After a completed
// shutdown `tasks_` is empty and there is nothing to abort.
RelayActor::~RelayActor() {
  cancel_registration_ = {};
  *waker_ = nullptr;
  cancel_.cancel();
  for (auto& [id, t] : tasks_) t->abort();
}

bool RelayActor::reap_ended() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(ended_->mutex);
    ids.swap(ended_->ids);
  }
  // Erased outside the lock, since dropping a task may run its destructor, and an ending actor
  // needs the same mutex to report itself.
  for (auto id : ids) tasks_.erase(id);
  return !ids.empty();
}

void RelayActor::wake() const {
  if (*waker_) (*waker_)();
}

// Call this before the actor has ended, because the ended state resets both receivers used here.
// The waker should schedule a step, not run one: `wait_for_room` calls it immediately when room
// has already appeared, which is in the middle of a pass.
void RelayActor::set_waker(std::function<void()> waker) {
  *waker_ = std::move(waker);
  auto cell = waker_;
  auto w = [cell] {
    if (*cell) (*cell)();
  };
  inbox_->set_waker(w);
  datagrams_->set_waker(w);
  cancel_registration_ = cancel_.on_cancel(w);
}

void RelayActor::step() {
  while (phase_ != Phase::Ended && poll_once()) {
  }
}

std::optional<Instant> RelayActor::next_deadline() const {
  // Time matters only during shutdown; while running, each wait ends through a queue, an answer or
  // an ended task.
  if (phase_ == Phase::ShuttingDown) return shutdown_deadline_;
  return std::nullopt;
}

std::vector<RelayUrl> RelayActor::active_relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& [url, h] : active_relays_) out.push_back(url);
  return out;
}

// Returns true when something moved and another pass is worthwhile, false when the actor has to
// wait for a wake-up.
bool RelayActor::poll_once() {
  if (phase_ == Phase::ShuttingDown) return poll_shutdown();
  // 1. cancellation
  if (cancel_.is_cancelled()) {
    log(Level::Debug, "shutting down");
    begin_shutdown();
    return true;
  }
  // Handling in progress waits for its inboxes and answers before anything else.
  if (!deliveries_.empty()) {
    // New messages are handled only once this list is empty, so it holds at most one command per
    // actor and commands to one actor keep their order. A push to a closed inbox counts as done.
    // With three commands and one full inbox, the first pass returns true with one left, and the
    // next returns false if it is still full.
    std::vector<Delivery> still;
    for (auto& d : deliveries_) {
      if (d.inbox.try_push(d.command) == PushResult::Full) {
        // If room appeared after the failed push, this calls back at once, so the wake-up is not
        // lost.
        d.inbox.queue()->wait_for_room([cell = waker_] {
          if (*cell) (*cell)();
        });
        still.push_back(std::move(d));
      }
    }
    const bool progressed = still.size() != deliveries_.size();
    deliveries_ = std::move(still);
    return progressed;
  }
  if (route_query_) {
    bool pending = false;
    for (auto& [url, slot] : route_query_->answers) {
      auto a = slot->take();
      if (!a) {
        if (slot.use_count() > 1) pending = true;  // the actor still holds the reply
        continue;
      }
      if (*a) {
        // Moved out rather than reset, because `url` refers into the query's answers and must stay
        // valid through `deliver`. The first yes wins without waiting for the other actors.
        auto q = std::move(route_query_);
        deliver(std::move(q->item), url);
        return true;
      }
      slot.reset();
    }
    std::erase_if(route_query_->answers, [](const auto& p) { return !p.second; });
    // Waiting here also holds back the inbox and later datagrams, so there is one route query at a
    // time.
    if (pending) return false;
    auto q = std::move(route_query_);
    // Copied first, since the item that holds the URL is moved away in the same call. With no yes
    // from any actor, the datagram goes to its own relay.
    const RelayUrl own = q->item.url;
    deliver(std::move(q->item), own);
    return true;
  }
  // 2. an actor has ended
  if (reap_ended()) {
    std::erase_if(active_relays_, [](const auto& e) { return e.second.inbox.is_closed(); });
    // The home relay keeps an actor even after its own has ended; if it is still running, this
    // call changes nothing.
    if (auto home = config_.my_relay->url()) start_active_relay(*home);
    log_active_relays();
    return true;
  }
  // 3. inbox
  bool closed = false;
  if (auto msg = inbox_.try_pop(&closed)) {
    handle(std::move(*msg));
    return true;
  }
  if (closed) {
    log(Level::Debug, "Inbox dropped, shutting down.");
    begin_shutdown();
    return true;
  }
  // 5. the blocked send (before 4: it gates the datagram channel)
  if (blocked_send_) {
    auto& [item, tx] = *blocked_send_;
    if (!offer(item, tx)) {
      tx.queue()->wait_for_room([cell = waker_] {
        if (*cell) (*cell)();
      });
      // Later datagrams stay queued, whichever relay they are for, so none overtakes this one and
      // the full queue pushes back on the senders.
      return false;
    }
    blocked_send_.reset();
    return true;
  }
  // 4. datagrams
  if (auto item = datagrams_.try_pop(&closed)) {
    route(std::move(*item));
    return true;
  }
  if (closed) {
    log(Level::Debug, "Datagram send channel dropped, shutting down.");
    begin_shutdown();
    return true;
  }
  return false;
}

void RelayActor::handle(RelayActorMessage msg) {
  if (std::holds_alternative<SocketsRebound>(msg)) {
    scan_local_interfaces();
    log_active_relays();
    return;
  }
  if (std::holds_alternative<LinkChanged>(msg)) {
    scan_local_interfaces();
    return;
  }
  const auto& preferred = std::get<NetworkReport>(msg).preferred_relay;
  const auto current = config_.my_relay->url();
  if (!preferred) {
    if (current) config_.my_relay->set(std::nullopt);
    return;
  }
  // An unchanged preference must not count as a change or set the status back to connecting.
  if (current && *current == *preferred) return;
  config_.metrics->relay_home_change.inc();
  log(Level::Info, "home is now relay " + relay_url_text(*preferred) + ", was " +
                       (current ? "Some(" + relay_url_debug(*current) + ")" : std::string("None")));
  // Set before `start_active_relay`, which reads it to decide whether a new actor is the home
  // relay. With A and B running and C preferred, A and B are sent false here and C gets true when
  // it starts; with B preferred, A gets false and B true, and no actor is started.
  config_.my_relay->set(RelayStatus{*preferred, RelayStatus::State::Connecting, nullptr});
  for (auto& [url, h] : active_relays_)
    deliveries_.push_back(Delivery{h.inbox, SetHome{url == *preferred}});
  start_active_relay(*preferred);
}

void RelayActor::scan_local_interfaces() {
  // Without a `local_addrs` function the actors are still sent a check, with an empty list.
  auto addrs = config_.local_addrs ? config_.local_addrs() : std::vector<IpAddr>{};
  for (auto& [url, h] : active_relays_) deliveries_.push_back(Delivery{h.inbox, CheckLocalAddrs{addrs}});
}

void RelayActor::route(RelaySendItem item) {
  if (active_relays_.contains(item.url) || active_relays_.empty()) {
    const RelayUrl own = item.url;
    deliver(std::move(item), own);
    return;
  }
  // Another relay may already deliver datagrams from this endpoint: ask every actor.
  auto q = std::make_unique<RouteQuery>(std::move(item));
  for (auto& [url, h] : active_relays_) {
    auto cell = waker_;
    auto slot = std::make_shared<ResultSlot<bool>>([cell] {
      if (*cell) (*cell)();
    });
    // The reply holds the slot: an actor that drops the query unanswered releases it.
    HasRoute query{q->item.remote_endpoint_id, [slot](bool b) { slot->put(b); }};
    // An actor whose priority inbox is full or closed is skipped, as if it had said no. If that
    // leaves no answers, the next pass falls back to the datagram's own relay.
    if (h.priority_inbox.try_push(query) != PushResult::Ok) continue;
    q->answers.emplace_back(url, slot);
  }
  route_query_ = std::move(q);
}

void RelayActor::deliver(RelaySendItem item, const RelayUrl& chosen) {
  auto handle = start_active_relay(chosen);
  // `blocked_send_` is empty here, as datagrams are taken only when nothing is blocked. A full
  // queue leaves `item` unmoved, so it can still be stored.
  if (!offer(item, handle.send_queue)) blocked_send_.emplace(std::move(item), handle.send_queue);
}

bool RelayActor::offer(RelaySendItem& item, const QueueSender<RelaySendItem>& tx) {
  switch (tx.try_push(item)) {
    case PushResult::Ok: return true;
    // Reported as handled, because a queue without a receiver will never have room.
    case PushResult::Closed:
      log(Level::Warn, "Dropped datagram(s): ActiveRelayActor closed.", {{"url", relay_url_debug(item.url)}});
      return true;
    case PushResult::Full: return false;
  }
  return true;
}

ActiveRelayHandle RelayActor::start_active_relay(const RelayUrl& url) {
  if (auto it = active_relays_.find(url); it != active_relays_.end()) return it->second;
  log(Level::Debug, "Adding relay connection", {{"url", relay_url_text(url)}});
  auto [send_tx, send_rx] = make_queue<RelaySendItem>(SEND_QUEUE_CAPACITY);
  auto [prio_tx, prio_rx] = make_queue<ActiveRelayQuery>(PRIORITY_INBOX_CAPACITY);
  auto [inbox_tx, inbox_rx] = make_queue<ActiveRelayCommand>(INBOX_CAPACITY);
  ActiveRelayStart start{url,
                         config_.connector_for(url),
                         std::move(prio_rx),
                         std::move(inbox_rx),
                         std::move(send_rx),
                         recv_queue_,
                         cancel_.child_token(),
                         config_.metrics,
                         config_.my_relay,
                         config_.clock,
                         config_.random,
                         config_.clock->now() + RELAY_INACTIVE_CLEANUP_TIME};
  ActiveRelayHandle handle{prio_tx, inbox_tx, send_tx};
  auto ended = ended_;
  auto cell = waker_;
  // Numbers each start, not each relay, so the late end of an earlier actor cannot erase the task
  // of a new one for the same URL.
  const auto id = next_task_++;
  tasks_.emplace(id, config_.spawn(std::move(start), [ended, cell, id] {
    {
      std::lock_guard lock(ended->mutex);
      ended->ids.push_back(id);
    }
    if (*cell) (*cell)();
  }));
  log_active_relays();
  // Sent directly because the new actor is not yet in `active_relays_`, so the commands queued by
  // `handle` miss it. This also covers a home relay that is restarted.
  if (auto home = config_.my_relay->url(); home && *home == url) {
    ActiveRelayCommand cmd = SetHome{true};
    switch (handle.inbox.try_push(cmd)) {
      case PushResult::Ok: break;
      case PushResult::Full: log(Level::Error, "Home relay not set, send to new actor failed: no available capacity."); break;
      case PushResult::Closed: log(Level::Error, "Home relay not set, send to new actor failed: channel closed."); break;
    }
  }
  active_relays_.emplace(url, handle);
  log_active_relays();
  return handle;
}

void RelayActor::log_active_relays() const {
  if (!socket_log::log_enabled(Level::Debug, ACTOR_TARGET)) return;
  std::string s = std::to_string(active_relays_.size()) + " active relay conns";
  for (const auto& [url, h] : active_relays_) s += " relay-" + relay_url_text(url);
  socket_log::emit(Level::Debug, ACTOR_TARGET, std::move(s));
}

void RelayActor::begin_shutdown() {
  phase_ = Phase::ShuttingDown;
  shutdown_deadline_ = config_.clock->now() + RELAY_ACTOR_SHUTDOWN_TIMEOUT;
  // Also needed when a closed queue led here, since the running actors learn of the shutdown
  // through their child tokens.
  cancel_.cancel();
}

// Returns false in every case, which ends the `step` loop: either tasks are still running before
// the deadline, or the actor has just ended.
bool RelayActor::poll_shutdown() {
  reap_ended();
  if (tasks_.empty()) {
    log_active_relays();
  } else if (config_.clock->now() >= shutdown_deadline_) {
    log(Level::Warn, "Failed to shut down all ActiveRelayActors");
    for (auto& [id, t] : tasks_) t->abort();
  } else {
    return false;
  }
  tasks_.clear();
  phase_ = Phase::Ended;
  blocked_send_.reset();
  deliveries_.clear();
  route_query_.reset();
  active_relays_.clear();
  // Dropping the receivers makes later pushes fail as closed, and dropping `recv_queue_` gives up
  // this actor's share in keeping the receive queue open.
  inbox_.reset();
  datagrams_.reset();
  recv_queue_ = QueueSender<RelayRecvDatagram>();
  return false;
}

}  // namespace zevo::relay_transport
