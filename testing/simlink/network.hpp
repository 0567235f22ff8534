// A discrete-event network in virtual time, for timing tests of the path layer.
//
//   host ──link── realm ──(NAT: inside realm → public address in the outer realm)── realm ── ... ── host
//   host socket ──relay link── Relay ──relay link── host socket      (forwards by endpoint id)
//
// Everything runs on one event queue ordered by (time, insertion order); `now()` moves only when the next event
// runs. Hosts live in realms (address spaces); a realm's NAT is its way out. A datagram leaving a host crosses the
// host's link (rate, queue limit, MTU, loss, delay, jitter), is routed in the realm to the owner of its
// destination address, or handed to the realm's NAT, which translates it and sends it over its own outside link
// into the outer realm. All randomness comes from one seeded generator.
//
// Threads: events run on the thread that calls run_*; only Network::post/at/cancel (and so SimSocket::send) may
// be called from other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quic/socket.hpp"
#include "rt/clock.hpp"
#include "rt/random.hpp"

namespace quorvel::simlink {

using quic::IpAddr;
using quic::SocketAddr;
using rt::Duration;
using rt::Instant;

// Far from the epoch so that subtracting durations stays valid.
inline const Instant kStart = Instant(std::chrono::hours(24 * 365));

// The seed of a scenario: SIMLINK_SEED from the environment, else `fallback`; printed so a failure can be rerun.
std::uint64_t scenario_seed(std::uint64_t fallback);

class Network;
class Realm;

// One direction of a link.
struct LinkParams {
  Duration delay{};
  Duration jitter{};         // uniform extra delay in [0, jitter): reorders datagrams
  double loss = 0.0;         // probability of losing each datagram
  double duplicate = 0.0;    // probability of delivering a datagram twice (the copy after its own jitter)
  std::uint64_t rate_bps = 0;         // 0: unlimited
  std::size_t queue_limit_bytes = 0;  // bytes waiting for the wire beyond which datagrams are dropped; 0: no limit
  std::size_t mtu = 1500;             // IP packet size limit; IPv4 + UDP headers count 28 bytes
};

struct LinkCounters {
  std::uint64_t delivered = 0;
  std::uint64_t lost = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t mtu_drops = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t bytes = 0;  // UDP payload bytes delivered
};

struct Datagram {
  SocketAddr source;
  SocketAddr destination;
  std::vector<std::byte> data;
};

class LinkDirection {
 public:
  LinkDirection(Network& net, std::string label);
  LinkParams params;
  const LinkCounters& counters() const { return counters_; }
  std::size_t queued_bytes() const { return queued_bytes_; }
  // Carries `d` across this direction and calls `then` with it at its arrival, unless it is dropped. Relay frames
  // travel over streams and pass `stream` = true: the MTU does not apply to them.
  void carry(Datagram d, std::function<void(Datagram)> then, bool stream = false);

 private:
  Network* net_;
  std::string label_;
  Instant busy_until_ = kStart;
  std::size_t queued_bytes_ = 0;
  LinkCounters counters_;
};

struct Link {
  Link(Network& net, const std::string& label) : up(net, label + " up"), down(net, label + " down") {}
  LinkDirection up;    // away from the node
  LinkDirection down;  // towards the node
  void set(const LinkParams& p) { up.params = p, down.params = p; }
};

// Owns an address in a realm and receives datagrams sent to it (after its link's down direction).
class Attachment {
 public:
  virtual ~Attachment() = default;
  virtual void arrive(Datagram d) = 0;
  virtual Link& link() = 0;
};

class SimSocket;
class Nat;

class Host final : public Attachment {
 public:
  Host(Network& net, Realm& realm, IpAddr ip, std::string name);
  // A socket on `port` (0: the next free port from 40000). Fails (nullptr) when the port is taken.
  std::shared_ptr<SimSocket> bind(std::uint16_t port);
  const IpAddr& ip() const { return ip_; }
  const std::string& name() const { return name_; }
  Link& link() override { return link_; }
  void arrive(Datagram d) override;
  // Sends out of this host: the link's up direction, then the realm.
  void emit(Datagram d);
  std::uint64_t unreachable_port_drops() const { return port_drops_; }

 private:
  friend class SimSocket;
  Network* net_;
  Realm* realm_;
  IpAddr ip_;
  std::string name_;
  Link link_;
  std::map<std::uint16_t, std::weak_ptr<SimSocket>> sockets_;
  std::uint16_t next_port_ = 40000;
  std::uint64_t port_drops_ = 0;
};

// An address space: its members by address, and the NAT that is its way out (none: the outermost realm).
class Realm {
 public:
  explicit Realm(std::string name) : name_(std::move(name)) {}
  void attach(const IpAddr& ip, Attachment& a) { members_[ip] = &a; }
  void set_gateway(Nat& nat) { gateway_ = &nat; }
  // Hands `d`, which left a member of this realm, to the owner of its destination or to the gateway.
  void route(Datagram d);
  std::uint64_t no_route_drops() const { return no_route_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::map<IpAddr, Attachment*> members_;
  Nat* gateway_ = nullptr;
  std::uint64_t no_route_ = 0;
};

// NAT behaviour as RFC 4787 names it.
enum class Mapping { EndpointIndependent, AddressDependent, AddressAndPortDependent };
enum class Filtering { EndpointIndependent, AddressDependent, AddressAndPortDependent };
enum class PortAssignment { Preserve, Random };

struct NatConfig {
  Mapping mapping = Mapping::EndpointIndependent;
  Filtering filtering = Filtering::AddressAndPortDependent;
  PortAssignment ports = PortAssignment::Preserve;
  // A mapping unused by outbound traffic for this long is gone (inbound traffic does not refresh it).
  Duration mapping_timeout = std::chrono::minutes(2);
};

struct NatCounters {
  std::uint64_t mappings_created = 0;
  std::uint64_t filtered = 0;     // inbound refused by the filter
  std::uint64_t no_mapping = 0;   // inbound to a port with no live mapping
  std::uint64_t expired = 0;
};

class Nat final : public Attachment {
 public:
  // The NAT serves `inside` and owns `public_ip` in `outside`.
  Nat(Network& net, Realm& inside, Realm& outside, IpAddr public_ip, NatConfig cfg, std::string name);
  Link& link() override { return link_; }
  const IpAddr& public_ip() const { return public_ip_; }
  const NatConfig& config() const { return cfg_; }
  void set_config(const NatConfig& cfg) { cfg_ = cfg; }
  const NatCounters& counters() const { return counters_; }
  // From outside, addressed to the public IP.
  void arrive(Datagram d) override;
  // From inside, bound elsewhere.
  void outbound(Datagram d);
  // Forgets every mapping and never hands out their public ports again: inside sockets appear from new ports.
  void change_ports();
  // The public address of a live mapping of `inside` towards `remote` (none when there is none).
  std::optional<SocketAddr> mapped(const SocketAddr& inside, const SocketAddr& remote) const;
  std::size_t mapping_count() const { return mappings_.size(); }

 private:
  struct Key {
    SocketAddr inside;
    std::optional<IpAddr> remote_ip;
    std::optional<std::uint16_t> remote_port;
    friend bool operator<(const Key& a, const Key& b) {
      return std::tie(a.inside, a.remote_ip, a.remote_port) < std::tie(b.inside, b.remote_ip, b.remote_port);
    }
  };
  struct Entry {
    Key key;
    std::uint16_t public_port;
    Instant last_out;
    std::set<SocketAddr> contacted;
  };
  Key key_for(const SocketAddr& inside, const SocketAddr& remote) const;
  bool expired(const Entry& e) const;
  std::uint16_t allocate(std::uint16_t wanted);
  void erase(std::map<Key, Entry>::iterator it);

  Network* net_;
  Realm* inside_;
  Realm* outside_;
  IpAddr public_ip_;
  NatConfig cfg_;
  std::string name_;
  Link link_;
  std::map<Key, Entry> mappings_;
  std::map<std::uint16_t, Key> by_port_;
  std::set<std::uint16_t> retired_;
  NatCounters counters_;
};

using EndpointId = std::uint64_t;

// An in-memory relay: forwards a datagram from one registered endpoint to another by endpoint id, over each
// endpoint's own relay link. Receivers see it come from a relay-mapped address that stands for (relay, sender).
class Relay {
 public:
  explicit Relay(Network& net) : net_(&net) {}
  // Registers `socket` under `id`; its relay link starts with `params` both ways.
  Link& attach(EndpointId id, const std::shared_ptr<SimSocket>& socket, const LinkParams& params = {});
  void detach(EndpointId id);
  void forward(EndpointId from, EndpointId to, std::vector<std::byte> data);
  std::uint64_t forwarded() const { return forwarded_; }
  std::uint64_t unknown_destination() const { return unknown_; }

 private:
  struct Client {
    std::weak_ptr<SimSocket> socket;
    std::unique_ptr<Link> link;
  };
  Network* net_;
  std::map<EndpointId, Client> clients_;
  std::uint64_t forwarded_ = 0;
  std::uint64_t unknown_ = 0;
};

// The address the transport uses for `peer` behind the relay (the relay-mapped kind), and for the peer itself
// (the endpoint-id-mapped kind, the mixed path's presented remote).
SocketAddr relay_mapped_addr(EndpointId peer);
SocketAddr endpoint_mapped_addr(EndpointId peer);
std::optional<EndpointId> relay_mapped_peer(const SocketAddr& a);
std::optional<EndpointId> endpoint_mapped_peer(const SocketAddr& a);
// IPv4 as the transport shows it (::ffff:a.b.c.d), other addresses unchanged; and back.
SocketAddr transport_form(const SocketAddr& a);
SocketAddr network_form(const SocketAddr& a);

// A UDP socket of a host, implementing the transport's seam like a dual-stack socket: its local address, the
// sources and destinations of received datagrams are in transport form (::ffff:a.b.c.d). Datagrams to relay-mapped
// addresses go through the relay the socket was attached to.
class SimSocket final : public quic::Socket, public std::enable_shared_from_this<SimSocket> {
 public:
  using Handler = std::function<void(const quic::RecvMeta&, std::span<const std::byte>)>;

  SimSocket(Network& net, Host& host, std::uint16_t port) : net_(&net), host_(&host), port_(port) {}
  ~SimSocket() override;

  std::expected<void, quic::SocketError> send(std::span<const quic::Transmit> transmits) override;
  std::expected<std::size_t, quic::SocketError> try_recv(std::span<quic::RecvBuffer> bufs,
                                                         const quic::Waker& waker) override;
  std::expected<SocketAddr, quic::SocketError> local_addr() const override;
  std::size_t max_transmit_segments() const override { return 16; }
  std::size_t max_receive_segments() const override { return 1; }
  bool may_fragment() const override { return false; }

  // In-simulation drivers take datagrams as they arrive instead of queueing them for try_recv.
  void set_handler(Handler h) { handler_ = std::move(h); }
  void close();
  // The socket closes itself at its `n`-th send call (counted from 0): that call and all later ones fail, as does
  // receiving. For failure loops.
  void close_at_send(std::uint64_t n) { close_at_send_ = n; }
  Host& host() { return *host_; }
  std::uint16_t port() const { return port_; }
  // Which endpoint a relay-mapped source stands for.
  std::optional<EndpointId> relay_source(const SocketAddr& a) const { return relay_mapped_peer(a); }
  std::size_t queued() const;

  // Called by the network.
  void deliver(const SocketAddr& source, std::vector<std::byte> data);
  void set_relay(Relay* relay, EndpointId self) { relay_ = relay, self_ = self; }
  // Datagrams to an endpoint-mapped address go through the relay to that endpoint: the remote actor at its
  // simplest, for real endpoints whose peer connections dial the mapped address. Off by default (dropped).
  void route_mapped_via_relay(bool on) { mapped_via_relay_ = on; }

 private:
  void send_one(const SocketAddr& to, std::span<const std::byte> bytes);

  Network* net_;
  Host* host_;
  std::uint16_t port_;
  Relay* relay_ = nullptr;
  EndpointId self_ = 0;
  bool closed_ = false;
  std::atomic<bool> mapped_via_relay_{false};
  std::atomic<std::uint64_t> close_at_send_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> sends_{0};
  Handler handler_;
  mutable std::mutex mutex_;  // guards queue_ and waker_ (try_recv may run on another thread)
  std::vector<std::pair<SocketAddr, std::vector<std::byte>>> queue_;
  quic::Waker waker_;
};

class Network {
 public:
  using TimerId = std::uint64_t;
  explicit Network(std::uint64_t seed);
  ~Network();

  Instant now() const;
  rt::Random& random() { return random_; }
  std::uint64_t seed() const { return seed_; }

  // Runs `fn` at `t` (not before now). `label` names the event in leftovers().
  TimerId at(Instant t, std::function<void()> fn, std::string label);
  TimerId post(std::function<void()> fn, std::string label) { return at(now(), std::move(fn), std::move(label)); }
  // False when the event already ran or was cancelled.
  bool cancel(TimerId id);

  // Runs every event due at or before `t`, then stands at `t`.
  void run_until(Instant t);
  void run_for(Duration d) { run_until(now() + d); }
  // Runs events until `pred` holds (checked after each event) or `limit` is reached; whether it held.
  bool run_until(const std::function<bool()>& pred, Instant limit);
  // Runs the next event if it is due at or before `limit`; whether one ran.
  bool step(Instant limit);
  // Runs until no event is left or `limit` is reached; whether the queue emptied.
  bool run_until_idle(Instant limit);

  // Real-time pacing, for code that runs on its own threads and clocks (a real QUIC endpoint): from the call on,
  // a thread runs each event once as much real time has passed as virtual time separates it from the start, until
  // stop_pacing(). The run_* calls must not be used meanwhile.
  void start_pacing();
  void stop_pacing();

  // What is still pending: events, bytes queued on links, datagrams queued on sockets. Empty at a clean end.
  std::vector<std::string> leftovers() const;

  // Topology. Objects live as long as the network.
  Realm& realm(const std::string& name);
  Host& host(Realm& realm, const std::string& ip, const std::string& name);
  Nat& nat(Realm& inside, Realm& outside, const std::string& public_ip, NatConfig cfg, const std::string& name);
  Relay& relay();

  // Called by links and sockets.
  void register_link(LinkDirection* l) { links_.push_back(l); }
  void register_socket(const std::weak_ptr<SimSocket>& s) { sockets_.push_back(s); }

 private:
  struct Event {
    std::function<void()> fn;
    std::string label;
  };
  std::uint64_t seed_;
  rt::SeededRandom random_;
  mutable std::mutex mutex_;  // guards now_, events_, when_, next_id_, pacing_stop_
  std::condition_variable changed_;  // an event was added, or pacing is to stop
  bool pacing_stop_ = false;
  std::thread pacer_;
  Instant now_ = kStart;
  std::map<std::pair<Instant, TimerId>, Event> events_;
  std::map<TimerId, Instant> when_;
  TimerId next_id_ = 1;

  std::map<std::string, std::unique_ptr<Realm>> realms_;
  std::vector<std::unique_ptr<Host>> hosts_;
  std::vector<std::unique_ptr<Nat>> nats_;
  std::unique_ptr<Relay> relay_;
  std::vector<LinkDirection*> links_;
  std::vector<std::weak_ptr<SimSocket>> sockets_;
};

}  // namespace quorvel::simlink
