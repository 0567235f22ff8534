/*
 * Runs one relay connection as a state machine: step() polls until nothing more can be done, and
 * completions, queues and the stop signal wake the owner to call it again. The phases run from
 * Start through Dialing to Connected; a failure leads back to Start, directly or through Waiting,
 * and a deliberate exit leads to Ended. Dials, reads and sends finish into shared result slots
 * that the poll functions take from. Queued datagrams go out in batches and received ones go to
 * the receive queue. The state has no lock, so calls to step() must not overlap.
 */
#include "zevo/src/socket/transports/relay/active_relay.hpp"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo::relay_transport {

using socket_log::Level;
using quorvel::rt::Duration;
using quorvel::rt::Instant;

namespace {

std::string hex8(const std::array<std::uint8_t, 8>& d) {
  std::string s;
  // Two hex digits and the terminating zero; 0x0a prints as "0a".
  char b[3];
  for (auto x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

void log(Level level, std::string msg, std::vector<socket_log::Field> fields = {}) {
  ZEVO_SOCKET_LOG(level, ACTOR_TARGET, std::move(msg), std::move(fields));
}

}  // namespace

// The steps double from 10 ms: 10, 20, 40 and so on, reaching 10.24 s on the eleventh call and the
// 16 s cap on the twelfth. The jitter is added on top of the step, so a draw of 0.5 turns 20 ms
// into 30 ms, and a delay can exceed the cap.
Duration Backoff::next(quorvel::rt::Random& random) {
  constexpr float first = 0.010f, factor = 2.0f, max = 16.0f;
  step_s_ = step_s_ == 0.0f ? first : std::min(step_s_ * factor, max);
  const double with_jitter = static_cast<double>(step_s_) * (1.0 + random.uniform_real());
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(with_jitter));
}

// State of a single connection. leave_connected drops it whole, so known senders, ping tracking
// and the established flag start afresh with the next one. Completion callbacks hold their own
// reference to a slot, so a late result lands in an abandoned slot and not in the next connection.
struct ActiveRelayActor::Connected {
  std::shared_ptr<RelayConn> conn;
  std::set<EndpointId> known_senders;
  std::optional<EndpointId> last_sender;
  relay::PingTracker ping;
  std::optional<std::array<std::uint8_t, 8>> pending_pong;
  bool established = false;
  bool rate_limit_seen = false;
  Instant next_ping{};
  std::shared_ptr<ResultSlot<RecvOutcome>> read;
  // The send in progress: its completion and deadline.
  std::shared_ptr<ResultSlot<std::optional<std::string>>> send;
  Instant send_deadline{};
};

// Metrics, clock and random source get defaults when absent, and my_relay may stay null because
// each use checks it. The connector has no default and is dereferenced by the first dial.
ActiveRelayActor::ActiveRelayActor(ActiveRelayStart s)
    : url_(std::move(s.url)),
      connector_(std::move(s.connector)),
      priority_inbox_(std::move(s.priority_inbox)),
      inbox_(std::move(s.inbox)),
      send_queue_(std::move(s.send_queue)),
      recv_queue_(std::move(s.recv_queue)),
      stop_(std::move(s.stop)),
      metrics_(s.metrics ? std::move(s.metrics) : std::make_shared<SocketMetrics>()),
      my_relay_(std::move(s.my_relay)),
      clock_(s.clock ? std::move(s.clock) : std::make_shared<quorvel::rt::SystemClock>()),
      random_(s.random ? std::move(s.random) : std::make_shared<quorvel::rt::SodiumRandom>()),
      inactive_deadline_(s.inactive_deadline) {}

ActiveRelayActor::~ActiveRelayActor() {
  stop_registration_ = {};
  *waker_ = nullptr;
}

void ActiveRelayActor::set_waker(std::function<void()> waker) {
  // Callbacks hold the shared cell, so a late one after the actor is gone calls nothing.
  *waker_ = std::move(waker);
  // The callbacks capture the cell and not the function in it, so a later set_waker also takes
  // effect for dials, reads and sends already under way.
  auto cell = waker_;
  auto wake = [cell] {
    if (*cell) (*cell)();
  };
  if (priority_inbox_) priority_inbox_->set_waker(wake);
  if (inbox_) inbox_->set_waker(wake);
  if (send_queue_) send_queue_->set_waker(wake);
  stop_registration_ = stop_.on_cancel(wake);
}

// A true from poll_once means something was handled, so the checks start again from the top and a
// stop is noticed between two events. On return the owner has to wait for a wake or for
// next_deadline(), whichever comes first.
void ActiveRelayActor::step() {
  while (phase_ != Phase::Ended && poll_once()) {
  }
}

bool ActiveRelayActor::poll_once() {
  switch (phase_) {
    case Phase::Start: begin_attempt(); return true;
    case Phase::Dialing: return poll_dialing();
    // A send in progress switches to the narrower loop, which takes no inbox commands and no
    // queued datagrams. That keeps at most one send in the slot.
    case Phase::Connected: return conn_->send ? poll_sending() : poll_connected();
    case Phase::Waiting: return poll_waiting();
    case Phase::Ended: return false;
  }
  return false;
}

// Has to name the times the current phase's poll function compares with the clock. One left out
// would let the actor sleep past it, and one that the function does not act on would wake it again
// and again for nothing.
std::optional<Instant> ActiveRelayActor::next_deadline() const {
  std::optional<Instant> d;
  auto take = [&](Instant t) { d = d ? std::min(*d, t) : t; };
  switch (phase_) {
    case Phase::Dialing:
      take(dial_deadline_);
      take(flush_tick_);
      if (!home_relay_) take(inactive_deadline_);
      break;
    case Phase::Connected:
      if (auto p = conn_->ping.deadline()) take(*p);
      // next_ping is left out during a send because poll_sending does not look at it; once passed,
      // it would make the owner spin.
      if (conn_->send) take(conn_->send_deadline);
      else take(conn_->next_ping);
      if (!home_relay_) take(inactive_deadline_);
      break;
    // The inactivity deadline is not listed since poll_waiting does not test it; the next dialing
    // phase does.
    case Phase::Waiting: take(retry_at_); break;
    case Phase::Start: take(now()); break;
    case Phase::Ended: break;
  }
  return d;
}

// The priority inbox: HasRoute answered from the known senders while connected, false otherwise.
bool ActiveRelayActor::serve_priority(bool connected, bool* closed) {
  *closed = false;
  // An empty queue gives true only when it is closed, so callers test `closed` after a true result
  // to tell a shutdown from an answered query.
  auto q = priority_inbox_.try_pop(closed);
  if (!q) return *closed;
  const bool route = connected && conn_ && conn_->known_senders.contains(q->endpoint_id);
  if (q->reply) q->reply(route);
  return true;
}

// Prepares an attempt without dialing: poll_dialing starts the dial once its other checks have
// found nothing to do.
void ActiveRelayActor::begin_attempt() {
  if (my_relay_) my_relay_->update_status(url_, RelayStatus::State::Connecting);
  log(Level::Trace, "Actor loop: connecting to relay.");
  const auto start = now();
  flush_tick_ = start + UNDELIVERABLE_DATAGRAM_TIMEOUT;
  dial_deadline_ = start + DIAL_TIMEOUT;
  auto cell = waker_;
  // A fresh slot for each attempt keeps the late result of a timed-out dial from being taken for
  // this one's.
  dial_slot_ = std::make_shared<ResultSlot<DialOutcome>>([cell] {
    if (*cell) (*cell)();
  });
  phase_ = Phase::Dialing;
}

bool ActiveRelayActor::poll_dialing() {
  const bool may_idle_out = !home_relay_;
  // 1. stop
  if (stop_.is_cancelled()) {
    log(Level::Debug, "Shutdown.");
    attempt_succeeded();
    return true;
  }
  // 2. priority inbox
  bool closed = false;
  if (serve_priority(false, &closed)) {
    if (closed) {
      log(Level::Warn, "Priority inbox closed, shutdown.");
      attempt_succeeded();
    }
    return true;
  }
  // 3. the dial
  if (auto outcome = dial_slot_->take()) {
    // The result is taken before the deadline is tested, so a dial that completed by the time of
    // this pass counts even if its deadline has just gone by.
    dial_.reset();
    if (*outcome) {
      enter_connected(std::move(**outcome));
      return true;
    }
    metrics_->relay_conns_failed.inc();
    attempt_failed(RelayAttemptError{RelayAttemptError::Kind::Dial,
                                     DialAttemptError{DialAttemptError::Kind::Connect, std::move(outcome->error())}});
    return true;
  }
  const auto t = now();
  if (t >= dial_deadline_) {
    dial_.reset();
    metrics_->relay_conns_failed.inc();
    attempt_failed(
        RelayAttemptError{RelayAttemptError::Kind::Dial, DialAttemptError{DialAttemptError::Kind::Timeout, {}}});
    return true;
  }
  // 4. inbox
  if (auto cmd = inbox_.try_pop(&closed)) {
    // Only SetHome matters here; a local address check is discarded, as there is no connection to
    // check.
    if (auto* h = std::get_if<SetHome>(&*cmd)) set_home_relay(h->is_home);
    return true;
  }
  if (closed) {
    log(Level::Debug, "Inbox closed, shutdown.");
    attempt_succeeded();
    return true;
  }
  // 5. flush tick: datagrams cannot wait for a relay we are not connected to.
  if (t >= flush_tick_) {
    // The tick counts from the start of the attempt and then from each flush, not from when a
    // datagram was queued, so one queued just before the tick is dropped almost at once.
    flush_tick_ = t + UNDELIVERABLE_DATAGRAM_TIMEOUT;
    bool dropped = false;
    while (send_queue_.try_pop()) {
      if (!dropped) log(Level::Debug, "Dropping datagrams to send.", {{"UNDELIVERABLE_DATAGRAM_TIMEOUT", "3s"}});
      dropped = true;
    }
    // Only real outgoing traffic keeps a relay alive; otherwise a relay whose dials keep failing would live forever.
    if (dropped) inactive_deadline_ = t + RELAY_INACTIVE_CLEANUP_TIME;
    return true;
  }
  // 6. inactivity
  if (may_idle_out && t >= inactive_deadline_) {
    log(Level::Debug, "Inactive, exiting.", {{"RELAY_INACTIVE_CLEANUP_TIME", "60s"}});
    attempt_succeeded();
    return true;
  }
  // The dial starts once the state has looked at everything else, so a dial that fails at once cannot hide an
  // inactivity deadline that already passed.
  if (!dial_) {
    auto slot = dial_slot_;
    dial_ = connector_->start_dial([slot](DialOutcome o) { slot->put(std::move(o)); });
    // Another pass follows, which picks up a result delivered from inside start_dial itself.
    return true;
  }
  return false;
}

void ActiveRelayActor::enter_connected(std::shared_ptr<RelayConn> conn) {
  if (my_relay_) my_relay_->update_status(url_, RelayStatus::State::Connected);
  metrics_->relay_conns_success.inc();
  log(Level::Trace, "Actor loop: connected to relay");
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::relay::connected", "connected",
                  {{"url", relay_url_text(url_)}, {"home_relay", home_relay_ ? "true" : "false"}});
  conn_ = std::make_unique<Connected>();
  conn_->conn = std::move(conn);
  // Due at once, so a ping goes out early on a new connection. The pong to it is what marks the
  // connection as established.
  conn_->next_ping = now();
  phase_ = Phase::Connected;
  start_read();
}

// One read is outstanding at a time: the next starts only after on_read has handled the message
// before it, which keeps messages in order.
void ActiveRelayActor::start_read() {
  auto cell = waker_;
  conn_->read = std::make_shared<ResultSlot<RecvOutcome>>([cell] {
    if (*cell) (*cell)();
  });
  auto slot = conn_->read;
  conn_->conn->start_recv([slot](RecvOutcome o) { slot->put(std::move(o)); });
}

// Replaces the send slot, so it may be called only while no send is in progress. The deadline
// covers the whole batch, not each message.
void ActiveRelayActor::start_sending(std::vector<relay::ClientToRelayMsg> msgs) {
  auto cell = waker_;
  conn_->send = std::make_shared<ResultSlot<std::optional<std::string>>>([cell] {
    if (*cell) (*cell)();
  });
  conn_->send_deadline = now() + SEND_TIMEOUT;
  auto slot = conn_->send;
  conn_->conn->start_send(std::move(msgs), [slot](std::optional<std::string> e) { slot->put(std::move(e)); });
}

RelayAttemptError ActiveRelayActor::wrap(RelayRunError e) const {
  const bool established = conn_ && conn_->established;
  return RelayAttemptError{established ? RelayAttemptError::Kind::Established : RelayAttemptError::Kind::Handshake,
                           std::move(e)};
}

// The outcome has three cases: an error is a failed read, an empty value is a stream closed by the
// server, and otherwise there is a message. False means the connection has been left and conn_ is
// null, so the caller must not touch it.
bool ActiveRelayActor::on_read(RecvOutcome outcome) {
  if (!outcome) {
    leave_connected(RelayRunError{RelayRunError::Kind::ClientStreamRead, outcome.error()}, false);
    return false;
  }
  if (!*outcome) {
    leave_connected(RelayRunError{RelayRunError::Kind::StreamClosedServer, {}}, false);
    return false;
  }
  handle_relay_message(std::move(**outcome));
  start_read();
  return true;
}

// The sending sub-loop: the send in progress, while everything that can end the connection is still watched.
bool ActiveRelayActor::poll_sending() {
  // leave_connected destroys what `c` refers to, so a branch that calls it, directly or through
  // on_read, has to return without using `c` again.
  auto& c = *conn_;
  // 1. stop: the send is abandoned; the connected loop sees the stop next.
  if (stop_.is_cancelled()) {
    c.send.reset();
    return true;
  }
  const auto t = now();
  // 2. deadline
  if (t >= c.send_deadline) {
    leave_connected(RelayRunError{RelayRunError::Kind::SendTimeout, {}}, false);
    return true;
  }
  // 3. priority inbox
  bool closed = false;
  if (serve_priority(true, &closed)) {
    if (closed) {
      log(Level::Warn, "Priority inbox closed, shutdown.");
      c.send.reset();
    }
    return true;
  }
  // 4. the send
  if (auto done = c.send->take()) {
    // The outer optional says the send has finished; the inner one holds the error text and is
    // empty on success.
    c.send.reset();
    if (*done) leave_connected(RelayRunError{RelayRunError::Kind::ClientStreamWrite, **done}, false);
    return true;
  }
  // 5. ping timeout
  if (c.ping.on_timeout(t)) {
    leave_connected(RelayRunError{RelayRunError::Kind::PingTimeout, {}}, false);
    return true;
  }
  // 6. message stream
  if (auto r = c.read->take()) {
    // Reading goes on during a send, so pongs still reach the ping tracker while a slow write is
    // pending.
    on_read(std::move(*r));
    return true;
  }
  // 7. inactivity
  if (!home_relay_ && t >= inactive_deadline_) {
    log(Level::Debug, "Inactive for " + short_duration(RELAY_INACTIVE_CLEANUP_TIME) + ", exiting (sending).");
    // Only the send is given up here. poll_connected decides about the exit, and datagrams still
    // queued would move the deadline on before its own inactivity test.
    c.send.reset();
    return true;
  }
  return false;
}

bool ActiveRelayActor::poll_connected() {
  auto& c = *conn_;
  // The server's ping is answered ahead of every other check, and the slot is cleared first so the
  // same pong is not sent twice.
  if (c.pending_pong) {
    auto data = *c.pending_pong;
    c.pending_pong.reset();
    start_sending({relay::Pong{data}});
    return true;
  }
  // 1. stop
  if (stop_.is_cancelled()) {
    log(Level::Debug, "Shutdown.");
    leave_connected(std::nullopt, true);
    return true;
  }
  // 2. priority inbox
  bool closed = false;
  if (serve_priority(true, &closed)) {
    if (closed) {
      log(Level::Warn, "Priority inbox closed, shutdown.");
      leave_connected(std::nullopt, true);
    }
    return true;
  }
  const auto t = now();
  // 3. ping timeout
  if (c.ping.on_timeout(t)) {
    leave_connected(RelayRunError{RelayRunError::Kind::PingTimeout, {}}, false);
    return true;
  }
  // 4. ping tick
  if (t >= c.next_ping) {
    // Rearmed before the send starts, so the tick is not due again when the sending loop hands
    // back. An overdue ping has already ended the connection above, before a new one is made.
    c.next_ping = t + PING_INTERVAL;
    auto data = c.ping.new_ping(t, *random_);
    log(Level::Debug, "Sending ping to relay server.", {{"data", hex8(data)}});
    start_sending({relay::Ping{data}});
    return true;
  }
  // 5. inbox
  if (auto cmd = inbox_.try_pop(&closed)) {
    if (auto* h = std::get_if<SetHome>(&*cmd)) {
      set_home_relay(h->is_home);
      // Connected is reported again whenever the command says home, even if the flag was already
      // set.
      if (h->is_home && my_relay_) my_relay_->update_status(url_, RelayStatus::State::Connected);
    } else if (auto* l = std::get_if<CheckLocalAddrs>(&*cmd)) {
      // If the connection's own IP is still among the given addresses, a ping tests whether the
      // path works. If it is gone, the connection is left at once instead of waiting for a
      // timeout.
      auto local = c.conn->local_ip();
      if (!local) {
        leave_connected(RelayRunError{RelayRunError::Kind::LocalAddrMissing, {}}, true);
      } else if (std::find(l->addrs.begin(), l->addrs.end(), *local) != l->addrs.end()) {
        // A dead connection shows up as a ping timeout.
        auto data = c.ping.new_ping(t, *random_);
        start_sending({relay::Ping{data}});
      } else {
        leave_connected(RelayRunError{RelayRunError::Kind::LocalIpInvalid, {}}, true);
      }
    }
    return true;
  }
  // Tested before the send queue's try_pop below reuses the same flag.
  if (closed) {
    log(Level::Warn, "Inbox closed, shutdown.");
    leave_connected(std::nullopt, true);
    return true;
  }
  // 6. send queue
  {
    // Takes what is already queued, up to the limit, without waiting for more. If the queue is
    // closed but still gave datagrams, they are sent first and the closing is noticed on a later
    // pass.
    std::vector<relay::ClientToRelayMsg> batch;
    while (batch.size() < SEND_BATCH_LIMIT) {
      auto item = send_queue_.try_pop(&closed);
      if (!item) break;
      // The size has to be read before the datagrams are moved on the next line. It counts bytes
      // handed to a send, whether or not that send succeeds.
      metrics_->send_relay.inc(item->datagrams.contents.size());
      batch.emplace_back(relay::SendDatagrams{item->remote_endpoint_id, std::move(item->datagrams)});
    }
    if (!batch.empty()) {
      // Pings, pongs and received datagrams do not move this deadline, so a relay that only
      // delivers still goes idle.
      inactive_deadline_ = t + RELAY_INACTIVE_CLEANUP_TIME;
      start_sending(std::move(batch));
      return true;
    }
    if (closed) {
      log(Level::Warn, "Datagram inbox closed, shutdown");
      leave_connected(std::nullopt, true);
      return true;
    }
  }
  // 7. message stream; every message postpones the next ping.
  if (auto r = c.read->take()) {
    // conn_ may be touched only after a true result; after false it no longer exists.
    if (on_read(std::move(*r))) conn_->next_ping = now() + PING_INTERVAL;
    return true;
  }
  // 8. inactivity
  if (!home_relay_ && t >= inactive_deadline_) {
    log(Level::Debug, "Inactive for " + short_duration(RELAY_INACTIVE_CLEANUP_TIME) + ", exiting (running).");
    leave_connected(std::nullopt, true);
    return true;
  }
  return false;
}

void ActiveRelayActor::handle_relay_message(relay::RelayToClientMsg msg) {
  auto& c = *conn_;
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, relay::ReceivedDatagrams>) {
          log(Level::Trace, "received msg", {{"len", std::to_string(m.datagrams.contents.size())}});
          if (!c.last_sender || !(*c.last_sender == m.remote_endpoint_id)) {
            c.last_sender = m.remote_endpoint_id;
            c.known_senders.insert(m.remote_endpoint_id);
          }
          RelayRecvDatagram d{url_, m.remote_endpoint_id, std::move(m.datagrams)};
          // A full or closed receive queue costs this datagram and not the connection; reading
          // goes on.
          switch (recv_queue_.try_push(d)) {
            case PushResult::Ok: break;
            case PushResult::Full: log(Level::Warn, "Dropping received relay packet: channel full"); break;
            case PushResult::Closed: log(Level::Warn, "Dropping received relay packet: channel closed"); break;
          }
        } else if constexpr (std::is_same_v<M, relay::EndpointGone>) {
          c.known_senders.erase(m.endpoint_id);
        } else if constexpr (std::is_same_v<M, relay::Status>) {
          switch (m.kind) {
            case relay::Status::Kind::Healthy: log(Level::Info, "Relay server reports: " + m.message()); break;
            case relay::Status::Kind::RateLimited:
              log(Level::Warn, m.message());
              // The flag belongs to the connection, so the metric counts rate-limited connections:
              // three such messages on one connection add 1.
              if (!c.rate_limit_seen) {
                c.rate_limit_seen = true;
                metrics_->relay_conns_ratelimited.inc();
              }
              break;
            default: log(Level::Warn, "Relay server reports problem: " + m.message()); break;
          }
        } else if constexpr (std::is_same_v<M, relay::Restarting>) {
          log(Level::Trace, "Ignoring " + relay::debug(relay::RelayToClientMsg{m}));
        } else if constexpr (std::is_same_v<M, relay::Ping>) {
          // Only noted here, because a send may be in progress and starting another would replace
          // its slot. A second ping before the answer goes out overwrites the first one's data.
          c.pending_pong = m.data;
        } else if constexpr (std::is_same_v<M, relay::Pong>) {
          c.ping.pong_received(now(), m.data);
          // Decides how a later failure is treated: an established connection is redialed without
          // delay, any other waits for the backoff.
          c.established = true;
        } else if constexpr (std::is_same_v<M, relay::Health>) {
          log(Level::Warn, "Relay server reports problem: " + m.problem);
        }
      },
      msg);
}

// Home status suspends the inactivity exit but does not move its deadline. A relay that loses the
// status after a long idle time can therefore exit on the next check.
void ActiveRelayActor::set_home_relay(bool is_home) {
  const bool changed = home_relay_ != is_home;
  home_relay_ = is_home;
  if (changed)
    ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::relay::home_changed", "home_changed",
                    {{"url", relay_url_text(url_)}, {"home_relay", is_home ? "true" : "false"}});
}

void ActiveRelayActor::leave_connected(std::optional<RelayRunError> error, bool close_sink) {
  // Moved into a local so conn_ is already null while the next phase is set up, and the
  // established flag can still be read below.
  auto c = std::move(conn_);
  if (close_sink) {
    // The callback captures nothing of the actor, so it may run after the actor is gone.
    c->conn->start_close([](std::optional<std::string> e) {
      if (e) log(Level::Debug, "Failed to close client sink gracefully: " + *e);
    });
  }
  metrics_->relay_conns_closed.inc();
  if (!error) {
    attempt_succeeded();
    return;
  }
  const bool established = c->established;
  attempt_failed(RelayAttemptError{established ? RelayAttemptError::Kind::Established
                                               : RelayAttemptError::Kind::Handshake,
                                   std::move(*error)});
}

// Success means a deliberate end, such as a stop, a closed queue or inactivity: the actor finishes
// and does not dial again. Lost connections go through attempt_failed.
void ActiveRelayActor::attempt_succeeded() {
  dial_.reset();
  conn_.reset();
  finish();
}

// Publishes the failure, then picks the retry. An established connection that broke clears the
// backoff and goes straight to Start; a failed dial or handshake waits, each time longer up to the
// cap.
void ActiveRelayActor::attempt_failed(RelayAttemptError e) {
  dial_.reset();
  log(Level::Debug, e.long_text());
  auto failure = std::make_shared<RelayConnectionFailure>(RelayConnectionFailure{e, e.auth_denied_reason()});
  if (my_relay_) my_relay_->update_status(url_, RelayStatus::State::Disconnected, failure);
  if (e.kind == RelayAttemptError::Kind::Established) {
    backoff_.reset();
    phase_ = Phase::Start;
    return;
  }
  const auto delay = backoff_.next(*random_);
  log(Level::Debug, "retry in " + short_duration(delay));
  retry_at_ = now() + delay;
  phase_ = Phase::Waiting;
}

// Inbox commands are not read here; they stay queued until the next dialing phase. The stop signal
// and priority queries are still served during the wait.
bool ActiveRelayActor::poll_waiting() {
  if (stop_.is_cancelled()) {
    log(Level::Debug, "Shutdown.");
    finish();
    return true;
  }
  bool closed = false;
  if (serve_priority(false, &closed)) {
    if (closed) {
      log(Level::Warn, "Priority inbox closed, shutdown.");
      finish();
    }
    return true;
  }
  if (now() >= retry_at_) {
    phase_ = Phase::Start;
    return true;
  }
  // Nothing can be sent before the next dial, which may be half a minute away. Left in the queue, the datagrams
  // fill it, and the relay actor then holds every datagram for every other relay behind them.
  bool dropped = false;
  while (send_queue_.try_pop()) {
    if (!dropped) log(Level::Debug, "Dropping datagrams to send.", {{"UNDELIVERABLE_DATAGRAM_TIMEOUT", "3s"}});
    dropped = true;
  }
  if (dropped) inactive_deadline_ = now() + RELAY_INACTIVE_CLEANUP_TIME;
  // After a drain one more pass runs, finds the queue empty and returns false, which ends step().
  return dropped;
}

// Ended is final: step() no longer polls, so the queue ends emptied below are not read again.
void ActiveRelayActor::finish() {
  log(Level::Debug, "exiting");
  phase_ = Phase::Ended;
  // The relay actor tells an ended actor by its closed inbox.
  priority_inbox_.reset();
  inbox_.reset();
  send_queue_.reset();
  recv_queue_ = QueueSender<RelayRecvDatagram>();
}

}  // namespace zevo::relay_transport
