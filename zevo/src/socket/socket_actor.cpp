/*
 * Runs the socket actor: it turns messages, watched values and timer ticks into calls on one
 * object, one at a time. A follower coroutine per source posts events into a single queue; the
 * loop in run_actor dispatches each to its handler and then acknowledges it, which lets that
 * follower read on. Handlers therefore share the actor's state without locks. They lead to report
 * runs, address updates, socket rebinds and messages to relays and remotes. The token ends the
 * loop, and ActorTask lets the owner wait for that end or abort it.
 */
#include "zevo/src/socket/socket_actor.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "rt/cancel.hpp"
#include "rt/inbox_timer.hpp"
#include "rt/log_span.hpp"
#include "rt/notify.hpp"
#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/socket.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace asio = boost::asio;
using socket_log::Level;

namespace {
constexpr const char* TARGET = "zevo::socket";
constexpr const char* IP_TARGET = "zevo::socket::transports::ip";
constexpr const char* TRANSPORTS_TARGET = "zevo::socket::transports";

std::string local_addr_list_debug(const LocalAddrList& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.addrs.size(); ++i) {
    if (i) s += ", ";
    const auto& a = list.addrs[i];
    if (auto* ip = std::get_if<SocketAddr>(&a)) {
      s += "Ip(" + ip->to_string() + ")";
    } else if (auto* r = std::get_if<TransportsAddrRelay>(&a)) {
      s += "Relay(" + relay_url_text(r->url) + ")";
    } else {
      s += "Custom(" + custom_addr_debug(std::get<CustomAddr>(a)) + ")";
    }
  }
  return s + "]";
}
}  // namespace

std::string instant_debug(quorvel::rt::Instant t) {
  // The total is split into whole seconds and the rest: 1,500,000,000 ns prints as tv_sec 1 and
  // tv_nsec 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return "Instant { tv_sec: " + std::to_string(ns / 1'000'000'000) + ", tv_nsec: " + std::to_string(ns % 1'000'000'000) +
         " }";
}

SocketActor::SocketActor(SocketActorParts parts, PeriodicTimer periodic) : parts_(std::move(parts)) {
  requests_.periodic = periodic;
}

void SocketActor::start() {
  // This is the baseline the first link change is compared with, so start() has to run before any
  // link event is dispatched.
  if (parts_.sock->netmon) state_ = parts_.sock->netmon->current();
  inbox_closed_ = portmap_closed_ = false;
  publish_endpoint_data(*parts_.sock);
}

void SocketActor::count_tick() { parts_.sock->metrics->actor_tick_main.inc(); }

asio::awaitable<void> SocketActor::on_message(ActorMessage msg) {
  Socket& sock = *parts_.sock;
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: msg", {{"msg", actor_message_debug(msg)}});
  sock.metrics->actor_tick_msg.inc();
  if (std::holds_alternative<ActorNetworkChange>(msg)) {
    if (sock.netmon) co_await sock.netmon->recheck();
  } else if (std::holds_alternative<ActorRelayMapChange>(msg)) {
    re_stun(sock, requests_, ReportReason::RelayMapChange);
  } else if (auto* r = std::get_if<ActorResolveRemote>(&msg)) {
    // Waits while the remote's inbox is full: a resolve request is never dropped.
    RemoteStateMessage m{RemoteResolve{std::move(r->addrs), std::move(r->reply)}};
    co_await sock.remote_actors.send_to_remote_actor(r->endpoint_id, std::move(m));
  } else if (auto* c = std::get_if<ActorAddConnection>(&msg)) {
    RemoteStateMessage m{RemoteAddConnection{std::move(c->connection), std::move(c->reply)}};
    co_await sock.remote_actors.send_to_remote_actor(c->endpoint_id, std::move(m));
  } else if (std::holds_alternative<ActorDirectAddrRefresh>(msg)) {
    // Works from the latest stored report, which is none until a run has set one.
    update_direct_addrs(sock, sock.net_report.get().report);
  }
}

void SocketActor::on_inbox_closed() {
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: socket receiver closed");
  parts_.sock->metrics->actor_tick_other.inc();
  inbox_closed_ = true;
}

void SocketActor::on_periodic_tick() {
  Socket& sock = *parts_.sock;
  const auto now = sock.clock->now();
  if (!requests_.periodic.take_tick(now)) return;  // a tick of a timer since replaced
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: re_stun " + instant_debug(now));
  sock.metrics->actor_tick_re_stun.inc();
  re_stun(sock, requests_, ReportReason::Periodic);
}

void SocketActor::on_local_addrs(const LocalAddrList& list) {
  if (list.addrs.empty()) return;
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "local addrs", {{"addrs", local_addr_list_debug(list)}});
  publish_endpoint_data(*parts_.sock);
}

void SocketActor::on_local_addrs_stopped() { ZEVO_SOCKET_LOG(Level::Warn, TARGET, "local addr watcher stopped"); }

void SocketActor::on_report(const NetReportValue::Value& value) {
  Socket& sock = *parts_.sock;
  if (value.report) {
    Report report = *value.report;
    // Updated only when a run produced a report; after an empty run the last known answer stays.
    sock.ipv6_reported->store(report.udp_v6, std::memory_order_release);
    // A run that preferred no relay falls back to the current home relay, so the relays are told
    // of that one instead of none. Only the local copy is changed; the stored report keeps what
    // the run found.
    if (!report.preferred_relay) report.preferred_relay = sock.current_home_relay();
    for (const auto& relay : parts_.relays) relay->send_to_relay_actor(RelayActorReport{report});
    update_direct_addrs(sock, report);
  } else {
    update_direct_addrs(sock, std::nullopt);
  }
  // Set after every run, with or without a report. This replaces the old deadline, so a tick
  // already queued for it is turned away by take_tick() in on_periodic_tick().
  requests_.periodic = schedule_periodic_stun(sock, true);
}

void SocketActor::on_report_stopped() { ZEVO_SOCKET_LOG(Level::Warn, TARGET, "net report watcher stopped"); }

void SocketActor::on_report_finished() {
  Socket& sock = *parts_.sock;
  const InterfaceState st = sock.netmon ? sock.netmon->current() : InterfaceState{};
  // The permit is taken before the pending reason is touched. If another run already holds it, the
  // reason stays in requests_ and is picked up when that run reports its end.
  auto permit = sock.report_permit.try_acquire();
  if (!permit) return;
  auto reason = std::exchange(requests_.pending, std::nullopt);
  // With a reason, the permit passes to the new run. Without one, its destructor gives it back on
  // return, so the next request can start at once.
  if (reason) start_net_report(sock, *reason, st.have_v4, st.have_v6, std::move(permit));
}

void SocketActor::on_report_finished_closed() { ZEVO_SOCKET_LOG(Level::Warn, TARGET, "direct addr watcher died"); }

void SocketActor::on_portmap(const std::optional<SocketAddr>& external) {
  Socket& sock = *parts_.sock;
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: portmap changed");
  sock.metrics->actor_tick_portmap_changed.inc();
  // Only a present address is counted, but the loss of a mapping also asks for a new report below.
  if (external) sock.net_report_metrics->portmap_external_address_updated.inc();
  ZEVO_SOCKET_LOG(Level::Debug, TARGET,
                  "external address updated: " + (external ? "Some(" + external->to_string() + ")" : std::string("None")));
  re_stun(sock, requests_, ReportReason::PortmapUpdated);
}

void SocketActor::on_portmap_closed() {
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: portmap watcher closed");
  parts_.sock->metrics->actor_tick_other.inc();
  portmap_closed_ = true;
}

void SocketActor::on_link_change(const InterfaceState& next) {
  Socket& sock = *parts_.sock;
  // Must be judged before state_ is overwritten below; afterwards both arguments would describe
  // the same network and the change could not be seen.
  const bool is_major = sock.netmon ? sock.netmon->is_major_change(state_, next) : netmon::is_major_change(state_, next);
  ZEVO_SOCKET_LOG(Level::Debug, "zevo::_events::link_change", "",
                  {{"state", netmon::to_string(next)}, {"is_major", is_major ? "true" : "false"}});
  state_ = next;
  sock.metrics->actor_link_change.inc();
  ZEVO_SOCKET_LOG(Level::Debug, TARGET, "link change detected", {{"is_major", is_major ? "true" : "false"}});
  if (is_major) {
    // Sockets and resolver are renewed before the report is requested, so that the run does not
    // begin on sockets bound for the previous network.
    rebind_ip_transports();
    if (sock.reset_dns_resolver) sock.reset_dns_resolver();
    re_stun(sock, requests_, ReportReason::LinkChangeMajor);
  } else {
    re_stun(sock, requests_, ReportReason::LinkChangeMinor);
  }
  // Asks the monitor again instead of using next, since the state may have moved on while the
  // event was queued. Depending on the answer, retry_ either has the change handed on now or
  // leaves it to on_retry_deadline().
  const bool route = has_default_route(sock.netmon ? sock.netmon->current() : next);
  auto step = retry_.on_link_change(sock.clock->now(), is_major, route);
  if (step.kind == NoRouteRetry::Step::Kind::HandOn) hand_on(step.is_major);
}

void SocketActor::rebind_ip_transports() {
  std::optional<std::string> last_error;
  bool seen_v4 = false;
  for (const auto& s : parts_.ip_sockets) {
    const SocketAddr old_addr = s->published_local_addr().get();
    // True for the first IPv4 socket only: for sockets v6, v4, v4 it gives false, true, false. The
    // flag is set before the rebind, so if the first IPv4 socket fails, the second does not take
    // over its role with the port mapper.
    const bool first_v4 = old_addr.is_v4() && !std::exchange(seen_v4, true);
    auto fresh = s->rebind();
    if (!fresh) {
      ZEVO_SOCKET_LOG(Level::Warn, TRANSPORTS_TARGET, "failed to rebind " + fresh.error());
      last_error = fresh.error();
      // One failed socket does not keep the others from being rebound; each failure is logged here
      // and the last one again after the loop.
      continue;
    }
    // Publishing is the first operand of the condition below, so it happens for every rebound
    // socket, whatever the port mapper's state. Port 0 is never passed on as a port to map.
    const SocketAddr new_addr = *fresh;
    // The port mapper maps the first IPv4 socket's port: a socket that moved takes its mapping along.
    if (s->publish_local_addr(new_addr) && first_v4 && parts_.sock->port_mapper && new_addr.port != 0)
      parts_.sock->port_mapper->set_local_port(new_addr.port);
    ZEVO_SOCKET_LOG(Level::Trace, IP_TARGET, "rebound from " + old_addr.to_string() + " to " + new_addr.to_string());
  }
  // Each relay gets both messages, this one first, once all sockets have been tried and even if
  // some failed.
  for (const auto& relay : parts_.relays) relay->send_to_relay_actor(RelayActorCheckConnections{false});
  if (last_error) ZEVO_SOCKET_LOG(Level::Warn, TARGET, "failed to rebind transports: " + *last_error);
  for (const auto& relay : parts_.relays) relay->send_to_relay_actor(RelayActorCheckConnections{true});
}

void SocketActor::on_link_change_closed() {
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tick: link change receiver closed");
  parts_.sock->metrics->actor_tick_other.inc();
}

void SocketActor::on_retry_deadline() {
  Socket& sock = *parts_.sock;
  const auto now = sock.clock->now();
  if (!retry_.deadline() || now < *retry_.deadline()) return;  // a timer since re-armed
  const bool route = has_default_route(sock.netmon ? sock.netmon->current() : state_);
  // Nothing is armed here: the run loop reads the retry deadline again before its next wait, so a
  // new one takes effect as soon as this handler returns.
  auto step = retry_.on_deadline(now, route);
  if (step.kind == NoRouteRetry::Step::Kind::HandOn) {
    hand_on(step.is_major);
  } else if (step.kind == NoRouteRetry::Step::Kind::Retry) {
    auto ms = [](quorvel::rt::Duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + "ms";
    };
    ZEVO_SOCKET_LOG(Level::Trace, TARGET, "no default route yet, retrying",
                    {{"interval", ms(step.interval)}, {"elapsed", ms(step.elapsed)}});
  }
}

void SocketActor::hand_on(bool is_major) { handle_network_change(*parts_.sock, parts_.endpoint.get(), is_major); }

// The driver.
namespace {

// The values also index the Acks array, so they must run from zero without gaps, and SOURCES must
// stay last because it is the array's size.
enum Source : std::size_t { Shutdown, Inbox, Periodic, LocalAddrs, NetReport, ReportFinished, Portmap, Link, Retry,
                            SOURCES };

// Posted once when a source has ended. Its follower does not wait for an acknowledgement.
struct Closed {};
// Carries no data; used for the shutdown wake-up and both timers.
struct Tick {};
using Payload = std::variant<Closed, Tick, ActorMessage, LocalAddrList, NetReportValue::Value, std::monostate,
                             PortMapper::ExternalAddr, InterfaceState>;
// The payload must be the type that dispatch() expects for the source, or Closed where it tests
// for that; std::get throws on any other pairing.
struct Event {
  Source source;
  Payload payload;
};
using Events = quorvel::rt::Sender<Event>;
using Acks = std::array<std::shared_ptr<quorvel::rt::Notify>, SOURCES>;

// Posts one event and waits until the actor has handled it; false when the actor is gone or stopping.
asio::awaitable<bool> post_and_wait(Events& events, const quorvel::rt::CancellationToken& stop,
                                    const std::shared_ptr<quorvel::rt::Notify>& ack, Event e) {
  if (!events.try_send(std::move(e))) co_return false;
  // Waiting here keeps at most one value per follower in flight, so the unbounded queue cannot
  // fill up when the actor is slow. Cancelling stop also ends the wait, as no acknowledgement
  // comes once the loop has left.
  auto acked = co_await quorvel::rt::until_cancelled(stop, ack->notified());
  co_return acked.has_value();
}

// A source as its follower reads it: the next value, or none once the source is gone.
template <class T>
struct WatchSource {
  quorvel::rt::Watcher<T> watcher;
  asio::awaitable<std::optional<T>> next() {
    auto v = co_await watcher.updated();
    if (!v) co_return std::nullopt;
    co_return std::move(*v);
  }
};
template <class T>
struct ChannelSource {
  quorvel::rt::Receiver<T> receiver;
  asio::awaitable<std::optional<T>> next() { return receiver.recv(); }
};

// Posts each value of `from` as an event and waits for the actor to handle it; says once that the source is gone.
template <class From>
asio::awaitable<void> follow(From from, Source source, Events events, quorvel::rt::CancellationToken stop,
                             std::shared_ptr<quorvel::rt::Notify> ack) {
  for (;;) {
    // The result has two layers: the outer is empty when stop was cancelled, the inner when the
    // source itself ended. The first ends the follower silently, the second is reported to the
    // actor.
    auto got = co_await quorvel::rt::until_cancelled(stop, from.next());
    if (!got) co_return;
    if (!*got) {  // then the arm rests
      (void)events.try_send(Event{source, Closed{}});
      co_return;
    }
    auto e = Event{source, Payload(std::move(**got))};  // named: see rt/README.md
    if (!co_await post_and_wait(events, stop, ack, std::move(e))) co_return;
  }
}

template <class T>
void spawn_follower(const asio::any_io_executor& ex, quorvel::rt::Watcher<T> w, Source source, const Events& events,
                    const quorvel::rt::CancellationToken& stop, const Acks& acks) {
  // Runs on the actor's own executor, which is a strand, so followers and handlers never execute
  // at the same moment. The follower gets the acknowledgement slot of its source; sharing a slot
  // between two followers would let one wake the other.
  asio::co_spawn(quorvel::rt::carry_spans(ex), follow(WatchSource<T>{std::move(w)}, source, events, stop, acks[source]), asio::detached);
}
template <class T>
void spawn_follower(const asio::any_io_executor& ex, quorvel::rt::Receiver<T> rx, Source source, const Events& events,
                    const quorvel::rt::CancellationToken& stop, const Acks& acks) {
  asio::co_spawn(quorvel::rt::carry_spans(ex), follow(ChannelSource<T>{std::move(rx)}, source, events, stop, acks[source]), asio::detached);
}

asio::awaitable<void> dispatch(SocketActor& actor, Event& e) {
  const bool closed = std::holds_alternative<Closed>(e.payload);
  switch (e.source) {
    case Inbox:
      if (closed) {
        actor.on_inbox_closed();
      } else {
        // Only the message inside is moved out. The variant still holds an ActorMessage, so the
        // check for Closed that run_actor makes after dispatch stays correct.
        ActorMessage msg = std::move(std::get<ActorMessage>(e.payload));
        co_await actor.on_message(std::move(msg));
      }
      break;
    case Periodic: actor.on_periodic_tick(); break;
    case LocalAddrs:
      closed ? actor.on_local_addrs_stopped() : actor.on_local_addrs(std::get<LocalAddrList>(e.payload));
      break;
    case NetReport:
      closed ? actor.on_report_stopped() : actor.on_report(std::get<NetReportValue::Value>(e.payload));
      break;
    case ReportFinished: closed ? actor.on_report_finished_closed() : actor.on_report_finished(); break;
    case Portmap:
      if (closed) {
        actor.on_portmap_closed();
      } else {
        const auto& ext = std::get<PortMapper::ExternalAddr>(e.payload);
        actor.on_portmap(ext ? std::optional<SocketAddr>(SocketAddr::from_endpoint(*ext)) : std::nullopt);
      }
      break;
    case Link: closed ? actor.on_link_change_closed() : actor.on_link_change(std::get<InterfaceState>(e.payload)); break;
    case Retry: actor.on_retry_deadline(); break;
    // The loop leaves on Shutdown before it dispatches, and SOURCES is only a count; both are
    // listed to cover the whole enum.
    case Shutdown:
    case SOURCES: break;
  }
}

struct RunInputs {
  std::unique_ptr<SocketActor> actor;
  quorvel::rt::Receiver<ActorMessage> inbox;
  quorvel::rt::Receiver<std::monostate> report_finished;
  quorvel::rt::CancellationToken token;
};

asio::awaitable<void> run_actor(std::shared_ptr<RunInputs> in) {
  // The references to actor and socket stay valid because the parameter in, which owns the actor,
  // lives in this coroutine's frame until it ends.
  SocketActor& actor = *in->actor;
  Socket& sock = actor.socket();
  auto ex = co_await asio::this_coro::executor;

  // The followers end with the actor however it ends: a stop token of their own, cancelled on the way out.
  quorvel::rt::CancellationToken stop = in->token.child_token();
  // Covers an exception or an abort too: destroying the frame cancels stop and so releases the
  // followers.
  auto stop_guard = stop.drop_guard();
  auto [events, queue] = quorvel::rt::unbounded_channel<Event>();
  Acks acks;
  for (auto& a : acks) a = std::make_shared<quorvel::rt::Notify>();
  // Wakes the loop while it is parked in recv(), where it would not notice the token. The sender
  // is held weakly, so the callback alone does not keep the queue open.
  auto registration = in->token.on_cancel([weak = events.downgrade()] {
    if (auto tx = weak.upgrade()) (void)tx->try_send(Event{Shutdown, Tick{}});
  });

  // 1. to 4. of the start. The interface state is watched before the actor takes it, so no change falls between;
  // the report watcher's first change is the first value set from now on.
  std::optional<quorvel::rt::Watcher<InterfaceState>> link;
  if (sock.netmon) link = sock.netmon->watch();
  actor.start();
  // A socket without a port mapper watches a value that never changes.
  quorvel::rt::Watchable<PortMapper::ExternalAddr> no_portmap;
  auto portmap = sock.port_mapper ? sock.port_mapper->watch_external() : no_portmap.watch();
  spawn_follower(ex, std::move(in->inbox), Inbox, events, stop, acks);
  if (sock.local_addrs) spawn_follower(ex, sock.local_addrs->watch(), LocalAddrs, events, stop, acks);
  spawn_follower(ex, sock.net_report.watch(), NetReport, events, stop, acks);
  spawn_follower(ex, std::move(in->report_finished), ReportFinished, events, stop, acks);
  spawn_follower(ex, portmap, Portmap, events, stop, acks);
  if (link) spawn_follower(ex, std::move(*link), Link, events, stop, acks);
  // Both timers post into the same queue as the followers, so ticks are handled in turn with
  // everything else. A tick may already be queued when its timer is re-armed, which is why the
  // tick handlers compare the clock with the deadline.
  quorvel::rt::InboxTimer<Event> periodic(ex, events, [] { return Event{Periodic, Tick{}}; });
  quorvel::rt::InboxTimer<Event> retry(ex, events, [] { return Event{Retry, Tick{}}; });

  for (;;) {
    // Checked on every turn so that a cancellation takes effect before events queued ahead of the
    // Shutdown event.
    if (in->token.is_cancelled()) break;
    actor.count_tick();
    // Both timers are set anew on each turn, because the handler that just ran may have moved or
    // removed a deadline.
    periodic.arm(actor.periodic_deadline());
    if (auto d = actor.retry_deadline()) {
      retry.arm(*d);
    } else {
      retry.disarm();
    }
    auto e = co_await queue.recv();
    if (!e || e->source == Shutdown) break;
    co_await dispatch(actor, *e);
    // Sent only after the handler has finished, including anything it awaited, so a source's next
    // value cannot overtake the current one. Timer events are acknowledged too, though nothing
    // waits for them.
    if (!std::holds_alternative<Closed>(e->payload)) acks[e->source]->notify_one();
  }
  // The shutdown message, the cancelled token and the closed queue all end the actor; whichever came first.
  ZEVO_SOCKET_LOG(Level::Debug, TARGET, "tick: shutting down");
  // The remote actors end with the socket actor.
  sock.remote_actors.shutdown();
}
}  // namespace

const char* actor_message_debug(const ActorMessage& m) {
  // The numbers follow the order of the alternatives in ActorMessage. A new alternative placed
  // before the last shifts them, and one without its own case is printed as DirectAddrRefresh.
  switch (m.index()) {
    case 0: return "NetworkChange";
    case 1: return "RelayMapChange";
    case 2: return "ResolveRemote(..)";
    case 3: return "AddConnection(..)";
    default: return "DirectAddrRefresh";
  }
}

asio::awaitable<ActorTask::Outcome> ActorTask::wait_for(std::chrono::milliseconds bound, std::string& error) {
  // Polled in short steps: the wait is bounded and happens once per socket.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Completion is tested before the deadline, so a task that has already ended is never reported
  // as timed out, even with a bound of zero.
  while (!finished()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return Outcome::TimedOut;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // The completion handler writes the error before it sets the finished flag, so the text is final
  // by now. The caller's string is touched only on failure.
  std::lock_guard lock(state_->mutex);
  if (!state_->error.empty()) {
    error = state_->error;
    co_return Outcome::Failed;
  }
  co_return Outcome::Finished;
}

void ActorTask::abort() {
  if (finished()) return;
  // A cancellation signal is not thread-safe, so it is emitted on the strand the task runs on. The
  // flag is tested again there because the task may end before the post runs. The captured state
  // keeps the signal alive if the ActorTask is destroyed first. The call returns without waiting
  // for the task to stop.
  asio::post(state_->strand, [s = state_] {
    if (!s->finished.load(std::memory_order_acquire)) s->abort_signal.emit(asio::cancellation_type::terminal);
  });
}

namespace {
asio::awaitable<void> in_actor_span(asio::awaitable<void> body) {
  // Lives in this frame, so the span stays entered until the body has ended.
  quorvel::rt::Span span(quorvel::rt::Level::Info, "zevo::socket", "actor");
  auto entered = span.enter();
  co_await std::move(body);
}
}  // namespace

std::unique_ptr<ActorTask> spawn_socket_actor(std::unique_ptr<SocketActor> actor,
                                              quorvel::rt::Receiver<ActorMessage> inbox,
                                              quorvel::rt::Receiver<std::monostate> report_finished,
                                              quorvel::rt::CancellationToken token) {
  // Must be made before the actor is moved into the inputs below. The strand is what keeps
  // handlers from overlapping when the executor has several threads.
  auto strand = asio::make_strand(actor->socket().executor);
  auto in = std::make_shared<RunInputs>(
      RunInputs{std::move(actor), std::move(inbox), std::move(report_finished), std::move(token)});
  return spawn_actor_task(strand, in_actor_span(run_actor(std::move(in))));
}

std::unique_ptr<ActorTask> spawn_actor_task(asio::any_io_executor strand, asio::awaitable<void> body) {
  auto task = std::make_unique<ActorTask>(strand);
  // The completion handler shares this state, so it can still record the outcome after the
  // ActorTask is gone.
  std::shared_ptr<ActorTask::State> state = task->state();
  // The handler is bound before the spawn runs, and both live on the strand.
  asio::co_spawn(quorvel::rt::carry_spans(strand), std::move(body),
                 asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr e) {
                   if (e) {
                     // Stays as the text when the exception is not derived from std::exception.
                     std::string text = "task failed";
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // An aborted operation is what an emitted cancellation normally surfaces
                       // as, so it gets a text of its own.
                       text = se.code() == asio::error::operation_aborted ? "task was cancelled" : se.what();
                     } catch (const std::exception& ex) {
                       text = ex.what();
                     } catch (...) {
                     }
                     std::lock_guard lock(state->mutex);
                     state->error = text;
                   }
                   // Stored last and with release order: whoever sees the flag set also sees the
                   // error written above.
                   state->finished.store(true, std::memory_order_release);
                 }));
  return task;
}

}  // namespace zevo
