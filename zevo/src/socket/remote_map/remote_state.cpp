/*
 * Keeps all connections to one remote endpoint working over a shared table of known paths and one
 * selected path. An outer loop calls poll_once(), which does at most one piece of work per call: a
 * message, a path event, an address change, a due timer or an idle check. Changes to a
 * connection's paths end in select_path(), which pushes the selection back to the connections by
 * opening, closing and re-ranking paths. Address changes, timers and poor round-trip times lead to
 * do_holepunching(), which paces itself. start() sets the first deadlines before polling begins,
 * and finish() hands back the messages not yet handled.
 */
#include "zevo/src/socket/remote_map/remote_state.hpp"

#include <algorithm>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_actor.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
using socket_log::Level;
// Used for the ordinary log lines; the ones meant as events name their own targets under
// "zevo::_events::".
constexpr const char* TARGET = "zevo::socket::remote_map::remote_state";
using quorvel::rt::Instant;

// An empty set gives "{}"; entries come out in the set's sorted order, so equal sets give equal
// text.
std::string set_text(const std::set<SocketAddr>& s) {
  std::string out = "{";
  bool first = true;
  for (const auto& a : s) {
    if (!first) out += ", ";
    first = false;
    out += a.to_string();
  }
  return out + "}";
}

// Where a network path leads, without its local side: the key of the path table.
TransportsAddr transport_addr_of(const NetworkPath& p) {
  // A relay is keyed by its URL together with the endpoint id, so two endpoints behind one relay
  // stay separate keys. The final std::get relies on NetworkPath having just these three kinds and
  // throws otherwise.
  if (auto* ip = std::get_if<NetworkPathIp>(&p)) return ip->remote;
  if (auto* r = std::get_if<NetworkPathRelay>(&p)) return TransportsAddrRelay{r->url, r->endpoint_id};
  return std::get<NetworkPathCustom>(p).remote;
}

// Relay paths have no local side to drop, so they pass through as they are.
NetworkPath without_local(const NetworkPath& p) {
  if (auto* ip = std::get_if<NetworkPathIp>(&p)) return NetworkPathIp{ip->remote, std::nullopt};
  if (auto* c = std::get_if<NetworkPathCustom>(&p)) return NetworkPathCustom{c->remote, std::nullopt};
  return p;
}

// False while nothing is selected, so until the first selection open_path() and set_path_status()
// rank each path as Backup.
bool eq_opt(const NetworkPath& p, const std::optional<NetworkPath>& sel) { return sel && network_path_eq(p, *sel); }

std::string opt_path_debug(const std::optional<NetworkPath>& p) {
  return p ? "Some(" + network_path_debug(*p) + ")" : "None";
}

// Picks the errors after which open_path() queues the path and tries again later; any other error
// is logged and that attempt is given up.
bool retryable_open_error(const qp::OpenPathError& e) {
  return e.kind == qp::OpenPathError::Kind::MaxPathIdReached ||
         e.kind == qp::OpenPathError::Kind::RemoteCidsExhausted;
}
}  // namespace

// Shows "local->remote" when the local side is known and the remote alone otherwise. The last
// std::get is reached just for custom paths.
std::string network_path_text(const NetworkPath& p) {
  if (auto* ip = std::get_if<NetworkPathIp>(&p))
    return ip->local ? "Ip(" + ip_to_string(*ip->local) + "->" + ip->remote.to_string() + ")"
                     : "Ip(" + ip->remote.to_string() + ")";
  if (auto* r = std::get_if<NetworkPathRelay>(&p))
    return "Relay(" + relay_url_text(r->url) + ", " + r->endpoint_id.fmt_short() + ")";
  const auto& c = std::get<NetworkPathCustom>(p);
  return c.local ? "Custom(" + c.local->to_string() + "->" + c.remote.to_string() + ")"
                 : "Custom(" + c.remote.to_string() + ")";
}

std::string HolepunchAttempt::debug_form() const {
  return "HolepunchAttempt { when: " + instant_debug(when) + ", local_candidates: " + set_text(local_candidates) +
         ", remote_candidates: " + set_text(remote_candidates) + " }";
}

// path_table_ is built from ctx_, not from the moved-from parameter, so the class has to declare
// ctx_ ahead of path_table_. wake_ starts out pointing at an empty function, which makes wake() a
// no-op until set_waker() runs.
RemoteStateActor::RemoteStateActor(EndpointId remote, RemoteStateContext ctx, std::shared_ptr<RemoteInbox> inbox,
                                   quorvel::rt::CancellationToken cancel)
    : remote_(remote), ctx_(std::move(ctx)), inbox_(std::move(inbox)), cancel_(std::move(cancel)),
      wake_(std::make_shared<std::function<void()>>()), path_table_(ctx_.metrics) {
  if (ctx_.direct_addrs) {
    // The map's watcher has seen the current value: a change after the actor's start is what wakes arm 7.
    direct_addrs_version_ = ctx_.direct_addrs->version();
    // Version and addresses are stored as a pair here and wherever they are refreshed; updating
    // one alone would hide a change or report one twice.
    direct_addrs_seen_ = ctx_.direct_addrs->get();
  }
}

// Watchers are shared with whoever received them in the reply to an added connection and can
// outlive the actor, so those still open are told that it has ended.
RemoteStateActor::~RemoteStateActor() {
  for (auto& [id, e] : connections_)
    if (e.watcher) e.watcher->mark_closed();
}

// Writes into the shared function object instead of replacing the pointer, so callbacks that
// captured wake_ earlier pick up the new function. The callbacks hold the shared pointer and not
// the actor, which keeps them valid after the actor is destroyed.
void RemoteStateActor::set_waker(std::function<void()> wake) {
  *wake_ = std::move(wake);
  auto w = wake_;
  auto call = [w] {
    if (*w) (*w)();
  };
  inbox_->set_waker(call);
  // This registration and the one for direct addresses are kept as members so that finish() can
  // drop them.
  cancel_registration_.emplace(cancel_.on_cancel(call));
  if (ctx_.direct_addrs) direct_addrs_registration_ = ctx_.direct_addrs->on_change(call);
}

void RemoteStateActor::wake() const {
  if (*wake_) (*wake_)();
}

// Decides whether the idle deadline is pushed back: an open connection, an unread message or an
// unanswered resolve request is enough. Queued send tasks do not count.
bool RemoteStateActor::busy() const {
  return !connections_.empty() || inbox_->len() > 0 || path_table_.pending_resolves() > 0;
}

// The initial messages are handled in order and without passing through the inbox, before the
// first poll. Setting the tick to the current time makes the first quality check due at once.
void RemoteStateActor::start(std::vector<RemoteStateMessage> initial) {
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "actor started");
  for (auto& m : initial) handle_message(std::move(m));
  idle_deadline_ = now() + ACTOR_IDLE_TIMEOUT;
  next_tick_ = now();
}

// The earliest moment at which poll_once() may have timed work. It can lie in the past, as right
// after start(), which means poll now. Inbox messages, connection events and lookup results have
// no deadline here, because they announce themselves through the waker.
Instant RemoteStateActor::next_deadline() const {
  Instant d = std::min(idle_deadline_, next_tick_);
  if (scheduled_path_open_) d = std::min(d, *scheduled_path_open_);
  if (scheduled_holepunch_) d = std::min(d, *scheduled_holepunch_);
  for (const auto& t : send_tasks_)
    if (t->deadline()) d = std::min(d, *t->deadline());
  return d;
}

// Returns the arm that did the work, or nullopt when nothing was ready or the actor has ended, so
// the caller repeats the call until it gets nullopt. The order of the arms is a priority:
// cancellation beats everything, and a later arm runs only when those before it had nothing to do.
std::optional<LoopArm> RemoteStateActor::poll_once() {
  if (ended_) return std::nullopt;
  const Instant t = now();
  // Moving the deadline at each busy poll makes the timeout count from the last poll that found
  // the actor busy, not from its start.
  if (busy()) idle_deadline_ = t + ACTOR_IDLE_TIMEOUT;

  if (cancel_.is_cancelled()) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "actor cancelled");
    ended_ = true;
    return LoopArm::Cancelled;
  }
  if (poll_send_tasks()) return LoopArm::SendTaskDone;
  if (auto m = inbox_->try_recv()) {
    handle_message(std::move(*m));
    return LoopArm::Message;
  }
  if (poll_path_events()) return LoopArm::PathEvent;
  if (poll_candidate_events()) return LoopArm::RemoteCandidates;
  if (poll_close_notifications()) return LoopArm::ConnectionClosed;
  if (ctx_.direct_addrs) {
    // No version means that the watcher is disconnected; the actor then ends, since it could no
    // longer learn of address changes.
    auto v = ctx_.direct_addrs->version();
    if (!v) {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "direct address watcher disconnected, shutting down");
      ended_ = true;
      return LoopArm::DirectAddrs;
    }
    if (v != direct_addrs_version_) {
      // The new version is stored before do_holepunching(), which checks it again through
      // local_candidate_addrs(). The live connections get the new addresses first, so that a round
      // started below already works with them.
      direct_addrs_version_ = v;
      direct_addrs_seen_ = ctx_.direct_addrs->get();
      std::set<SocketAddr> addrs;
      for (const auto& d : direct_addrs_seen_) addrs.insert(d.addr);
      for (auto& [id, e] : connections_)
        if (e.handle->alive()) update_local_nat_candidates(*e.handle, addrs);
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "local addrs updated, triggering holepunching");
      do_holepunching();
      return LoopArm::DirectAddrs;
    }
  }
  if (scheduled_path_open_ && *scheduled_path_open_ <= t) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "triggering scheduled path_open");
    scheduled_path_open_.reset();
    // The list is moved out and the timer cleared before the retries, because open_path() may
    // queue the same path and set the timer again. Looping over the member itself would then
    // change the list during iteration.
    auto paths = std::move(pending_open_paths_);
    pending_open_paths_.clear();
    // The queue does not record which connection failed, so each path is offered to each live
    // connection; open_path() returns early where the path already exists.
    for (const auto& p : paths)
      for (auto& [id, e] : connections_)
        if (e.handle->alive()) open_path(id, e, p);
    return LoopArm::ScheduledPathOpen;
  }
  if (scheduled_holepunch_ && *scheduled_holepunch_ <= t) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "triggering scheduled holepunching");
    // Cleared first, because do_holepunching() may set a new time that must survive this arm.
    scheduled_holepunch_.reset();
    do_holepunching();
    return LoopArm::ScheduledHolepunch;
  }
  if (lookup_stream_) {
    if (auto ev = lookup_stream_->next()) {
      // The event is already out of the stream at this point, which matters because
      // on_lookup_event() may destroy the stream.
      on_lookup_event(std::move(*ev));
      return LoopArm::Lookup;
    }
  }
  if (next_tick_ <= t) {
    // Advances by a fixed step from the planned time, not from now, so a late loop catches up. If
    // the tick is due and the loop is three full steps late, four polls in a row each run one
    // check before the next tick lies in the future.
    next_tick_ += QUALITY_TICK;
    quality_check();
    return LoopArm::QualityTick;
  }
  if (idle_deadline_ <= t) {
    // Asked again right before ending, so that anything which made the actor busy since the top of
    // this poll earns another full timeout.
    if (busy()) {
      idle_deadline_ = t + ACTOR_IDLE_TIMEOUT;
    } else {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "idle timeout expired and still idle: terminate actor");
      ended_ = true;
    }
    return LoopArm::IdleTimeout;
  }
  return std::nullopt;
}

// Closing and draining the inbox in one step leaves no message behind: the ones not handled go
// back to the caller. Send tasks still waiting are dropped without finishing. Connections are left
// alone here; the destructor closes their watchers.
std::vector<RemoteStateMessage> RemoteStateActor::finish() {
  ended_ = true;
  auto left = inbox_->close_and_drain();
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "actor terminating");
  send_tasks_.clear();
  direct_addrs_registration_.reset();
  cancel_registration_.reset();
  return left;
}

// ---- arms ------------------------------------------------------------------------------------------------------

bool RemoteStateActor::poll_send_tasks() {
  // Polls the tasks from the oldest on and stops at the first one that finishes. The return
  // directly after the erase is needed, as erasing invalidates the loop's iterator; the remaining
  // tasks get their turn on the next poll.
  if (send_tasks_.empty()) return false;
  const Instant t = now();
  auto w = wake_;
  Waker waker = [w] {
    if (*w) (*w)();
  };
  for (auto it = send_tasks_.begin(); it != send_tasks_.end(); ++it) {
    if ((*it)->poll(t, waker)) {
      send_tasks_.erase(it);
      return true;
    }
  }
  return false;
}

// Handles one event and returns, so the loop can serve arms of higher priority in between. An end
// marker is remembered and does not count as work. The scan starts at the front each time, so
// events of earlier subscriptions are taken first.
bool RemoteStateActor::poll_path_events() {
  for (auto& s : subscriptions_) {
    if (s.paths_ended) continue;
    auto item = s.sub->next_path_event();
    if (!item) continue;
    if (std::holds_alternative<ConnSubscription::Ended>(*item)) {
      s.paths_ended = true;
      continue;
    }
    on_path_event(s.id, std::get<PathEventItem>(*item));
    return true;
  }
  return false;
}

bool RemoteStateActor::poll_candidate_events() {
  for (auto& s : subscriptions_) {
    if (s.candidates_ended) continue;
    auto item = s.sub->next_candidate_event();
    if (!item) continue;
    if (std::holds_alternative<ConnSubscription::Ended>(*item)) {
      s.candidates_ended = true;
      continue;
    }
    const auto& ev = std::get<CandidateEventItem>(*item);
    // The event is used for the log text alone. do_holepunching() reads the full candidate list
    // from the connection, so a lag notice can be treated just like a single changed address.
    const std::string evt = std::holds_alternative<qp::Lagged>(ev) ? qp::debug_form(std::get<qp::Lagged>(ev))
                                                                    : qp::debug_form(std::get<qp::CandidateEvent>(ev));
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "remote addrs updated, triggering holepunching",
                    {{"id", std::to_string(s.id)}, {"evt", evt}});
    do_holepunching();
    return true;
  }
  return false;
}

// Runs after the path arm in poll_once(), so path events that are ready are handled while their
// connection is still in the table.
bool RemoteStateActor::poll_close_notifications() {
  for (auto it = subscriptions_.begin(); it != subscriptions_.end(); ++it) {
    if (it->close_done) continue;
    auto report = it->sub->take_close_report();
    if (!report) continue;
    it->close_done = true;
    // Copied out because the erase below destroys the subscription that the iterator points to.
    const ConnId id = it->id;
    // A subscription with nothing left to give goes; its paths and candidates end with the connection.
    subscriptions_.erase(it);
    on_connection_closed(id, *report);
    return true;
  }
  return false;
}

// ---- messages --------------------------------------------------------------------------------------------------

void RemoteStateActor::handle_message(RemoteStateMessage msg) {
  // Exactly one branch is compiled in for each message type. A type added to the variant without a
  // branch here would be dropped silently.
  std::visit(
      [this](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RemoteSendDatagram>) on_send_datagram(m);
        if constexpr (std::is_same_v<T, RemoteAddConnection>) on_add_connection(m);
        if constexpr (std::is_same_v<T, RemoteResolve>) on_resolve(m);
        if constexpr (std::is_same_v<T, RemoteNetworkChange>) on_network_change(m);
      },
      msg);
}

// With a selected path the datagram goes there alone. Without one it goes to each known path, so
// that it can arrive over whichever of them works.
void RemoteStateActor::on_send_datagram(RemoteSendDatagram& m) {
  std::vector<NetworkPath> targets;
  if (selected_path_) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "sending datagram to selected path",
                    {{"addr", network_path_debug(*selected_path_)}});
    // The local side is removed, so the datagram names just its destination and is not tied to the
    // local address that the path was seen with.
    targets.push_back(without_local(*selected_path_));
  } else {
    if (socket_log::log_enabled(Level::Trace, TARGET)) {
      std::string list = "[";
      for (std::size_t i = 0; i < path_table_.paths().size(); ++i)
        list += (i ? ", " : "") + transports_addr_text(path_table_.paths()[i].first);
      socket_log::emit(Level::Trace, TARGET, "sending datagram to all known paths", {{"paths", list + "]"}});
    }
    if (path_table_.empty())
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "Cannot send datagrams: No paths to remote endpoint known");
    for (const auto& [key, state] : path_table_.paths()) {
      if (auto* ip = std::get_if<SocketAddr>(&key)) {
        bool own = false;
        // A known path can equal one of this endpoint's own direct addresses; sending there would
        // lead back to this endpoint and not to the peer.
        for (const auto& d : direct_addrs_seen_)
          if (d.addr == *ip) own = true;
        if (own) {
          ZEVO_SOCKET_LOG(Level::Trace, TARGET, "not sending datagram to our own address",
                          {{"sockaddr", ip->to_string()}});
          continue;
        }
        targets.push_back(NetworkPathIp{*ip, std::nullopt});
      } else if (auto* r = std::get_if<TransportsAddrRelay>(&key)) {
        targets.push_back(NetworkPathRelay{r->url, r->endpoint_id});
      } else {
        targets.push_back(NetworkPathCustom{std::get<CustomAddr>(key), std::nullopt});
      }
    }
  }
  // No target, no sender or no contents means that there is nothing to do; the datagram is dropped
  // and nobody is told except through the log.
  if (targets.empty() || !m.sender || !m.transmit.contents) return;
  // At the limit the new datagram is dropped and the queued ones stay, which bounds the memory
  // held by sends that make no progress.
  if (send_tasks_.size() >= MAX_SEND_TASKS) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "dropping datagram: send task limit reached");
    return;
  }
  send_tasks_.push_back(std::make_unique<SendTask>(std::move(m.transmit), std::move(targets), std::move(m.sender)));
  wake();  // the task first runs when the loop polls the set
}

// Registers a connection in a fixed order: subscribe, pass on the local candidates, record path 0,
// holepunch, select, reply. Each step builds on the one before; holepunching, for example, looks
// for the connection in connections_.
void RemoteStateActor::on_add_connection(RemoteAddConnection& m) {
  if (!m.connection) return;
  auto conn = m.connection;
  const ConnId id = conn->conn_id();
  auto watcher = std::make_shared<PathWatcher>();
  if (ctx_.metrics) ctx_.metrics->num_conns_opened.inc();
  if (auto old = connections_.find(id); old != connections_.end()) {
    old->second.watcher->mark_closed();  // its holders learn that the actor let go of it
    connections_.erase(old);
  }
  {
    auto w = wake_;
    // Subscribed before path 0 is read below, so a path that opens in the meantime still shows up
    // as an event.
    auto sub = conn->subscribe([w] {
      if (*w) (*w)();
    });
    subscriptions_.push_back(Subscription{id, std::shared_ptr<ConnSubscription>(std::move(sub))});
  }
  update_local_nat_candidates(*conn, local_candidate_addrs());
  auto& entry = connections_[id];
  entry = ConnEntry{conn, watcher, {}, false};
  // If path 0 is not there yet, the entry starts with an empty path map and fills up from later
  // Established events.
  if (conn->path(0)) {
    auto first = add_open_path(id, entry, 0);
    // A client's path 0 is a direct address or the peer's mixed address (which is no transport address): either
    // way the relays stand by, or a dead direct path would leave the connection with no way to the peer.
    if (conn->is_client() && !(first && std::holds_alternative<NetworkPathRelay>(*first))) {
      for (const auto& [key, st] : path_table_.paths())
        if (auto* r = std::get_if<TransportsAddrRelay>(&key)) {
          NetworkPath rp = NetworkPathRelay{r->url, r->endpoint_id};
          open_path(id, entry, rp);
        }
    }
  }
  do_holepunching();
  select_path();
  // Sent last, so the watcher handed out already carries the first path and the current selection
  // when these are known.
  if (m.reply) m.reply(watcher);
}

// The request's own addresses go into the table before the request is resolved or queued, so they
// can serve to answer it. A lookup starts only if no path is selected and none is running; further
// requests share the running one, as its end settles all pending requests together.
void RemoteStateActor::on_resolve(RemoteResolve& m) {
  path_table_.add_addressing_info(m.addrs, remote_, AddrSource::connect_request(), now());
  path_table_.resolve_or_queue(std::move(m.reply));
  if (!selected_path_ && !lookup_stream_ && ctx_.address_lookup) {
    auto w = wake_;
    lookup_stream_ = ctx_.address_lookup->resolve(remote_, [w] {
      if (*w) (*w)();
    });
  }
}

void RemoteStateActor::on_network_change(const RemoteNetworkChange& m) {
  // Pings the paths of client and server connections alike; a failed ping is logged and changes no
  // state. A minor change stops there, a major one also asks for holepunching.
  for (auto& [id, e] : connections_) {
    if (!e.handle->alive()) continue;
    for (const auto& [pid, np] : e.path_id_map) {
      // The map may still list a path that the connection has already dropped, because entries
      // leave it only when the Abandoned event is handled.
      if (!e.handle->path(pid)) continue;
      if (auto r = e.handle->ping_path(pid); !r)
        ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed to ping path",
                        {{"err", r.error().message()}, {"path_id", std::to_string(pid)},
                         {"addr", network_path_debug(np)}});
    }
  }
  if (m.is_major) do_holepunching();
}

// ---- paths -----------------------------------------------------------------------------------------------------

std::optional<NetworkPath> RemoteStateActor::add_open_path(ConnId id, ConnEntry& entry, PathIdValue path_id) {
  // Records an open path in the connection's map, its watcher and the shared path table, and gives
  // it a status. Returns nullopt and records nothing if the path is gone or if its remote address
  // maps to no transport address.
  auto& conn = *entry.handle;
  auto p = conn.path(path_id);
  if (!p) return std::nullopt;
  const auto& maps = *ctx_.mapped_addrs;
  // The connection knows its paths by socket address only, so relay and custom paths appear there
  // under mapped addresses. This turns them back into the real destination; open_path() does the
  // reverse.
  auto t = mapped_addr_to_transport_addr(p->remote, maps.relay_addrs, maps.custom_addrs);
  if (!t) return std::nullopt;
  NetworkPath np;
  if (auto* ip = std::get_if<SocketAddr>(&*t)) {
    // Kept in canonical form so that two notations of one address do not become two paths.
    np = NetworkPathIp{to_canonical(*ip), p->local_ip};
  } else if (auto* r = std::get_if<TransportsAddrRelay>(&*t)) {
    np = NetworkPathRelay{r->url, r->endpoint_id};
  } else {
    std::optional<CustomAddr> local;
    if (p->local_ip) {
      // The connection gives just an IP for the local side, so port 0 fills the slot; a mapped
      // custom address is recognised from it. For any other kind the local side stays empty.
      auto kind = classify_mapped_addr(SocketAddr(*p->local_ip, 0));
      if (auto* c = std::get_if<MappedCustom>(&kind)) local = lookup_custom_mapped_addr(maps.custom_addrs, c->addr);
    }
    np = NetworkPathCustom{std::get<CustomAddr>(*t), local};
  }
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::path::open", "path opened",
                  {{"remote", remote_.fmt_short()}, {"conn_id", std::to_string(id)},
                   {"path_id", std::to_string(path_id)}, {"network_path", network_path_text(np)}});
  if (ctx_.metrics) {
    // The cases follow the order of the alternatives in NetworkPath, so reordering the variant
    // would shift the counters.
    switch (np.index()) {
      case 0:
        ctx_.metrics->paths_direct.inc();
        // Counts each connection once as direct, however many direct paths it opens: three such
        // paths add three to paths_direct but one to num_conns_direct.
        if (!entry.has_direct_path) {
          entry.has_direct_path = true;
          ctx_.metrics->num_conns_direct.inc();
        }
        break;
      case 1: ctx_.metrics->paths_relay.inc(); break;
      default: ctx_.metrics->paths_custom.inc(); break;
    }
  }
  // Overwrites, because the same id can come in twice: once from on_add_connection() and again
  // from an Established event.
  entry.path_id_map.insert_or_assign(path_id, np);
  // The path may have closed since it was read at the top. Then the watcher is not told of it,
  // while the map entry waits for the Abandoned event.
  if (conn.alive() && conn.path(path_id)) {
    std::optional<IpAddr> source;
    if (auto* ip = std::get_if<NetworkPathIp>(&np)) source = ip->local;
    entry.watcher->add_path(PathData{transport_addr_of(np), source, entry.handle, path_id});
  }
  if (std::holds_alternative<NetworkPathRelay>(np)) {
    if (auto r = conn.set_path_max_idle_timeout(path_id, RELAY_PATH_IDLE_TIMEOUT); !r)
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "failed to set relay path idle timeout", {{"e", r.error().message()}});
  }
  // Comes after the map entry. Unless this is the selected path, it starts as Backup.
  set_path_status(id, conn, path_id, np);
  path_table_.add_open_path(transport_addr_of(np), now());
  return np;
}

void RemoteStateActor::open_path(ConnId id, ConnEntry& entry, const NetworkPath& path) {
  auto& conn = *entry.handle;
  // Paths are opened by the client side alone; on a server connection this call does nothing, so
  // callers need not check first.
  if (!conn.is_client()) return;
  for (const auto& [pid, np] : entry.path_id_map)
    if (network_path_eq(np, path)) return;
  SocketAddr remote;
  // Stays empty for relays and for paths without a known local side, which leaves the choice of
  // local address to the connection.
  std::optional<IpAddr> local;
  if (auto* r = std::get_if<NetworkPathRelay>(&path)) {
    remote = relay_mapped_addr_for(ctx_.mapped_addrs->relay_addrs, r->url, r->endpoint_id).socket_addr();
  } else if (auto* ip = std::get_if<NetworkPathIp>(&path)) {
    remote = ip->remote;
    local = ip->local;
  } else {
    const auto& c = std::get<NetworkPathCustom>(path);
    remote = custom_mapped_addr_for(ctx_.mapped_addrs->custom_addrs, c.remote).socket_addr();
    // A custom local address travels as the IP of its mapped address, without the port.
    // add_open_path() reads it back in the same way.
    if (c.local) local = custom_mapped_addr_for(ctx_.mapped_addrs->custom_addrs, *c.local).socket_addr().ip;
  }
  const auto status = eq_opt(path, selected_path_) ? qp::PathStatus::Available : qp::PathStatus::Backup;
  auto r = conn.open_path(remote, local, status);
  if (r) {
    // Success means only that opening has begun. The path enters path_id_map through
    // add_open_path() once its Established event arrives.
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "opening new path",
                    {{"conn_id", std::to_string(id)}, {"path_id", std::to_string(*r)},
                     {"path_status", std::string(qp::path_status_name(status))}});
    return;
  }
  if (retryable_open_error(r.error())) {
    // One timer serves all queued paths, and each new failure moves it to a full delay from now. A
    // path is queued once even if it fails on several connections: two connections failing on the
    // same path leave one entry, which is later tried on both.
    scheduled_path_open_ = now() + PATH_OPEN_RETRY_DELAY;
    bool queued = false;
    for (const auto& q : pending_open_paths_)
      if (network_path_eq(q, path)) queued = true;
    if (!queued) pending_open_paths_.push_back(path);
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "scheduling open_path",
                    {{"open_4tuple", network_path_debug(path)}, {"ret", r.error().debug_form()}});
    return;
  }
  ZEVO_SOCKET_LOG(Level::Warn, TARGET, "Opening path failed", {{"ret", r.error().debug_form()}});
}

void RemoteStateActor::set_path_status(ConnId id, RemoteConnection& conn, PathIdValue path_id,
                                       const NetworkPath& path) {
  const auto status = eq_opt(path, selected_path_) ? qp::PathStatus::Available : qp::PathStatus::Backup;
  auto r = conn.set_path_status(path_id, status);
  if (!r) {
    ZEVO_SOCKET_LOG(Level::Warn, TARGET, "set_status failed",
                    {{"error", r.error().message()}, {"network_path", network_path_debug(path)},
                     {"status", std::string(qp::path_status_name(status))}});
    return;
  }
  // On success the call returns the previous status, so the event is logged for real changes and
  // not for each repeated setting.
  if (*r != status)
    ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::path::set_status", "path status set",
                    {{"remote", remote_.fmt_short()}, {"conn_id", std::to_string(id)},
                     {"path_id", std::to_string(path_id)}, {"network_path", network_path_text(path)},
                     {"status", std::string(qp::path_status_name(status))},
                     {"prev_status", std::string(qp::path_status_name(*r))}});
}

// Asks the selector for the best path over all connections and then brings each live connection in
// line with it. The second half also runs when the selection is unchanged, because a connection
// added since may still lack the selected path and new paths need their status.
void RemoteStateActor::select_path() {
  std::vector<SelectorConnection> conns;
  conns.reserve(connections_.size());
  for (const auto& [id, e] : connections_)
    conns.push_back(SelectorConnection{std::weak_ptr<const PathRttSource>(e.handle), e.path_id_map});
  // Without a selector the result is empty, which keeps the current path, even if that is none.
  PathSelection sel = ctx_.path_selector ? ctx_.path_selector->select_path(conns, selected_path_) : PathSelection{};
  if (sel.empty() || eq_opt(*sel.path(), selected_path_)) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "keeping current path", {{"current_path", opt_path_debug(selected_path_)}});
  } else {
    auto prev = std::exchange(selected_path_, *sel.path());
    ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::path::selected", "path selected",
                    {{"remote", remote_.fmt_short()}, {"network_path", network_path_text(*selected_path_)},
                     {"prev_network_path", prev ? network_path_text(*prev) : std::string("None")}});
  }
  if (!selected_path_) return;
  const NetworkPath selected = *selected_path_;
  for (auto& [id, e] : connections_) {
    if (!e.handle->alive()) continue;
    auto& conn = *e.handle;
    open_path(id, e, selected);
    // Counted before the loop so that a connection's only direct path is never closed here. With
    // three direct paths, one of them selected, the other two are closed; with one direct path and
    // a relay selected, the direct path stays as Backup.
    std::size_t ip_paths = 0;
    for (const auto& [pid, np] : e.path_id_map)
      if (std::holds_alternative<NetworkPathIp>(np)) ++ip_paths;
    for (const auto& [pid, np] : e.path_id_map) {
      auto p = conn.path(pid);
      if (!p) continue;
      if (conn.is_client() && std::holds_alternative<NetworkPathIp>(np) && !network_path_eq(np, selected) &&
          ip_paths >= 2) {
        ZEVO_SOCKET_LOG(Level::Trace, TARGET, "closing direct path",
                        {{"path_fourtuple", network_path_debug(np)}, {"conn_id", std::to_string(id)},
                         {"path_id", std::to_string(pid)}});
        // Closing does not touch path_id_map, so the loop over it stays valid. The entry goes when
        // the Abandoned event is handled, and that runs the selection again.
        auto r = conn.close_path(pid, APPLICATION_ABANDON_PATH);
        if (!r && r.error().kind == qp::ClosePathError::Kind::MultipathNotNegotiated)
          ZEVO_SOCKET_LOG(Level::Error, TARGET, "multipath not negotiated");
        if (!r && r.error().kind == qp::ClosePathError::Kind::LastOpenPath)
          ZEVO_SOCKET_LOG(Level::Error, TARGET, "could not close last open path");
      } else {
        set_path_status(id, conn, pid, np);
      }
    }
    e.watcher->set_selected(selected);
  }
}

void RemoteStateActor::on_path_event(ConnId id, const PathEventItem& item) {
  if (std::holds_alternative<qp::Lagged>(item)) {
    ZEVO_SOCKET_LOG(Level::Warn, TARGET, "missed a PathEvent, RemoteStateActor lagging");
    return;
  }
  auto it = connections_.find(id);
  if (it == connections_.end()) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "event for removed connection");
    return;
  }
  if (!it->second.handle->alive()) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "event for closed connection");
    return;
  }
  const auto& ev = std::get<qp::PathEvent>(item);
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "path event", {{"conn_id", std::to_string(id)}, {"event", qp::debug_form(ev)}});
  if (auto* est = std::get_if<qp::Established>(&ev)) {
    if (!it->second.handle->path(est->id.value)) {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "path open event for unknown path");
      return;
    }
    // The path has to be in the map before select_path() runs, since the selector sees only paths
    // listed there.
    add_open_path(id, it->second, est->id.value);
    select_path();
  } else if (auto* ab = std::get_if<qp::Abandoned>(&ev)) {
    on_path_abandoned(id, it->second, *ab);
  } else if (auto* d = std::get_if<qp::Discarded>(&ev)) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "path discarded",
                    {{"id", d->id.debug_form()}, {"path_stats", d->path_stats.debug_form()}});
  }
}

// Takes the path out of the map and the watcher, then selects again, because the lost path may
// have been the selected one.
void RemoteStateActor::on_path_abandoned(ConnId id, ConnEntry& entry, const qp::Abandoned& ev) {
  auto it = entry.path_id_map.find(ev.id.value);
  if (it == entry.path_id_map.end()) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "path not in path_id_map", {{"id", ev.id.debug_form()}});
    return;
  }
  // Copied before the erase, as the key and the log line below still need it.
  NetworkPath removed = it->second;
  entry.path_id_map.erase(it);
  entry.watcher->remove_path(ev.id.value);
  const TransportsAddr addr = transport_addr_of(removed);
  // Table keys leave out the local side, so two paths of this connection can share one. If paths 1
  // and 2 reach the same remote from different local addresses, losing path 1 changes nothing in
  // the table; losing path 2 afterwards marks the address abandoned.
  bool other = false;
  for (const auto& [pid, np] : entry.path_id_map)
    if (transport_addr_eq(transport_addr_of(np), addr)) other = true;
  if (!other) path_table_.mark_path_abandoned(addr, now());
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::path::abandoned", "path abandoned",
                  {{"remote", remote_.fmt_short()}, {"conn_id", std::to_string(id)},
                   {"path_id", std::to_string(ev.id.value)}, {"network_path", network_path_text(removed)},
                   {"reason", ev.reason.debug_form()}});
  select_path();
}

void RemoteStateActor::on_connection_closed(ConnId id, const ConnCloseReport& report) {
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::conn::closed", "connection closed",
                  {{"conn_id", std::to_string(id)}, {"remote_id", remote_.fmt_short()}, {"reason", report.error}});
  auto it = connections_.find(id);
  if (it != connections_.end()) {
    if (ctx_.metrics) ctx_.metrics->num_conns_closed.inc();
    // The final path statistics go to the watcher before the entry is erased, so its holders can
    // still read them after the connection is gone.
    it->second.watcher->close_with_stats(report.path_stats);
    connections_.erase(it);
  }
  // The selection is shared, so it stays while another connection remains. Once cleared, datagrams
  // go to all known paths again and a resolve request may start a new lookup.
  if (connections_.empty()) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "last connection closed - clearing selected_path");
    selected_path_.reset();
  }
}

// ---- addresses -------------------------------------------------------------------------------------------------

std::set<SocketAddr> RemoteStateActor::local_candidate_addrs() {
  // Takes over a newer address set from the watcher before answering. If the watcher is
  // disconnected or absent, the last set seen is used.
  if (ctx_.direct_addrs) {
    auto v = ctx_.direct_addrs->version();
    if (v && v != direct_addrs_version_) {
      direct_addrs_version_ = v;
      direct_addrs_seen_ = ctx_.direct_addrs->get();
    }
  }
  std::set<SocketAddr> out;
  for (const auto& d : direct_addrs_seen_) out.insert(d.addr);
  return out;
}

// Applies the difference between what the connection has and what it should have. With A and B
// present and B and C wanted, C is added, A is removed and B is left untouched. One failing
// address is logged and does not stop the others.
void RemoteStateActor::update_local_nat_candidates(RemoteConnection& conn, const std::set<SocketAddr>& wanted) {
  auto cur = conn.local_candidates();
  if (!cur) {
    ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed to get local nat candidates: " + cur.error().display());
    return;
  }
  const std::set<SocketAddr> current(cur->begin(), cur->end());
  for (const auto& a : wanted)
    if (!current.contains(a))
      if (auto r = conn.add_local_candidate(a); !r)
        ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed adding local addr: " + r.error().display());
  for (const auto& a : current)
    if (!wanted.contains(a))
      if (auto r = conn.remove_local_candidate(a); !r)
        ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed removing local addr: " + r.error().display());
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "updated local QNT addresses", {{"direct_addrs", set_text(wanted)}});
}

// Starts a round on one live client connection, or puts it off if the last round was recent and no
// address is new. Callers may trigger it freely, since the spacing is enforced here.
void RemoteStateActor::do_holepunching() {
  if (connections_.empty()) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "not holepunching: no connections");
    return;
  }
  RemoteConnection* conn = nullptr;
  for (auto& [id, e] : connections_)  // ordered by ConnId: the first live client connection has the smallest id
    if (e.handle->alive() && e.handle->is_client()) {
      conn = e.handle.get();
      break;
    }
  if (!conn) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "not holepunching: no client connection");
    return;
  }
  auto rc = conn->remote_candidates();
  if (!rc) {
    ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed to get nat candidate addresses: " + rc.error().display());
    return;
  }
  const std::set<SocketAddr> remote_candidates(rc->begin(), rc->end());
  const std::set<SocketAddr> local_candidates = local_candidate_addrs();
  const Instant t = now();
  if (last_hp_) {
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "candidates to holepunch?",
                    {{"last_hp", last_hp_->debug_form()}, {"local_candidates", set_text(local_candidates)},
                     {"remote_candidates", set_text(remote_candidates)}});
    // An address that vanished does not count as new. After a round with remotes A and B, seeing
    // only A is nothing new, while seeing A and C is and starts a round at once. std::includes
    // needs sorted input, which the sets provide.
    const bool no_new = std::includes(last_hp_->remote_candidates.begin(), last_hp_->remote_candidates.end(),
                                      remote_candidates.begin(), remote_candidates.end()) &&
                        std::includes(last_hp_->local_candidates.begin(), last_hp_->local_candidates.end(),
                                      local_candidates.begin(), local_candidates.end());
    const Instant due = last_hp_->when + HOLEPUNCH_SPACING;
    if (no_new && t < due) {
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "not holepunching: no new addresses",
                      {{"scheduled_in", qp::duration_text(due - t)}});
      // Puts the attempt off to the end of the spacing instead of dropping it; poll_once() calls
      // back here when that time comes.
      scheduled_holepunch_ = due;
      return;
    }
  }
  // Counted before the round starts, so rounds that fail to start are included.
  if (ctx_.metrics) ctx_.metrics->holepunch_attempts.inc();
  const std::set<SocketAddr> local_now = local_candidate_addrs();
  auto r = conn->start_nat_traversal_round();
  if (!r) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "failed to initiate NAT traversal: " + r.error().display());
    // Only these two errors set a retry timer; after others the next address change or quality
    // check triggers the attempt. last_hp_ is left alone on failure, so the spacing is measured
    // from the last round that did start.
    if (r.error().kind == qp::NatTraversalError::Kind::NotEnoughAddresses ||
        r.error().kind == qp::NatTraversalError::Kind::FailedToEstablishPaths) {
      scheduled_holepunch_ = t + HOLEPUNCH_RETRY_DELAY;
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "holepunching retry",
                      {{"scheduled_in", qp::duration_text(HOLEPUNCH_RETRY_DELAY)}});
    }
    return;
  }
  // Remembers the addresses the round reports, not the candidate list read earlier, so a candidate
  // that was left out still counts as new next time.
  std::set<SocketAddr> probed;
  for (const auto& a : *r) probed.insert(to_canonical(a));
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::qnt::init", "holepunching started",
                  {{"remote", remote_.fmt_short()}, {"local_candidates", set_text(local_now)},
                   {"remote_candidates", set_text(probed)}});
  last_hp_ = HolepunchAttempt{t, local_now, std::move(probed)};
}

// An item adds addresses and leaves the lookup running. An error or the end of the stream settles
// all waiting requests and drops the stream, which allows a later resolve request to start a new
// one.
void RemoteStateActor::on_lookup_event(LookupStream::Event ev) {
  if (auto* item = std::get_if<LookupItem>(&ev)) {
    // Addresses of another endpoint must not enter this table, or datagrams for this peer would be
    // sent to them.
    if (item->endpoint_id != remote_) {
      ZEVO_SOCKET_LOG(Level::Warn, TARGET, "Address Lookup emitted item for wrong remote endpoint",
                      {{"item", item->debug_form()}});
      return;
    }
    path_table_.add_addressing_info(item->addrs, remote_, AddrSource::lookup(item->provenance), now());
    return;
  }
  if (auto* err = std::get_if<RemoteLookupError>(&ev)) {
    if (std::holds_alternative<NoServiceConfigured>(*err))
      ZEVO_SOCKET_LOG(Level::Trace, TARGET, "Address Lookup not configured");
    else
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "Address Lookup failed: " + remote_lookup_error_text(*err));
    path_table_.resolve_pending_requests(*err);
    lookup_stream_.reset();
    return;
  }
  // Reached when the lookup ended without an error; the waiting requests are settled with none.
  path_table_.resolve_pending_requests(std::nullopt);
  lookup_stream_.reset();
}

// Asks for holepunching unless each connection has a direct path that is fast enough; the first
// one that falls short decides.
void RemoteStateActor::quality_check() {
  if (connections_.empty()) return;
  bool good = true;
  for (const auto& [id, e] : connections_) {
    if (!e.handle->alive() || e.path_id_map.empty()) {
      good = false;
      break;
    }
    std::optional<std::chrono::nanoseconds> best;
    for (const auto& [pid, np] : e.path_id_map) {
      // Relay and custom paths are skipped, so a connection that has nothing else counts as not
      // good enough however fast it is.
      if (!std::holds_alternative<NetworkPathIp>(np)) continue;
      // The fastest direct path counts: round trips of 80 ms and 20 ms give 20 ms. Paths without
      // statistics are left out.
      if (auto s = e.handle->path_stats(pid)) best = best ? std::min(*best, s->rtt) : s->rtt;
    }
    if (!best || *best > GOOD_ENOUGH_RTT) {
      good = false;
      break;
    }
  }
  if (!good) {
    ZEVO_SOCKET_LOG(Level::Debug, TARGET, "connections are not good enough, triggering holepunching");
    do_holepunching();
  }
}

}  // namespace zevo
