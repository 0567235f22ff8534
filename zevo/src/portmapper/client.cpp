/*
 * Keeps one local UDP port forwarded at the gateway and reports the external address. Client calls
 * and timer ticks become messages in one inbox, and a single coroutine finishes each before taking
 * the next, so the mapping and its schedule need no lock. A request goes through the protocols
 * until one grants a lease; the result is published through the shared Core and the timer is armed
 * for the next deadline, whose tick renews or drops the mapping. A stop deletes the mapping, then
 * disconnects the watchers, and only then reports that the service has finished.
 */
#include "zevo/src/portmapper/client.hpp"

#include "rt/channel.hpp"
#include "rt/inbox_timer.hpp"
#include "rt/log.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "zevo/src/portmapper/exchanges.hpp"
#include "zevo/src/portmapper/gateway.hpp"
#include "zevo/src/portmapper/lease_schedule.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <variant>

namespace zevo::portmapper {

namespace asio = boost::asio;
namespace rt = quorvel::rt;

namespace {

constexpr const char* TARGET = "zevo::portmapper";

// Fixed by the socket that uses us: requests queue up to this many.
constexpr std::size_t request_queue = 32;
// Our choice: a lease shorter than this is renewed as if it were this long, so a gateway granting seconds
// cannot make us spin.
constexpr std::chrono::seconds min_lease{4};

// The messages carry no data; handlers read the current state instead. Two queued port changes
// therefore settle on the latest port, and the second finds nothing left to do.
struct Procure {};
struct Deactivate {};
struct Stop {};
struct LocalPortChanged {};
struct Tick {};
using Input = std::variant<Procure, Deactivate, Stop, LocalPortChanged, Tick>;

// Holds what a later renewal or deletion needs, including the gateway that granted the lease,
// which may no longer be the current one. The UPnP device is set for UPnP mappings only.
struct Mapping {
  Protocol protocol = Protocol::Pcp;
  asio::ip::address_v4 gateway;
  std::uint16_t internal_port = 0;
  Grant grant;
  pcp::Nonce nonce{};
  std::shared_ptr<UpnpGateway> upnp;
};

}  // namespace

const char* protocol_name(Protocol p) {
  switch (p) {
    case Protocol::Pcp: return "pcp";
    case Protocol::NatPmp: return "nat-pmp";
    case Protocol::Upnp: return "upnp";
  }
  return "unknown";
}

// Shared by the client and its service, so it outlives the Client object while the deletion runs.
// It holds a sender to the inbox and the service holds it in turn, so the inbox does not close
// when the client goes away; a Stop message has to end the service.
struct Client::Core {
  Core(asio::any_io_executor ex, asio::thread_pool& pool, Config cfg, std::shared_ptr<const rt::Clock> clk,
       rt::Sender<Input> tx)
      : executor(std::move(ex)), blocking(pool), config(std::move(cfg)), clock(std::move(clk)), inbox(std::move(tx)) {}

  asio::any_io_executor executor;
  asio::thread_pool& blocking;
  const Config config;
  std::shared_ptr<const rt::Clock> clock;
  rt::Sender<Input> inbox;
  rt::Watchable<std::uint16_t> local_port{0};
  rt::Watchable<bool> finished{false};
  // Whoever turns this from false to true sends the one Stop message.
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards the three fields below
  // Resetting this destroys the watchable and so disconnects its watchers; last_external stays for
  // direct reads.
  std::optional<rt::Watchable<ExternalAddr>> external{std::in_place};
  ExternalAddr last_external;
  std::optional<Protocol> protocol;

  // Changes all the guarded fields under one lock, so a watcher that wakes and then asks for the
  // protocol or address does not get the earlier value.
  void publish(const std::optional<Mapping>& m) {
    ExternalAddr addr;
    if (m) addr = asio::ip::udp::endpoint(m->grant.external_ip, m->grant.external_port);
    std::lock_guard lock(mutex);
    protocol = m ? std::optional(m->protocol) : std::nullopt;
    last_external = addr;
    if (external && external->set(addr))
      QV_DEBUG(TARGET, "external address", {"addr", addr ? addr->address().to_string() + ":" + std::to_string(addr->port())
                                                         : std::string("none")});
  }
};

namespace {

class Service {
 public:
  explicit Service(std::shared_ptr<Client::Core> core)
      : core_(std::move(core)), timer_(core_->executor, core_->inbox, [] { return Input{Tick{}}; }) {}

  asio::awaitable<void> run(rt::Receiver<Input> inbox) {
    for (;;) {
      auto in = co_await inbox.recv();
      // Messages queued behind a Stop are not handled.
      if (!in || std::holds_alternative<Stop>(*in)) break;
      if (std::holds_alternative<Procure>(*in)) co_await procure();
      if (std::holds_alternative<Deactivate>(*in)) co_await drop_mapping();
      if (std::holds_alternative<LocalPortChanged>(*in)) co_await local_port_changed();
      if (std::holds_alternative<Tick>(*in)) co_await tick();
    }
    // The order matters: dropping the mapping publishes "none" while the watchers are still
    // connected, and finished comes last so that stop() returns only after the deletion was
    // attempted.
    co_await drop_mapping();
    timer_.disarm();
    {
      std::lock_guard lock(core_->mutex);
      core_->external.reset();
    }
    core_->finished.set(true);
  }

 private:
  rt::Instant now() const { return core_->clock->now(); }

  asio::awaitable<void> procure() {
    const auto port = core_->local_port.get();
    if (port == 0) {
      QV_DEBUG(TARGET, "no local port to map");
      co_return;
    }
    // Goes first, or a mapping from the previous network could answer the request below.
    co_await drop_if_gateway_changed();
    // A mapping that holds and is not due for renewal answers the request by itself.
    if (mapping_ && mapping_->internal_port == port && schedule_.renew_at() && now() < *schedule_.renew_at())
      co_return;
    co_await map(port);
  }

  // After a move to another network the old gateway's mapping says nothing about how we are reached now; it is
  // dropped without asking the old gateway (it is out of reach) and lets its lease run out there.
  asio::awaitable<void> drop_if_gateway_changed() {
    if (!mapping_) co_return;
    auto gw = co_await gateway();
    // An empty result also differs from the stored address, so losing the default gateway drops
    // the mapping too.
    if (gw == mapping_->gateway) co_return;
    QV_INFO(TARGET, "gateway changed, port mapping dropped", {"old", mapping_->gateway.to_string()},
            {"new", gw ? gw->to_string() : std::string("none")});
    forget();
  }

  asio::awaitable<void> local_port_changed() {
    const auto port = core_->local_port.get();
    // A port change alone never creates a mapping; it only moves one that holds.
    if (!mapping_ || mapping_->internal_port == port) co_return;
    // The old mapping goes first, so watchers may see no address until the new one is granted.
    // Port 0 stops after the deletion.
    co_await drop_mapping();
    if (port != 0) co_await map(port);
  }

  asio::awaitable<void> tick() {
    co_await drop_if_gateway_changed();
    if (!mapping_) co_return;
    // Expiry is checked before renewal, so a lease that has run out is withdrawn rather than shown
    // as valid during another exchange.
    if (schedule_.expired(now())) {
      QV_INFO(TARGET, "port mapping expired without renewal", {"protocol", protocol_name(mapping_->protocol)});
      forget();
      co_return;
    }
    if (schedule_.renew_at() && now() >= *schedule_.renew_at()) {
      co_await map(mapping_->internal_port);
      co_return;
    }
    // Neither deadline has been reached on the injected clock, so the timer is set again for the
    // time that is left.
    arm();
  }

  void arm() {
    if (auto d = schedule_.next_deadline()) {
      // The schedule runs on the injected clock; the timer on the steady one.
      timer_.arm(std::chrono::steady_clock::now() + (*d - now()));
    } else {
      timer_.disarm();
    }
  }

  // Clears local state and publishes "none" without contacting the gateway; drop_mapping() is the
  // one that also deletes there.
  void forget() {
    mapping_.reset();
    schedule_.clear();
    timer_.disarm();
    core_->publish(mapping_);
  }

  asio::awaitable<std::optional<asio::ip::address_v4>> gateway() {
    // A configured gateway skips the lookup, and as it is constant, the gateway-changed check then
    // never drops a mapping.
    if (core_->config.gateway) co_return core_->config.gateway;
    auto read = [] { return default_gateway(); };
    co_return co_await rt::spawn_blocking(core_->blocking, std::move(read));
  }

  // Maps `port` (renewing the mapping that holds when it is for this port), trying its protocol first.
  asio::awaitable<void> map(std::uint16_t port) {
    // Points into mapping_, which stays unchanged during the awaits below because no other message
    // is handled meanwhile. It is null when the mapping is for another port, which makes this a
    // new request.
    const Mapping* previous = mapping_ && mapping_->internal_port == port ? &*mapping_ : nullptr;
    auto gw = co_await gateway();
    if (!gw) {
      QV_DEBUG(TARGET, "no default gateway for port mapping");
      co_await failed();
      co_return;
    }
    std::vector<Protocol> order;
    // With a NAT-PMP mapping in place the order becomes NAT-PMP, PCP, UPnP.
    if (previous) order.push_back(previous->protocol);
    for (auto p : {Protocol::Pcp, Protocol::NatPmp, Protocol::Upnp})
      if (!previous || p != previous->protocol) order.push_back(p);
    for (auto p : order) {
      if (!enabled(p)) continue;
      auto got = co_await try_protocol(p, *gw, port, previous);
      if (!got) {
        QV_DEBUG(TARGET, "port mapping attempt failed", {"protocol", protocol_name(p)}, {"error", got.error().message});
        continue;
      }
      // Worked out before mapping_ is overwritten, since previous would then show the new mapping.
      const bool renewed = previous != nullptr && previous->protocol == p;
      // The old mapping is removed only after a new one is granted, so a round of failures leaves
      // it in place. This also covers a mapping for another port.
      if (mapping_ && !renewed) co_await remove(*mapping_);  // another protocol's mapping is not ours to keep
      mapping_ = std::move(*got);
      // A granted lease of 2 s is scheduled as 4 s, while one of 7200 s is scheduled as it is.
      schedule_.granted(now(), std::max(mapping_->grant.lifetime, std::chrono::seconds(min_lease)));
      QV_DEBUG(TARGET, renewed ? "port mapping renewed" : "port mapping granted", {"protocol", protocol_name(p)},
               {"external_port", mapping_->grant.external_port},
               {"lifetime_s", static_cast<long long>(mapping_->grant.lifetime.count())});
      core_->publish(mapping_);
      arm();
      co_return;
    }
    co_await failed();
  }

  // A failure keeps a lease that still runs and schedules another try, and drops one that has run
  // out. With no mapping no timer is set, so the next attempt waits for a new request.
  asio::awaitable<void> failed() {
    if (mapping_ && !schedule_.expired(now())) {
      schedule_.renewal_failed(now());
      arm();
    } else if (mapping_) {
      forget();
    }
    co_return;
  }

  bool enabled(Protocol p) const {
    switch (p) {
      case Protocol::Pcp: return core_->config.pcp;
      case Protocol::NatPmp: return core_->config.nat_pmp;
      case Protocol::Upnp: return core_->config.upnp;
    }
    return false;
  }

  MapAsk ask(asio::ip::address_v4 gw, std::uint16_t port, std::uint16_t suggested, std::uint32_t lifetime) const {
    MapAsk a;
    a.gateway = gw;
    a.pcp_port = core_->config.pcp_port;
    a.internal_port = port;
    a.suggested_external_port = suggested;
    a.lifetime = lifetime;
    a.timeout = core_->config.request_timeout;
    return a;
  }

  // Builds a separate Mapping and leaves the current one alone, so a failed attempt changes
  // nothing that is published or scheduled.
  asio::awaitable<std::expected<Mapping, ExchangeError>> try_protocol(Protocol p, asio::ip::address_v4 gw,
                                                                      std::uint16_t port, const Mapping* previous) {
    const bool same = previous && previous->protocol == p;
    // If local port 4000 was granted external port 5000, a renewal asks for 5000 to keep the
    // address stable; a first request asks for 4000.
    const std::uint16_t suggested = same ? previous->grant.external_port : port;
    const auto lifetime = static_cast<std::uint32_t>(core_->config.lifetime.count());
    Mapping m;
    m.protocol = p;
    m.gateway = gw;
    m.internal_port = port;
    if (p == Protocol::Pcp) {
      if (same) {
        // PCP ties a mapping to its nonce, so a renewal or deletion with a different one would be
        // refused.
        m.nonce = previous->nonce;
      } else {
        randombytes_buf(m.nonce.data(), m.nonce.size());
      }
      // Named, not temporaries inside the co_await (see rt/README.md).
      auto request = ask(gw, port, suggested, lifetime);
      auto nonce = m.nonce;
      auto suggested_ip = same ? previous->grant.external_ip : asio::ip::address_v4();
      auto got = co_await pcp_map(std::move(request), nonce, suggested_ip);
      if (!got) co_return std::unexpected(got.error());
      m.grant = *got;
    } else if (p == Protocol::NatPmp) {
      auto request = ask(gw, port, suggested, lifetime);
      auto call = [request] { return natpmp_map_blocking(request); };
      auto got = co_await rt::spawn_blocking(core_->blocking, std::move(call));
      if (!got) co_return std::unexpected(got.error());
      m.grant = *got;
    } else {
      // A renewal uses the device found earlier and so skips the discovery.
      m.upnp = same ? previous->upnp : nullptr;
      if (!m.upnp) {
        auto wanted = core_->config.gateway ? core_->config.gateway : std::optional(gw);
        auto discover = [wanted, timeout = core_->config.upnp_timeout] { return UpnpGateway::discover(wanted, timeout); };
        auto found = co_await rt::spawn_blocking(core_->blocking, std::move(discover));
        if (!found) co_return std::unexpected(found.error());
        m.upnp = *found;
      }
      // The lambda owns a reference to the device, which keeps it alive while the call runs on the
      // blocking pool.
      auto call = [device = m.upnp, port, suggested, lifetime] { return device->map(port, suggested, lifetime); };
      auto got = co_await rt::spawn_blocking(core_->blocking, std::move(call));
      if (!got) co_return std::unexpected(got.error());
      m.grant = *got;
    }
    std::expected<Mapping, ExchangeError> result(std::move(m));
    co_return result;
  }

  // Deletes the mapping at the gateway; failures are only logged (the lease ends by itself).
  asio::awaitable<void> remove(const Mapping& m) {
    std::expected<void, ExchangeError> done;
    if (m.protocol == Protocol::Pcp) {
      // Lifetime 0 asks for deletion; the nonce saved with the mapping identifies it.
      auto request = ask(m.gateway, m.internal_port, 0, 0);
      auto nonce = m.nonce;
      auto any = asio::ip::address_v4();
      auto got = co_await pcp_map(std::move(request), nonce, any);
      if (!got) done = std::unexpected(got.error());
    } else if (m.protocol == Protocol::NatPmp) {
      // RFC 6886 section 3.4: lifetime 0 and suggested external port 0 delete the mapping.
      auto request = ask(m.gateway, m.internal_port, 0, 0);
      auto call = [request] { return natpmp_map_blocking(request); };
      auto got = co_await rt::spawn_blocking(core_->blocking, std::move(call));
      if (!got) done = std::unexpected(got.error());
    } else if (m.upnp) {
      // UPnP deletes by external port, so this uses the granted port, which may differ from the
      // one suggested.
      auto call = [device = m.upnp, port = m.grant.external_port] { return device->unmap(port); };
      done = co_await rt::spawn_blocking(core_->blocking, std::move(call));
    }
    if (done)
      QV_DEBUG(TARGET, "port mapping deleted", {"protocol", protocol_name(m.protocol)});
    else
      QV_DEBUG(TARGET, "port mapping deletion failed", {"protocol", protocol_name(m.protocol)},
               {"error", done.error().message});
  }

  asio::awaitable<void> drop_mapping() {
    if (!mapping_) co_return;
    // The copy keeps the nonce and device for the deletion, while forget() withdraws the address
    // at once instead of after a slow exchange.
    auto m = *mapping_;
    forget();
    co_await remove(m);
  }

  // Declared before timer_, whose initialiser reads it.
  std::shared_ptr<Client::Core> core_;
  rt::InboxTimer<Input> timer_;
  std::optional<Mapping> mapping_;
  LeaseSchedule schedule_;
};

// Takes its arguments by value and holds the service as a local, so all of them live in the
// coroutine frame until run() returns.
asio::awaitable<void> run_service(std::shared_ptr<Client::Core> core, rt::Receiver<Input> inbox) {
  Service service(core);
  co_await service.run(std::move(inbox));
}

// Turns each change of the local port into a message, so the service waits on its one inbox.
asio::awaitable<void> forward_local_port(rt::Watcher<std::uint16_t> watcher, rt::WeakSender<Input> inbox) {
  for (;;) {
    auto changed = co_await watcher.updated();
    if (!changed) co_return;
    // The strong sender lasts for one pass only, so this task does not keep the inbox open while
    // it waits for a change.
    auto tx = inbox.upgrade();
    if (!tx) co_return;
    Input in = LocalPortChanged{};
    // Waits for room when the queue is full, so a port change is not dropped the way a mapping
    // request can be.
    if (!co_await tx->send(std::move(in))) co_return;
  }
}

}  // namespace

Client::Client(asio::any_io_executor executor, asio::thread_pool& blocking, Config config,
               std::shared_ptr<const rt::Clock> clock) {
  if (!clock) clock = std::make_shared<rt::SystemClock>();
  auto [tx, rx] = rt::channel<Input>(request_queue);
  core_ = std::make_shared<Core>(executor, blocking, std::move(config), std::move(clock), tx);
  rt::spawn(executor, run_service(core_, std::move(rx)));
  // The watcher is created before the constructor returns, so it is in place before the first
  // set_local_port() call.
  rt::spawn(executor, forward_local_port(core_->local_port.watch(), tx.downgrade()));
}

Client::~Client() {
  // If stop() has already begun, its message ends the service and nothing is sent here.
  if (core_->stopping.exchange(true)) return;
  if (core_->inbox.try_send(Input{Stop{}})) return;
  // A full queue still gets the stop, after what is queued.
  auto send_later = [](rt::Sender<Input> tx) -> asio::awaitable<void> {
    Input in = Stop{};
    (void)co_await tx.send(std::move(in));
  };
  rt::spawn(core_->executor, send_later(core_->inbox));
}

ExternalAddr Client::external_addr() const {
  std::lock_guard lock(core_->mutex);
  return core_->last_external;
}

rt::Watcher<ExternalAddr> Client::watch_external() const {
  std::lock_guard lock(core_->mutex);
  if (core_->external) return core_->external->watch();
  // After the service has ended this gives a watcher whose source is destroyed on return, so the
  // caller finds it disconnected instead of waiting for a change that cannot come.
  rt::Watchable<ExternalAddr> gone(core_->last_external);
  return gone.watch();
}

std::optional<Protocol> Client::protocol() const {
  std::lock_guard lock(core_->mutex);
  return core_->protocol;
}

// Sets the value directly instead of queueing it, so a procure_mapping() right after it uses the
// new port.
void Client::set_local_port(std::uint16_t port) { core_->local_port.set(port); }

rt::Watcher<std::uint16_t> Client::watch_local_port() const { return core_->local_port.watch(); }

void Client::procure_mapping() {
  if (core_->stopping) return;
  if (!core_->inbox.try_send(Input{Procure{}})) QV_DEBUG(TARGET, "port mapping request dropped: queue full");
}

void Client::deactivate() {
  if (core_->stopping) return;
  if (!core_->inbox.try_send(Input{Deactivate{}})) QV_DEBUG(TARGET, "port mapping deactivation dropped: queue full");
}

asio::awaitable<void> Client::stop() {
  // A second caller sends nothing but still waits below for the same end.
  if (!core_->stopping.exchange(true)) {
    Input in = Stop{};
    (void)co_await core_->inbox.send(std::move(in));
  }
  auto done = core_->finished.watch();
  // The current value is looked at before waiting, so a service that finished earlier is not
  // missed.
  while (!done.get_and_mark_seen()) {
    if (!co_await done.updated()) break;
  }
}

}  // namespace zevo::portmapper
