/*
 * Turns settings into a running socket and stops it again in a fixed order. `spawn_socket` binds
 * the transports, fills in the shared `Socket`, joins both in a `Transport`, builds the QUIC
 * endpoint on that and finally starts the actor; its errors are returned before the actor exists.
 * The handle it returns runs the shutdown: `close` drains the connections and then stops the
 * tasks, while `abort`, called by the destructor, stops them without waiting. Both signal through
 * `at_close_start` and then `at_endpoint_closed`, and `close_begun_` lets just one of them run.
 */
#include "zevo/src/socket/spawn_socket.hpp"

#include "rt/log_span.hpp"
#include "zevo/src/socket/path_environment.hpp"

#include "rt/cancel.hpp"
#include "zevo/src/socket/direct_addrs.hpp"
#include "zevo/src/socket/biased_rtt_path_selector.hpp"
#include "zevo/src/socket/local_addrs.hpp"
#include "zevo/src/socket/report_schedule.hpp"
#include "zevo/src/socket/socket_log.hpp"
#include "zevo/src/socket/token_mac_key.hpp"
#include "zevo/src/socket/transports/relay/queued_relay_transport.hpp"

namespace zevo {

namespace asio = boost::asio;
namespace quic = quorvel::quic;
using socket_log::Level;

namespace {
constexpr const char* TARGET = "zevo::socket";
}

std::expected<std::shared_ptr<SocketHandle>, SocketBindError> spawn_socket(asio::any_io_executor executor,
                                                                          SocketOptions options) {
  // Port mapping: a client only when it is on and one exists.
  std::shared_ptr<PortMapper> port_mapper = options.port_mapping_off ? nullptr : options.port_mapper;

  // At most one relay setting.
  std::shared_ptr<RelayMap> relay_map;
  std::size_t relay_entries = 0;
  for (const auto& s : options.transports)
    if (auto* r = std::get_if<TransportSettingRelay>(&s)) {
      // Entries are counted here and judged after the loop, so two or more fail before any IP
      // socket is bound. A relay entry without a map gets an empty one.
      ++relay_entries;
      relay_map = r->relay_map ? r->relay_map : std::make_shared<RelayMap>();
    }
  if (relay_entries > 1) return std::unexpected(SocketBindError{SocketBindError::Kind::InvalidTransportConfig, {}});
  if (!relay_map) relay_map = std::make_shared<RelayMap>();

  // IP sockets.
  const UdpBinder binder = options.udp_binder ? options.udp_binder : system_udp_binder(executor);
  auto ip = bind_ip_transports(ip_bind_plan(options.transports), binder, options.metrics);
  if (!ip) return std::unexpected(ip.error());

  Transports transports;
  transports.ip = std::move(*ip);
  for (const auto& s : options.transports) {
    auto* c = std::get_if<TransportSettingCustom>(&s);
    if (!c) continue;
    auto bound = c->factory->bind();
    if (!bound) return std::unexpected(SocketBindError{SocketBindError::Kind::Sockets, bound.error()});
    transports.custom.push_back(*bound);
  }

  const EndpointId me = options.secret_key.public_key();
  auto sock = std::make_shared<Socket>(me, executor, options.metrics);
  sock->relay_map = relay_map;
  if (relay_entries == 1) {
    if (options.relay_transport_factory) {
      // The callback below holds the socket weakly, so a relay transport that stores it does not
      // keep the socket alive; once the socket is gone it returns an empty list.
      std::weak_ptr<Socket> weak = sock;
      RelayTransportContext ctx{relay_map, options.metrics, sock->ipv6_reported, sock->shutdown.at_endpoint_closed,
                                [weak] {
                                  std::vector<IpAddr> out;
                                  auto s = weak.lock();
                                  // `netmon` is set further down, so a relay transport that asks
                                  // while it is being made gets an empty list.
                                  if (!s || !s->netmon) return out;
                                  for (const auto& i : s->netmon->current().interfaces)
                                    for (const auto& a : i.addrs) out.push_back(a.ip);
                                  return out;
                                }};
      transports.relay.push_back(options.relay_transport_factory(ctx));
    } else {
      transports.relay.push_back(std::make_shared<QueuedRelayTransport>());
    }
  }
  sock->address_lookup = options.address_lookup ? options.address_lookup : std::make_shared<AddressLookupServices>();
  sock->port_mapper = port_mapper;
  // The bind addresses and the address watch are taken from `transports` here because it is moved
  // into the `Transport` later.
  sock->ip_bind_addrs = collect_ip_bind_addrs(transports.ip);
  sock->local_addrs = transports_local_addrs_watch(transports, me);
  sock->local_addrs->start(executor, sock->shutdown.at_endpoint_closed);
  if (options.net_report_client) sock->net_report_client = options.net_report_client;
  sock->reset_dns_resolver = std::move(options.reset_dns_resolver);
  {
    RemoteStateContext ctx;
    ctx.clock = std::make_shared<quorvel::rt::SystemClock>();
    ctx.mapped_addrs = std::make_shared<MappedAddrs>(sock->mapped_addrs);  // copies share the tables
    ctx.metrics = sock->metrics;
    ctx.direct_addrs = socket_direct_addrs(sock, executor);
    ctx.address_lookup = options.remote_lookup ? options.remote_lookup : socket_address_lookup(sock->address_lookup);
    ctx.path_selector = options.path_selector ? options.path_selector
                                              : std::make_shared<const BiasedRttPathSelector>(
                                                    BiasedRttPathSelector::node_default());
    sock->remote_actors.configure(executor, std::move(ctx), sock->shutdown.at_endpoint_closed.child_token());
  }

  // The port mapper maps the first IPv4 socket's port.
  for (const auto& a : sock->local_addrs->current()) {
    auto* v4 = std::get_if<SocketAddr>(&a);
    if (!v4 || !v4->is_v4()) continue;
    if (v4->port == 0) {
      ZEVO_SOCKET_LOG(Level::Debug, TARGET, "Skipping port mapping with zero local port");
    } else if (port_mapper) {
      port_mapper->set_local_port(v4->port);
    }
    break;
  }

  auto [actor_tx, actor_rx] = quorvel::rt::channel<ActorMessage>(ACTOR_INBOX_CAPACITY);

  auto transport = std::make_shared<Transport>(sock, std::move(transports));
  if (auto local = transport->local_addr(); !local)
    return std::unexpected(SocketBindError{SocketBindError::Kind::CreateQuicEndpoint, local.error().message});

  quic::EndpointConfig config;
  config.reset_key = std::make_shared<TokenMacKey>(TokenMacKey::random());
  config.min_reset_interval = std::chrono::milliseconds(20);
  config.path_environment = make_path_environment(sock, transport);
  auto runtime = quic::Runtime::create(executor, me.as_bytes());
  // Every connection accepted here is between two endpoints of this program.
  if (options.server_config) options.server_config->path_layer = quic::PathLayerMode::Peer;
  auto endpoint = quic::Endpoint::create(std::move(config), std::move(options.server_config), transport, runtime);
  if (!endpoint) {
    // The runtime was made before the endpoint, so a failed creation has to stop it here; no
    // handle exists yet to do so.
    runtime->cancel();
    return std::unexpected(SocketBindError{SocketBindError::Kind::CreateQuicEndpoint, endpoint.error().message()});
  }

  // The monitor and, below, the sender for finished reports have to be in place before the actor
  // is spawned, as it starts out from the monitor's current state.
  sock->netmon = options.netmon ? options.netmon : std::make_shared<StaticNetworkMonitor>(InterfaceState{});
  auto [finished_tx, finished_rx] = quorvel::rt::channel<std::monostate>(REPORT_FINISHED_CAPACITY);
  sock->report_finished = std::move(finished_tx);

  // The local `transports` was moved from above, so its lists are read back through `transport`.
  // IP transports without a rebindable socket are left out of what the actor gets.
  SocketActorParts parts{sock, *endpoint, {}, transport->transports().relay};
  for (const auto* family : {&transport->transports().ip.v4, &transport->transports().ip.v6})
    for (const auto& t : *family)
      if (t.rebindable) parts.ip_sockets.push_back(t.rebindable);
  auto first_timer = schedule_periodic_stun(*sock, false);
  update_direct_addrs(*sock, std::nullopt);
  auto actor = spawn_socket_actor(std::make_unique<SocketActor>(std::move(parts), first_timer), std::move(actor_rx),
                                  std::move(finished_rx), sock->shutdown.at_endpoint_closed.child_token());
  return std::make_shared<SocketHandle>(sock, transport, *endpoint, runtime, std::move(actor_tx), std::move(actor));
}

SocketHandle::SocketHandle(std::shared_ptr<Socket> socket, std::shared_ptr<Transport> transport,
                           std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::Runtime> runtime,
                           quorvel::rt::Sender<ActorMessage> actor_sender, std::unique_ptr<ActorTask> actor_task)
    : socket_(std::move(socket)), transport_(std::move(transport)), endpoint_(std::move(endpoint)),
      runtime_(std::move(runtime)), actor_sender_(std::move(actor_sender)), actor_task_(std::move(actor_task)) {}

// Moving out under the lock leaves null behind, so of several callers one gets the task and the
// others get nothing.
std::unique_ptr<ActorTask> SocketHandle::take_actor_task() {
  std::lock_guard lock(actor_task_mutex_);
  return std::move(actor_task_);
}

std::unique_ptr<ActorTask> SocketHandle::exchange_actor_task(std::unique_ptr<ActorTask> task) {
  std::lock_guard lock(actor_task_mutex_);
  std::swap(task, actor_task_);
  return task;
}

asio::awaitable<void> SocketHandle::close() {
  auto& sd = socket_->shutdown;
  // One flag decides between racing calls: checking the token and cancelling it are two steps.
  if (sd.closed.load(std::memory_order_acquire) || close_begun_.exchange(true)) co_return;
  quorvel::rt::Span span(quorvel::rt::Level::Info, "zevo::socket", "close");
  auto entered = span.enter();
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "socket closing...");
  // The destructor also reads this token, to tell a close that was cut short from one that never
  // began.
  sd.at_close_start.cancel();
  socket_->address_lookup->clear_services();
  endpoint_->close(0, {});
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "wait_all_draining start");
  // `at_endpoint_closed` is cancelled only after this wait: the actor, the remote actors and the
  // relay side depend on it, and connections may still exchange packets while they drain.
  co_await endpoint_->wait_idle();
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "wait_all_draining done");
  sd.at_endpoint_closed.cancel();
  if (auto task = take_actor_task()) {
    std::string error;
    switch (co_await task->wait_for(ACTOR_STOP_BOUND, error)) {
      case ActorTask::Outcome::Failed:
        ZEVO_SOCKET_LOG(Level::Warn, TARGET, "unexpected error in task shutdown: " + error);
        break;
      case ActorTask::Outcome::Finished:
        ZEVO_SOCKET_LOG(Level::Trace, TARGET, "tasks finished in time, shutdown complete");
        break;
      case ActorTask::Outcome::TimedOut:
        ZEVO_SOCKET_LOG(Level::Warn, TARGET, "tasks didn't finish in time, aborting");
        break;  // the handle goes out of scope here, which aborts the task
    }
  }
  co_await runtime_->shutdown();
  // The mapping at the gateway is deleted: it would forward to a port nobody reads.
  if (socket_->port_mapper) co_await socket_->port_mapper->stop();
  // Set last, so a `close` destroyed at one of its waits leaves the flag false and the destructor
  // still stops the tasks.
  sd.closed.store(true, std::memory_order_release);
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "socket closed");
}

// Takes the same first steps as `close` but has no waits: connections are not drained, the runtime
// is cancelled instead of shut down, and the actor stops at its next wait.
void SocketHandle::abort() {
  auto& sd = socket_->shutdown;
  if (sd.closed.load(std::memory_order_acquire) || close_begun_.exchange(true)) return;
  quorvel::rt::Span span(quorvel::rt::Level::Info, "zevo::socket", "abort");
  auto entered = span.enter();
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "socket aborting...");
  sd.at_close_start.cancel();
  socket_->address_lookup->clear_services();
  sd.at_endpoint_closed.cancel();
  runtime_->cancel();
  if (auto task = take_actor_task()) task->abort();
  sd.closed.store(true, std::memory_order_release);
  ZEVO_SOCKET_LOG(Level::Trace, TARGET, "socket closed");
}

SocketHandle::~SocketHandle() {
  auto& sd = socket_->shutdown;
  if (sd.closed.load(std::memory_order_acquire)) return;
  ZEVO_SOCKET_LOG(Level::Error, TARGET, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
  // An uncancelled `at_close_start` means that no close got under way, so the full abort is due.
  // After a started close `abort` would return at once, because `close_begun_` stays true, so the
  // remaining steps are done directly below.
  if (!sd.at_close_start.is_cancelled()) {
    abort();
    return;
  }
  // A close began and was cut short by its caller. Nobody will finish it, so the tasks it would have stopped are
  // stopped here, quietly; left running they would keep the whole socket alive for good.
  sd.at_endpoint_closed.cancel();
  runtime_->cancel();
  if (auto task = take_actor_task()) task->abort();
}

}  // namespace zevo
