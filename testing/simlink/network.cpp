/*
 * Simulates an IPv4 network with NATs and a relay in virtual time. All activity is closures in one
 * event map ordered by due time, run either by run_until() in the caller's thread or by a pacing
 * thread tied to the real clock. A sent datagram crosses the host's uplink, is routed by its
 * realm, perhaps through a NAT into another realm, and crosses the receiver's downlink to a
 * socket; relay-mapped addresses go over the relay's own links instead. Random draws come from one
 * seeded generator, so the same seed and event order repeat a run.
 */
#include "testing/simlink/network.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace quorvel::simlink {

namespace {
// An IP header of 20 bytes for IPv4 or 40 for IPv6, plus 8 bytes of UDP header.
constexpr std::size_t kIpv4UdpHeader = 28;
constexpr std::size_t kIpv6UdpHeader = 48;
constexpr std::uint16_t kMappedPort = 12345;
constexpr std::uint16_t kFirstRandomPort = 20000;
constexpr std::uint16_t kRandomPortCount = 40000;

// Builds an address from a 6-byte prefix, a 2-byte kind and the 8-byte id, most significant byte
// first. For n = 0x0203 the last two bytes are 02 and 03. mapped_peer() reverses this.
SocketAddr mapped(std::uint16_t kind, std::uint64_t n) {
  boost::asio::ip::address_v6::bytes_type b{};
  const std::uint8_t prefix[6] = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = prefix[i];
  b[6] = static_cast<std::uint8_t>(kind >> 8);
  b[7] = static_cast<std::uint8_t>(kind);
  for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(15 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
  return {boost::asio::ip::address_v6(b), kMappedPort};
}

}  // namespace

std::uint64_t scenario_seed(std::uint64_t fallback) {
  std::uint64_t seed = fallback;
  // Base 0 lets the variable be decimal or, with a 0x prefix, hexadecimal.
  if (const char* s = std::getenv("SIMLINK_SEED")) seed = std::strtoull(s, nullptr, 0);
  std::printf("simlink seed %llu (rerun with SIMLINK_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  // Flushed at once so the seed is still printed if the run later aborts.
  std::fflush(stdout);
  return seed;
}

SocketAddr relay_mapped_addr(EndpointId peer) { return mapped(1, peer); }
SocketAddr endpoint_mapped_addr(EndpointId peer) { return mapped(0, peer); }

namespace {
// Returns the id only if the prefix and kind both match. The port is not compared.
std::optional<EndpointId> mapped_peer(const SocketAddr& a, std::uint8_t kind) {
  if (!a.address().is_v6()) return std::nullopt;
  const auto b = a.address().to_v6().to_bytes();
  if (!(b[0] == 0xfd && b[1] == 0x15 && b[2] == 0x07 && b[3] == 0x0a && b[4] == 0x51 && b[5] == 0x0b && b[6] == 0 &&
        b[7] == kind))
    return std::nullopt;
  EndpointId n = 0;
  for (std::size_t i = 8; i < 16; ++i) n = (n << 8) | b[i];
  return n;
}
}  // namespace

std::optional<EndpointId> relay_mapped_peer(const SocketAddr& a) { return mapped_peer(a, 1); }
std::optional<EndpointId> endpoint_mapped_peer(const SocketAddr& a) { return mapped_peer(a, 0); }

// Sockets show IPv4 addresses to the transport in IPv4-mapped IPv6 form, while realms and NATs
// look up plain IPv4. network_form() is the way back; an IPv6 address that is not v4-mapped passes
// through it unchanged.
SocketAddr transport_form(const SocketAddr& a) {
  if (!a.address().is_v4()) return a;
  return {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.address().to_v4()), a.port()};
}

SocketAddr network_form(const SocketAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.address().to_v6()), a.port()};
  return a;
}

// ---- links ----

LinkDirection::LinkDirection(Network& net, std::string label) : net_(&net), label_(std::move(label)) {
  // leftovers() later reads the link through this pointer, so the link must stay at the same
  // address.
  net.register_link(this);
}

// Moves a datagram through an MTU check, a queue with a byte limit, the wire at the configured
// rate, then the propagation delay, and finally hands it to then. A stream skips only the MTU
// check; queueing, loss and delay still apply.
void LinkDirection::carry(Datagram d, std::function<void(Datagram)> then, bool stream) {
  const std::size_t header = d.destination.address().is_v4() ? kIpv4UdpHeader : kIpv6UdpHeader;
  const std::size_t size = d.data.size();
  // Headers count towards the MTU: at 1500, an IPv4 payload of 1472 bytes passes and 1473 is
  // dropped. The queue limit below counts payload alone.
  if (!stream && size + header > params.mtu) {
    ++counters_.mtu_drops;
    return;
  }
  const Instant now = net_->now();
  Instant leaves = now;
  if (params.rate_bps > 0) {
    if (params.queue_limit_bytes > 0 && queued_bytes_ + size > params.queue_limit_bytes) {
      ++counters_.queue_drops;
      return;
    }
    // At 10 Mbit/s a 1200-byte IPv4 payload takes 1228 * 8 bits, or 982,400 ns. A second one sent
    // at the same instant starts at busy_until_ and leaves at 1,964,800 ns.
    const auto wire = std::chrono::nanoseconds((size + header) * 8 * 1'000'000'000ULL / params.rate_bps);
    leaves = std::max(now, busy_until_) + std::chrono::duration_cast<Duration>(wire);
    busy_until_ = leaves;
  }
  // Drawn for every datagram, lost or not, so that one change of loss keeps the other draws of a seed in step.
  const bool lost = net_->random().uniform_real() < params.loss;
  // Jitter adds a uniform delay from zero up to, but not including, params.jitter. Each datagram
  // draws its own, so a later one can overtake an earlier one.
  Duration extra{};
  if (params.jitter > Duration::zero())
    extra = Duration(static_cast<Duration::rep>(net_->random().below(static_cast<std::uint64_t>(params.jitter.count()))));
  // A duplicate gets its own jitter draw and may arrive before the original.
  std::optional<Duration> copy_extra;
  if (params.duplicate > 0.0 && net_->random().uniform_real() < params.duplicate) {
    copy_extra = Duration::zero();
    if (params.jitter > Duration::zero())
      copy_extra =
          Duration(static_cast<Duration::rep>(net_->random().below(static_cast<std::uint64_t>(params.jitter.count()))));
  }
  queued_bytes_ += size;
  net_->at(
      leaves,
      [this, lost, extra, copy_extra, size, d = std::move(d), then = std::move(then)]() mutable {
        // The bytes leave the queue when the datagram has left the wire. Loss is applied after
        // that, so a lost datagram still uses queue space and sending time.
        queued_bytes_ -= size;
        if (lost) {
          ++counters_.lost;
          return;
        }
        if (copy_extra) {
          ++counters_.duplicated;
          // The copy is made before the original is moved below. Its arrival is counted in
          // duplicated, not in delivered or bytes.
          net_->at(net_->now() + params.delay + *copy_extra, [this, d, then] { then(d); }, label_ + " duplicate");
        }
        // The delay is read as the datagram leaves the wire, so a change to params.delay also
        // affects datagrams still queued.
        net_->at(
            net_->now() + params.delay + extra,
            [this, d = std::move(d), then = std::move(then)]() mutable {
              ++counters_.delivered;
              counters_.bytes += d.data.size();
              then(std::move(d));
            },
            label_ + " propagation");
      },
      label_ + " wire");
}

// ---- hosts and realms ----

Host::Host(Network& net, Realm& realm, IpAddr ip, std::string name)
    : net_(&net), realm_(&realm), ip_(std::move(ip)), name_(std::move(name)), link_(net, name_) {
  realm.attach(ip_, *this);
}

// The host holds sockets weakly, so a port becomes free when its socket is destroyed. A socket
// that is merely closed but still held keeps its port, and asking for that port returns nullptr.
std::shared_ptr<SimSocket> Host::bind(std::uint16_t port) {
  if (port == 0) {
    while (sockets_.contains(next_port_) && !sockets_[next_port_].expired()) ++next_port_;
    port = next_port_++;
  }
  if (auto it = sockets_.find(port); it != sockets_.end() && !it->second.expired()) return nullptr;
  auto s = std::make_shared<SimSocket>(*net_, *this, port);
  sockets_[port] = s;
  net_->register_socket(s);
  return s;
}

void Host::emit(Datagram d) {
  link_.up.carry(std::move(d), [this](Datagram d) { realm_->route(std::move(d)); });
}

// The realm matched only the IP address; the port is resolved here, and a datagram for a port
// without a live socket is counted and dropped.
void Host::arrive(Datagram d) {
  auto it = sockets_.find(d.destination.port());
  auto s = it == sockets_.end() ? nullptr : it->second.lock();
  if (!s) {
    ++port_drops_;
    return;
  }
  s->deliver(transport_form(d.source), std::move(d.data));
}

// Members of the realm are tried before the gateway. A host that sends to its own NAT's public
// address finds no member inside, so the datagram goes out through the NAT, and the outside realm
// routes it back to that NAT's arrive().
void Realm::route(Datagram d) {
  if (auto it = members_.find(d.destination.address()); it != members_.end()) {
    Attachment* a = it->second;
    a->link().down.carry(std::move(d), [a](Datagram d) { a->arrive(std::move(d)); });
    return;
  }
  if (gateway_) {
    gateway_->outbound(std::move(d));
    return;
  }
  ++no_route_;
}

// ---- NAT ----

Nat::Nat(Network& net, Realm& inside, Realm& outside, IpAddr public_ip, NatConfig cfg, std::string name)
    : net_(&net),
      inside_(&inside),
      outside_(&outside),
      public_ip_(std::move(public_ip)),
      cfg_(cfg),
      name_(std::move(name)),
      link_(net, name_) {
  // The NAT is an ordinary member of the outside realm under its public address, and the fallback
  // route of the inside realm.
  outside.attach(public_ip_, *this);
  inside.set_gateway(*this);
}

// The parts of the remote left empty decide how far a mapping is shared. One inside socket talking
// to two ports of one remote IP gets a single entry under the endpoint-independent and
// address-dependent modes, but two under AddressAndPortDependent.
Nat::Key Nat::key_for(const SocketAddr& inside, const SocketAddr& remote) const {
  Key k{inside, std::nullopt, std::nullopt};
  if (cfg_.mapping != Mapping::EndpointIndependent) k.remote_ip = remote.address();
  if (cfg_.mapping == Mapping::AddressAndPortDependent) k.remote_port = remote.port();
  return k;
}

// Only outbound() moves last_out, so inbound traffic does not keep a mapping alive. It expires at
// exactly the timeout, not just after it.
bool Nat::expired(const Entry& e) const { return net_->now() >= e.last_out + cfg_.mapping_timeout; }

// by_port_ and mappings_ must change together: arrive() uses the entry found through by_port_
// without checking that it exists. The port is read before the entry is destroyed.
void Nat::erase(std::map<Key, Entry>::iterator it) {
  by_port_.erase(it->second.public_port);
  mappings_.erase(it);
}

// Preserving the port is only a preference: if the wanted port is taken or retired, a random one
// from 20000 to 59999 is used. The loop relies on that range having a free port.
std::uint16_t Nat::allocate(std::uint16_t wanted) {
  auto free = [&](std::uint16_t p) { return p != 0 && !by_port_.contains(p) && !retired_.contains(p); };
  if (cfg_.ports == PortAssignment::Preserve && free(wanted)) return wanted;
  for (;;) {
    const auto p = static_cast<std::uint16_t>(kFirstRandomPort + net_->random().below(kRandomPortCount));
    if (free(p)) return p;
  }
}

void Nat::outbound(Datagram d) {
  const Key k = key_for(d.source, d.destination);
  auto it = mappings_.find(k);
  // Expiry is noticed only when a datagram touches the mapping. Dropping the old entry here also
  // forgets the remotes it had contacted, and the new one may get another port.
  if (it != mappings_.end() && expired(it->second)) {
    ++counters_.expired;
    erase(it);
    it = mappings_.end();
  }
  if (it == mappings_.end()) {
    const std::uint16_t port = allocate(d.source.port());
    it = mappings_.emplace(k, Entry{k, port, net_->now(), {}}).first;
    by_port_[port] = k;
    ++counters_.mappings_created;
  }
  it->second.last_out = net_->now();
  // Recorded before the datagram leaves, so the reply passes the filter in arrive().
  it->second.contacted.insert(d.destination);
  d.source = SocketAddr(public_ip_, it->second.public_port);
  link_.up.carry(std::move(d), [this](Datagram d) { outside_->route(std::move(d)); });
}

void Nat::arrive(Datagram d) {
  auto p = by_port_.find(d.destination.port());
  if (p == by_port_.end()) {
    ++counters_.no_mapping;
    return;
  }
  auto it = mappings_.find(p->second);
  // An expired mapping counts in both expired and no_mapping, as the datagram ends up without one.
  if (expired(it->second)) {
    ++counters_.expired;
    ++counters_.no_mapping;
    erase(it);
    return;
  }
  const Entry& e = it->second;
  bool allowed = true;
  switch (cfg_.filtering) {
    case Filtering::EndpointIndependent:
      break;
    case Filtering::AddressDependent:
      allowed = false;
      // Any port of a contacted address will do here, whereas the next case needs the exact
      // address and port.
      for (const auto& c : e.contacted) allowed = allowed || c.address() == d.source.address();
      break;
    case Filtering::AddressAndPortDependent:
      allowed = e.contacted.contains(d.source);
      break;
  }
  if (!allowed) {
    ++counters_.filtered;
    return;
  }
  // With the inside address restored, the inside realm carries the datagram over the host's
  // downlink.
  d.destination = e.key.inside;
  inside_->route(std::move(d));
}

// Retired ports are never handed out again, so datagrams sent to an old port count as no_mapping
// rather than reaching a new mapping. Inside sockets get new ports at their next send.
void Nat::change_ports() {
  for (const auto& [port, key] : by_port_) retired_.insert(port);
  by_port_.clear();
  mappings_.clear();
}

// A pure lookup: it neither creates a mapping nor extends its life.
std::optional<SocketAddr> Nat::mapped(const SocketAddr& inside, const SocketAddr& remote) const {
  auto it = mappings_.find(key_for(inside, remote));
  if (it == mappings_.end() || expired(it->second)) return std::nullopt;
  return SocketAddr(public_ip_, it->second.public_port);
}

// ---- relay ----

Link& Relay::attach(EndpointId id, const std::shared_ptr<SimSocket>& socket, const LinkParams& params) {
  // Attaching the same id again swaps the socket and parameters but keeps the existing link and
  // its counters.
  auto& c = clients_[id];
  c.socket = socket;
  if (!c.link) c.link = std::make_unique<Link>(*net_, fmt::format("relay link of {}", id));
  c.link->set(params);
  socket->set_relay(this, id);
  return *c.link;
}

// The link stays: the network keeps pointers to every link until it ends.
void Relay::detach(EndpointId id) {
  if (auto it = clients_.find(id); it != clients_.end()) it->second.socket.reset();
}

// Carries data over the sender's uplink and then the receiver's downlink. The receiver is looked
// up again after each leg because it may detach while data is in flight; it counts in unknown_ if
// gone after the first leg and is dropped uncounted after the second.
void Relay::forward(EndpointId from, EndpointId to, std::vector<std::byte> data) {
  auto src = clients_.find(from);
  if (src == clients_.end() || src->second.socket.expired()) return;
  Datagram d{relay_mapped_addr(from), relay_mapped_addr(to), std::move(data)};
  src->second.link->up.carry(std::move(d), [this, from, to](Datagram d) {
    auto dst = clients_.find(to);
    if (dst == clients_.end() || dst->second.socket.expired()) {
      ++unknown_;
      return;
    }
    ++forwarded_;
    dst->second.link->down.carry(std::move(d), [this, from, to](Datagram d) {
      auto it = clients_.find(to);
      if (it == clients_.end()) return;
      if (auto s = it->second.socket.lock()) s->deliver(relay_mapped_addr(from), std::move(d.data));
    }, true);
  }, true);
}

// ---- sockets ----

SimSocket::~SimSocket() = default;

// Unread datagrams are discarded. The waker is taken under the lock but called outside it, since
// it may lead straight to try_recv(), which takes the same lock.
void SimSocket::close() {
  quic::Waker wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    wake = std::exchange(waker_, nullptr);
  }
  // A receiver waiting for datagrams learns of the closure at its next try_recv.
  if (wake) wake();
}

std::size_t SimSocket::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::expected<void, quic::SocketError> SimSocket::send(std::span<const quic::Transmit> transmits) {
  // fetch_add returns the count before this call, so a close_at_send_ of 3 lets three sends
  // through and makes the fourth close the socket and fail.
  if (sends_.fetch_add(1) >= close_at_send_) close();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(quic::SocketError{quic::SocketError::Kind::Closed, {}, "socket closed"});
  }
  for (const auto& t : transmits) {
    const std::size_t seg = t.segment_size.value_or(t.contents.size());
    // Splits a batch into datagrams: 3000 bytes with a segment size of 1200 go out as 1200, 1200
    // and 600. The second condition lets empty contents through once, as an empty datagram.
    for (std::size_t off = 0; off < t.contents.size() || (off == 0 && t.contents.empty()); off += seg) {
      const auto n = std::min(seg, t.contents.size() - off);
      send_one(t.destination, t.contents.subspan(off, n));
      // A zero segment would never advance off, so the loop has to end here.
      if (seg == 0) break;
    }
  }
  return {};
}

void SimSocket::send_one(const SocketAddr& to, std::span<const std::byte> bytes) {
  std::vector<std::byte> data(bytes.begin(), bytes.end());
  // Posted, so that a send from inside an event (or another thread) happens at the current virtual time but after
  // the event that made it.
  std::weak_ptr<SimSocket> weak = weak_from_this();
  net_->post(
      [weak, to, data = std::move(data)]() mutable {
        // The event holds the socket weakly, so a datagram whose socket is destroyed before the
        // event runs is dropped.
        auto self = weak.lock();
        if (!self) return;
        auto peer = relay_mapped_peer(to);
        // An endpoint-mapped address goes over the relay only when mapped_via_relay_ is set.
        // Otherwise it stays IPv6 and is dropped below.
        if (!peer && self->mapped_via_relay_) peer = endpoint_mapped_peer(to);
        if (peer) {
          if (self->relay_) self->relay_->forward(self->self_, *peer, std::move(data));
          return;
        }
        const SocketAddr dest = network_form(to);
        if (!dest.address().is_v4()) return;  // the simulated network is IPv4 only
        self->host_->emit(Datagram{SocketAddr(self->host_->ip(), self->port_), dest, std::move(data)});
      },
      "socket send");
}

// A handler receives the datagram directly, outside the lock; without one it is queued for
// try_recv().
void SimSocket::deliver(const SocketAddr& source, std::vector<std::byte> data) {
  quic::Waker wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!handler_) {
      queue_.emplace_back(source, std::move(data));
      // The waker is used up by one wake, so a burst of datagrams wakes the receiver once until it
      // registers again.
      wake = std::exchange(waker_, nullptr);
    }
  }
  if (handler_) {
    quic::RecvMeta meta{source, data.size(), data.size(), transport_form(SocketAddr(host_->ip(), 0)).address(), 0};
    handler_(meta, data);
    return;
  }
  if (wake) wake();
}

std::expected<std::size_t, quic::SocketError> SimSocket::try_recv(std::span<quic::RecvBuffer> bufs,
                                                                  const quic::Waker& waker) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(quic::SocketError{quic::SocketError::Kind::Closed, {}, "socket closed"});
  std::size_t n = 0;
  while (n < bufs.size() && !queue_.empty()) {
    auto& [src, data] = queue_.front();
    auto& b = bufs[n];
    // A datagram longer than its buffer is cut, and the rest is lost when the queue entry is
    // erased.
    const std::size_t len = std::min(data.size(), b.data.size());
    std::copy_n(data.begin(), len, b.data.begin());
    b.meta = quic::RecvMeta{src, len, len, transport_form(SocketAddr(host_->ip(), 0)).address(), 0};
    queue_.erase(queue_.begin());
    ++n;
  }
  // Stored under the same lock as the queue check, so a datagram arriving just after an empty read
  // still finds the waker.
  if (n == 0) waker_ = waker;
  return n;
}

// This is the host's own address; behind a NAT, remote peers see a different one.
std::expected<SocketAddr, quic::SocketError> SimSocket::local_addr() const {
  return transport_form(SocketAddr(host_->ip(), port_));
}

// ---- the network ----

Network::Network(std::uint64_t seed) : seed_(seed), random_(seed) {}
Network::~Network() { stop_pacing(); }

// Runs events on a thread that keeps virtual time level with real time. The new thread waits for
// mutex_ until this function returns.
void Network::start_pacing() {
  std::lock_guard lock(mutex_);
  pacing_stop_ = false;
  pacer_ = std::thread([this] {
    const auto real_start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    const Instant virtual_start = now_;
    auto virtual_now = [&] { return virtual_start + (std::chrono::steady_clock::now() - real_start); };
    while (!pacing_stop_) {
      const Instant v = virtual_now();
      if (!events_.empty() && events_.begin()->first.first <= v) {
        auto it = events_.begin();
        // Time only moves forward: an event that is run late does not pull now_ back to its due
        // time.
        now_ = std::max(now_, it->first.first);
        when_.erase(it->first.second);
        Event ev = std::move(it->second);
        events_.erase(it);
        // The event runs unlocked because it may call now(), at() or cancel(), which take the same
        // mutex.
        lock.unlock();
        ev.fn();
        lock.lock();
        continue;
      }
      now_ = std::max(now_, v);
      const Instant next = events_.empty() ? v + std::chrono::milliseconds(50) : events_.begin()->first.first;
      // Turns virtual time into real time: with a virtual start of 100 s and the next event at 102
      // s, it waits until 2 s after real_start. at() notifies, so an earlier new event cuts the
      // wait short.
      changed_.wait_until(lock, real_start + (next - virtual_start));
    }
  });
}

void Network::stop_pacing() {
  {
    std::lock_guard lock(mutex_);
    pacing_stop_ = true;
  }
  changed_.notify_all();
  // Waits for a running event to finish, so this must not be called from an event on the pacing
  // thread itself.
  if (pacer_.joinable()) pacer_.join();
}

Instant Network::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Network::TimerId Network::at(Instant t, std::function<void()> fn, std::string label) {
  std::lock_guard lock(mutex_);
  // A time in the past becomes now. Ids grow, so events due at the same time run in the order they
  // were scheduled.
  t = std::max(t, now_);
  const TimerId id = next_id_++;
  events_.emplace(std::pair{t, id}, Event{std::move(fn), std::move(label)});
  when_[id] = t;
  changed_.notify_all();
  return id;
}

// Returns false for an event that has already started, run or been cancelled, because its id
// leaves when_ before its function is called.
bool Network::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  events_.erase({it->second, id});
  when_.erase(it);
  return true;
}

// The predicate is tested before each event, so the clock stays where it first held. Otherwise
// time advances to limit, even with no events left. An empty predicate runs everything due by
// then.
bool Network::run_until(const std::function<bool()>& pred, Instant limit) {
  for (;;) {
    if (pred && pred()) return true;
    if (!step(limit)) {
      {
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, limit);
      }
      return pred && pred();
    }
  }
}

bool Network::step(Instant limit) {
  Event ev;
  {
    std::lock_guard lock(mutex_);
    // An event due exactly at limit still runs.
    if (events_.empty() || events_.begin()->first.first > limit) return false;
    auto it = events_.begin();
    now_ = it->first.first;
    when_.erase(it->first.second);
    ev = std::move(it->second);
    // Removed before it runs, so the function can schedule or cancel other events without
    // disturbing this one.
    events_.erase(it);
  }
  ev.fn();
  return true;
}

void Network::run_until(Instant t) { run_until(std::function<bool()>{}, t); }

// Returns false if events remain after limit. A timer that re-arms itself, such as
// ActorStandIn::tick(), prevents idleness until it is cancelled.
bool Network::run_until_idle(Instant limit) {
  run_until(
      [this] {
        std::lock_guard lock(mutex_);
        return events_.empty();
      },
      limit);
  std::lock_guard lock(mutex_);
  return events_.empty();
}

// Lists what a finished run left behind: pending events, bytes still queued on links and datagrams
// unread in live sockets.
std::vector<std::string> Network::leftovers() const {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, ev] : events_) out.push_back("event: " + ev.label);
  }
  for (const auto* l : links_)
    if (l->queued_bytes() > 0) out.push_back(fmt::format("link bytes queued: {}", l->queued_bytes()));
  for (const auto& w : sockets_)
    if (auto s = w.lock(); s && s->queued() > 0)
      out.push_back(fmt::format("socket {} of {}: {} datagrams unread", s->port(), s->host().name(), s->queued()));
  return out;
}

// The same name returns the same realm, whereas host() and nat() make a new object at each call.
Realm& Network::realm(const std::string& name) {
  auto& r = realms_[name];
  if (!r) r = std::make_unique<Realm>(name);
  return *r;
}

Host& Network::host(Realm& realm, const std::string& ip, const std::string& name) {
  hosts_.push_back(std::make_unique<Host>(*this, realm, boost::asio::ip::make_address(ip), name));
  return *hosts_.back();
}

Nat& Network::nat(Realm& inside, Realm& outside, const std::string& public_ip, NatConfig cfg,
                  const std::string& name) {
  nats_.push_back(
      std::make_unique<Nat>(*this, inside, outside, boost::asio::ip::make_address(public_ip), cfg, name));
  return *nats_.back();
}

// Created on first use, so there is one relay for the whole network.
Relay& Network::relay() {
  if (!relay_) relay_ = std::make_unique<Relay>(*this);
  return *relay_;
}

}  // namespace quorvel::simlink
