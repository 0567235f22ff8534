// The remote actors themselves on the simulated network: real QUIC endpoints in virtual time, each with the socket's
// remote map, so that the datagrams the transport addresses to a remote as a whole reach that remote's actor, which
// fans them out, punches holes and selects the path exactly as it does in the program.
//
//   [client 10.1.0.2] --10 ms-- [NAT 198.51.100.1] --20 ms-- wan --20 ms-- [NAT 203.0.113.1] --10 ms-- [server 10.2.0.2]
//   client ==== relay (50 ms each way per side) ==== server        (without a NAT a peer sits on the wan, 30 ms out)
//
// What the simulation stands in for is the socket around the actors: its transmit routing (`route_transmit`, the
// remote's actor for endpoint-id mapped destinations), its transports (the simulated socket, relay paths through
// the simulated relay) and its local direct addresses (the LAN address and what an observed-address server saw).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <array>
#include <cstdio>
#include <deque>
#include <map>

#include "quic/endpoint.hpp"
#include "quic/path/constants.hpp"
#include "quic/path_environment.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/tests/io_pool_fixture.hpp"
#include "quic/virtual_time.hpp"
#include "testing/simlink/network.hpp"
#include "testing/simlink/tests/scenario_fixture.hpp"
#include "zevo/src/socket/biased_rtt_path_selector.hpp"
#include "zevo/src/socket/remote_map.hpp"
#include "zevo/src/socket/send_path.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace quorvel::simlink::testing {
namespace {

namespace asio = boost::asio;
namespace zv = ::zevo;
using namespace boost::asio::experimental::awaitable_operators;
using quic::Connection;
using quic::ConnectionError;

const zv::RelayUrl& relay_url() {
  static const zv::RelayUrl url = *zv::RelayUrl::parse("https://relay.sim.test/");
  return url;
}

// The network's virtual time, for the transport, the actors and their timers.
class NetworkTime final : public quic::VirtualTime, public rt::Clock {
 public:
  explicit NetworkTime(Network& net) : net_(&net) {}
  Instant now() const override { return net_->now(); }
  rt::SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  void call_at(Instant deadline, std::function<void()> fn) override {
    net_->at(deadline, std::move(fn), "transport driver timer");
  }

 private:
  Network* net_;
};

// The socket's transports on the simulated socket: IP paths leave as they are, relay paths through the relay.
class SimTransports final : public zv::DatagramSender {
 public:
  SimTransports(std::shared_ptr<SimSocket> s, std::shared_ptr<zv::MappedAddrs> maps)
      : socket_(std::move(s)), maps_(std::move(maps)) {}
  zv::SendResult poll_send(const zv::Waker&, const zv::NetworkPath& path, std::optional<std::uint16_t> segment_size,
                           std::span<const std::byte> contents, zv::EcnCodepoint ecn) const override {
    SocketAddr to;
    if (auto* ip = std::get_if<zv::NetworkPathIp>(&path)) {
      to = transport_form(ip->remote.to_endpoint());
    } else if (auto* r = std::get_if<zv::NetworkPathRelay>(&path)) {
      to = zv::relay_mapped_addr_for(maps_->relay_addrs, r->url, r->endpoint_id).socket_addr().to_endpoint();
    } else {
      return zv::SendResult::failed("no custom transport on the simulated network");
    }
    quic::Transmit t{to, contents, segment_size, std::nullopt, ecn};
    if (auto r = socket_->send(std::span(&t, 1)); !r) return zv::SendResult::failed(r.error().message);
    return zv::SendResult::ok();
  }

 private:
  std::shared_ptr<SimSocket> socket_;
  std::shared_ptr<zv::MappedAddrs> maps_;
};

// The socket's transmit path: a remote as a whole goes to its actor, offered without waiting (a full inbox drops
// the transmit, as in the socket); a relay or IP path goes straight to the transports.
class SimTransmitPath {
 public:
  SimTransmitPath(std::shared_ptr<SimSocket> s, std::shared_ptr<zv::MappedAddrs> maps, zv::RemoteMap& map)
      : maps_(maps), map_(&map), transports_(std::make_shared<SimTransports>(std::move(s), std::move(maps))) {}

  void send(const quic::Transmit& t) {
    auto route = zv::route_transmit(zv::SocketAddr::from_endpoint(t.destination), t.source, *maps_);
    if (auto* remote = std::get_if<zv::RouteToRemote>(&route)) {
      auto inbox = map_->get(remote->endpoint_id);
      zv::OwnedTransmit owned{t.ecn, std::make_shared<const std::vector<std::byte>>(t.contents.begin(), t.contents.end()),
                              t.segment_size};
      if (!inbox || !inbox->try_send(zv::RemoteSendDatagram{transports_, std::move(owned)})) ++inbox_drops;
    } else if (auto* path = std::get_if<zv::RouteToPath>(&route)) {
      (void)transports_->poll_send({}, path->path, t.segment_size, t.contents, t.ecn);
    }
  }
  std::uint64_t inbox_drops = 0;

 private:
  std::shared_ptr<zv::MappedAddrs> maps_;
  zv::RemoteMap* map_;
  std::shared_ptr<const zv::DatagramSender> transports_;
};

// What the endpoint sees as its socket: receiving is the simulated socket's, sending is the socket's transmit path.
class RoutedSocket final : public quic::Socket {
 public:
  RoutedSocket(std::shared_ptr<SimSocket> s, std::shared_ptr<SimTransmitPath> path)
      : socket_(std::move(s)), path_(std::move(path)) {}
  std::expected<void, quic::SocketError> send(std::span<const quic::Transmit> transmits) override {
    for (const auto& t : transmits) path_->send(t);
    return {};
  }
  std::expected<std::size_t, quic::SocketError> try_recv(std::span<quic::RecvBuffer> bufs,
                                                         const quic::Waker& waker) override {
    return socket_->try_recv(bufs, waker);
  }
  std::expected<SocketAddr, quic::SocketError> local_addr() const override { return socket_->local_addr(); }
  std::size_t max_transmit_segments() const override { return socket_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return socket_->max_receive_segments(); }
  bool may_fragment() const override { return socket_->may_fragment(); }

 private:
  std::shared_ptr<SimSocket> socket_;
  std::shared_ptr<SimTransmitPath> path_;
};

class SimPathEnvironment final : public quic::PathEnvironment {
 public:
  SimPathEnvironment(std::shared_ptr<SimTransmitPath> path, std::shared_ptr<zv::MappedAddrs> maps)
      : path_(std::move(path)), maps_(std::move(maps)) {}
  void send(const quic::OutgoingDatagram& d) override {
    path_->send(quic::Transmit{d.destination, d.contents, d.segment_size, d.source, d.ecn});
  }
  std::optional<quic::PeerKey> relay_source(const SocketAddr& a) const override {
    auto kind = zv::classify_mapped_addr(zv::SocketAddr::from_endpoint(a));
    const auto* relay = std::get_if<zv::MappedRelay>(&kind);
    if (!relay) return std::nullopt;
    auto key = zv::lookup_relay_mapped_addr(maps_->relay_addrs, relay->addr);
    if (!key) return std::nullopt;
    return key->endpoint_id.as_bytes();
  }
  bool can_send_family(quic::AddressFamily f) const override { return f == quic::AddressFamily::V4; }

 private:
  std::shared_ptr<SimTransmitPath> path_;
  std::shared_ptr<zv::MappedAddrs> maps_;
};

class SimDirectAddrs final : public zv::DirectAddrsSource {
 public:
  void set(std::set<zv::DirectAddr> a) {
    addrs_ = std::move(a);
    ++version_;
    for (const auto& w : watchers_)
      if (auto f = w.lock()) (*f)();
  }
  std::optional<std::uint64_t> version() const override { return version_; }
  std::set<zv::DirectAddr> get() const override { return addrs_; }
  std::shared_ptr<void> on_change(std::function<void()> wake) override {
    auto h = std::make_shared<std::function<void()>>(std::move(wake));
    watchers_.push_back(h);
    return h;
  }

 private:
  std::uint64_t version_ = 0;
  std::set<zv::DirectAddr> addrs_;
  std::vector<std::weak_ptr<std::function<void()>>> watchers_;
};

// Mapped addresses drawn as the simulated relay shows its peers: the relay-mapped address of (relay, peer) and the
// endpoint-mapped address of a peer carry the peer's simulated id, so that the simulated relay and the socket's
// tables agree on them.
struct PlannedTails {
  std::deque<std::array<std::uint8_t, 8>> next;
  zv::MappedAddrRandom fallback = zv::default_mapped_addr_random();
  void plan(EndpointId sim_id) {
    std::array<std::uint8_t, 8> t{};
    for (int i = 0; i < 8; ++i) t[static_cast<std::size_t>(7 - i)] = static_cast<std::uint8_t>(sim_id >> (8 * i));
    next.push_back(t);
  }
};

// A user-visible datagram stream: numbered datagrams, and what arrived of them.
std::vector<std::byte> numbered(std::uint64_t seq, std::size_t size) {
  std::vector<std::byte> d(size, std::byte{0x5a});
  for (int i = 0; i < 8; ++i) d[static_cast<std::size_t>(i)] = std::byte(static_cast<std::uint8_t>(seq >> (8 * i)));
  return d;
}
std::uint64_t seq_of(const std::vector<std::byte>& d) {
  std::uint64_t s = 0;
  for (int i = 0; i < 8 && i < static_cast<int>(d.size()); ++i)
    s |= static_cast<std::uint64_t>(std::to_integer<std::uint8_t>(d[static_cast<std::size_t>(i)])) << (8 * i);
  return s;
}

struct CapturedEvent {
  Instant at;
  zv::socket_log::Event event;
};

class RemoteActorsOnSimlink : public quic::testing::IoPoolFixture {
 protected:
  struct Side {
    std::string name;
    EndpointId sim_id = 0;
    Host* host = nullptr;
    Nat* nat = nullptr;
    Link* relay_link = nullptr;
    std::shared_ptr<SimSocket> sim;
    quic::Ed25519KeyPair key;
    std::optional<zv::EndpointId> key_id;  // the endpoint id of `key`
    const zv::EndpointId& id() const { return *key_id; }
    std::shared_ptr<quic::RawKeyTls> tls;
    std::shared_ptr<PlannedTails> tails = std::make_shared<PlannedTails>();
    std::shared_ptr<zv::MappedAddrs> maps;
    std::shared_ptr<zv::SocketMetrics> metrics = std::make_shared<zv::SocketMetrics>();
    std::shared_ptr<SimDirectAddrs> direct = std::make_shared<SimDirectAddrs>();
    rt::CancellationToken cancel;
    std::unique_ptr<zv::RemoteMap> map;
    std::shared_ptr<SimTransmitPath> transmit;
    std::shared_ptr<quic::Runtime> runtime;
    std::shared_ptr<quic::Endpoint> endpoint;
    std::optional<Connection> conn;
    std::shared_ptr<zv::PathWatcher> watcher;
    std::map<std::uint64_t, int> received;  // datagram number → copies
    SocketAddr own() const { return {host->ip(), sim->port()}; }
  };

  RemoteActorsOnSimlink()
      : IoPoolFixture(0), net(scenario_seed(31)), time(std::make_shared<NetworkTime>(net)), wan(net.realm("wan")),
        qad(net.host(wan, "192.0.2.53", "observed-address server")) {
    quic::install_virtual_time(time.get());
    qad_socket = qad.bind(7842);
    qad_socket->set_handler([](const quic::RecvMeta&, std::span<const std::byte>) {});
    zv::socket_log::set_capture_sink([this](const zv::socket_log::Event& e) {
      if (e.target.starts_with("zevo::_events::")) events.push_back({net.now(), e});
      if (e.message == "selected path closed - clearing selected_path") ++selections_cleared;
    });
  }
  ~RemoteActorsOnSimlink() override {
    for (Side* s : {&client, &server})
      if (s->map) s->map->shutdown();
    for (Side* s : {&client, &server}) s->conn.reset();
    for (Side* s : {&client, &server}) close(*s);
    EXPECT_TRUE(net.run_until_idle(net.now() + 10min));
    while (io_.poll() > 0) {
    }
    for (Side* s : {&client, &server}) {
      if (!s->map) continue;
      EXPECT_EQ(s->map->size(), 0u) << s->name << ": every actor ended";
      s->map.reset();
    }
    zv::socket_log::set_capture_sink({});
    quic::install_virtual_time(nullptr);
    const auto left = net.leftovers();
    EXPECT_TRUE(left.empty()) << left.front();
  }

  // Polls `done` while the network runs in virtual time, for at most `limit`.
  bool wait_for(const std::function<bool()>& done, Duration limit = 10s) {
    const Instant end = net.now() + limit;
    for (;;) {
      while (io_.poll() > 0) {
      }
      if (done()) return true;
      if (!net.step(end)) return done();
    }
  }
  void run_for(Duration d) { (void)wait_for([] { return false; }, d); }

  void build(Side& s, const std::string& name, EndpointId sim_id, const PeerSetup& p, const char* lan_ip,
             const std::string& wan_net, bool is_server) {
    s.name = name;
    s.sim_id = sim_id;
    if (p.nat == NatKind::None) {
      s.host = &net.host(wan, wan_net + ".2", name);
    } else {
      Realm& lan = net.realm(name + " lan");
      s.nat = &net.nat(lan, wan, wan_net + ".1", nat_config(p.nat), name + " NAT");
      s.nat->link().set({.delay = p.wan_delay});
      s.host = &net.host(lan, lan_ip, name);
    }
    s.host->link().set({.delay = p.nat == NatKind::None ? p.lan_delay + p.wan_delay : p.lan_delay});
    s.sim = s.host->bind(is_server ? 6000 : 5000);
    s.relay_link = &net.relay().attach(sim_id, s.sim, {.delay = p.relay_delay});
    s.key = quic::Ed25519KeyPair::generate();
    s.key_id = *zv::PublicKey::from_bytes(std::span<const std::uint8_t, 32>(s.key.public_key));
    s.tls = *quic::RawKeyTls::create(s.key);
    s.maps = std::make_shared<zv::MappedAddrs>([tails = s.tails] {
      if (tails->next.empty()) return tails->fallback();
      auto t = tails->next.front();
      tails->next.pop_front();
      return t;
    });
    s.map = std::make_unique<zv::RemoteMap>();
    zv::RemoteStateContext ctx;
    ctx.clock = time;
    ctx.mapped_addrs = s.maps;
    ctx.metrics = s.metrics;
    ctx.direct_addrs = s.direct;
    ctx.path_selector = std::make_shared<zv::BiasedRttPathSelector>(zv::BiasedRttPathSelector::node_default());
    ctx.call_at = [this](Instant at, std::function<void()> fn) { net.at(at, std::move(fn), "remote actor timer"); };
    s.map->configure(io_.get_executor(), std::move(ctx), s.cancel);
    s.transmit = std::make_shared<SimTransmitPath>(s.sim, s.maps, *s.map);
    s.runtime = quic::Runtime::create(io_.get_executor(), s.key.public_key);
    std::optional<quic::ServerConfig> sc;
    if (is_server) sc = server_config();
    quic::EndpointConfig ec;
    ec.reset_key = quic::HmacSha256Key::random();
    ec.path_environment = std::make_shared<SimPathEnvironment>(s.transmit, s.maps);
    auto ep = quic::Endpoint::create(ec, std::move(sc), std::make_shared<RoutedSocket>(s.sim, s.transmit), s.runtime);
    ASSERT_TRUE(ep.has_value());
    s.endpoint = *ep;
  }

  // Each side knows the other behind the relay under the simulated relay's own mapped addresses. `advertise_now`:
  // each side's local direct addresses are known from the start (else `advertise` later).
  void build_pair(const PeerSetup& c, const PeerSetup& s, bool advertise_now = true) {
    build(client, "client", 1, c, "10.1.0.2", "198.51.100", false);
    build(server, "server", 2, s, "10.2.0.2", "203.0.113", true);
    for (auto [me, peer] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      me->tails->plan(peer->sim_id);
      ASSERT_EQ(me->maps->endpoint_addrs.get_or_insert(peer->id()).socket_addr().to_endpoint(),
                endpoint_mapped_addr(peer->sim_id));
      me->tails->plan(peer->sim_id);
      ASSERT_EQ(zv::relay_mapped_addr_for(me->maps->relay_addrs, relay_url(), peer->id()).socket_addr().to_endpoint(),
                relay_mapped_addr(peer->sim_id));
      if (advertise_now) advertise(*me);
    }
  }

  // The socket learns its local direct addresses: its own, and the public one an observed-address server saw.
  void advertise(Side& s) {
    std::set<zv::DirectAddr> direct{{zv::SocketAddr::from_endpoint(s.own()), zv::DirectAddrType::Local}};
    if (auto pub = observed(s); pub && *pub != s.own())
      direct.insert({zv::SocketAddr::from_endpoint(*pub), zv::DirectAddrType::Qad});
    s.direct->set(std::move(direct));
  }

  std::optional<SocketAddr> observed(Side& s) {
    const SocketAddr qad_addr(qad.ip(), 7842);
    const std::byte b[1] = {std::byte{0x3f}};
    quic::Transmit t{transport_form(qad_addr), b, std::nullopt, std::nullopt, 0};
    (void)s.sim->send(std::span(&t, 1));
    run_for(200ms);
    if (!s.nat) return s.own();
    return s.nat->mapped(s.own(), qad_addr);
  }

  quic::TransportConfig transport() const {
    quic::TransportConfig t;
    t.max_idle_timeout = 30s;
    t.keep_alive_interval = 5s;
    return t;
  }
  quic::ServerConfig server_config() const {
    quic::ServerConfig sc;
    sc.tls = server.tls;
    sc.transport = transport();
    sc.alpn = {"test/1"};
    sc.path_layer = quic::PathLayerMode::Peer;
    return sc;
  }

  // Hands `msg` to the actor of `peer` in `me`'s remote map, as the socket's actor does for its requests.
  void to_actor(Side& me, const Side& peer, zv::RemoteStateMessage msg) {
    auto op = me.map->send_to_remote_actor(peer.id(), std::move(msg));
    asio::co_spawn(io_, std::move(op), asio::detached);
  }

  // What the endpoint does around a peer connection: the client resolves the server with its relay address and
  // dials the server's endpoint-mapped address; both hand the connection to the remote's actor; the server moves
  // the connection to the client's endpoint-mapped address once the actor has it.
  void connect() {
    auto resolved = std::make_shared<std::optional<zv::ResolveResult>>();
    to_actor(client, server,
             zv::RemoteResolve{{zv::TransportsAddrRelay{relay_url(), server.id()}},
                               [resolved](zv::ResolveResult r) { *resolved = std::move(r); }});
    ASSERT_TRUE(wait_for([&] { return resolved->has_value(); }));
    ASSERT_FALSE(resolved->value().has_value()) << "the relay address makes the server reachable";

    auto connecting = client.endpoint->connect(endpoint_mapped_addr(server.sim_id), client_config(), "server");
    ASSERT_TRUE(connecting.has_value());
    std::optional<std::expected<Connection, ConnectionError>> c, s;
    asio::co_spawn(
        io_, [](quic::Connecting in, std::optional<std::expected<Connection, ConnectionError>>& out)
                 -> asio::awaitable<void> { out = co_await in.wait(); }(std::move(*connecting), c),
        asio::detached);
    auto cfg = std::make_shared<const quic::ServerConfig>(server_config());
    asio::co_spawn(
        io_,
        [](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const quic::ServerConfig> cfg,
           std::optional<std::expected<Connection, ConnectionError>>& out) -> asio::awaitable<void> {
          auto in = co_await ep->accept();
          if (!in) {
            out = std::unexpected(ConnectionError{});
            co_return;
          }
          out = co_await in->accept(std::move(cfg));
        }(server.endpoint, cfg, s),
        asio::detached);
    ASSERT_TRUE(wait_for([&] { return c && s; }, 30s));
    ASSERT_TRUE(c->has_value() && s->has_value());
    client.conn = **c;
    server.conn = **s;
    for (auto [me, peer] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      auto slot = std::make_shared<std::shared_ptr<zv::PathWatcher>>();
      to_actor(*me, *peer,
               zv::RemoteAddConnection{zv::remote_connection_of(*me->conn, io_.get_executor()),
                                       [slot](std::shared_ptr<zv::PathWatcher> w) { *slot = std::move(w); }});
      ASSERT_TRUE(wait_for([&] { return *slot != nullptr; }));
      me->watcher = *slot;
      start_reader(*me);
    }
    const auto mixed = endpoint_mapped_addr(client.sim_id);
    ASSERT_TRUE(wait_for([&] { return server.conn->adopt_mixed_remote(mixed).has_value(); }));
  }

  // Connected, then five seconds for the actors to pick a direct path; whether both did.
  bool reach_direct(const PeerSetup& c, const PeerSetup& s) {
    build_pair(c, s);
    connect();
    if (HasFatalFailure()) return false;
    run_for(5s);
    return shown(client) == "direct" && shown(server) == "direct";
  }

  quic::ClientConfig client_config() const {
    quic::ClientConfig c;
    c.tls = *quic::RawKeyTls::create(client.key, server.key.public_key);
    c.transport = transport();
    c.alpn = {"test/1"};
    c.path_layer = quic::PathLayerMode::Peer;
    return c;
  }

  void start_reader(Side& s) {
    asio::co_spawn(
        io_,
        [](Connection conn, std::map<std::uint64_t, int>& got) -> asio::awaitable<void> {
          for (;;) {
            auto d = co_await conn.read_datagram();
            if (!d) co_return;
            ++got[seq_of(*d)];
          }
        }(*s.conn, s.received),
        asio::detached);
  }

  // Numbered datagrams from both sides, one each `every`, `count` of them from now.
  void stream_both_ways(std::uint64_t count, Duration every, std::size_t size) {
    const Instant begin = net.now();
    for (std::uint64_t i = 0; i < count; ++i)
      net.at(
          begin + every * i,
          [this, i, size] {
            for (Side* s : {&client, &server})
              if (s->conn) (void)s->conn->send_datagram(numbered(i, size));
          },
          "test datagram");
  }

  // What the page shows of a side's connection: "direct", "relay" or "none".
  static std::string shown(const Side& s) {
    if (!s.watcher) return "none";
    auto info = s.watcher->selected_path_info();
    if (!info) return "none";
    return info->is_relay ? "relay" : "direct";
  }

  // The virtual times of the structured events of one side's actor for its remote.
  std::vector<Instant> event_times(const Side& peer, std::string_view target, std::string_view path_prefix = {}) const {
    std::vector<Instant> out;
    for (const auto& e : events)
      if (e.event.target == target && e.event.field("remote") == peer.id().fmt_short() &&
          e.event.field("network_path").starts_with(path_prefix))
        out.push_back(e.at);
    return out;
  }

  std::string report() const {
    std::string out;
    for (const auto& e : events) {
      out += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - start_).count()) + " ms " +
             e.event.target + " " + e.event.message;
      for (const auto& f : e.event.fields) out += " " + f.name + "=" + f.value;
      out += "\n";
    }
    return out;
  }

  void close(Side& s) {
    if (!s.endpoint) return;
    s.endpoint->close(0, {});
    bool done = false;
    asio::co_spawn(
        io_,
        [](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<quic::Runtime> rt, bool& done) -> asio::awaitable<void> {
          co_await ep->wait_idle();
          co_await rt->shutdown();
          done = true;
        }(s.endpoint, s.runtime, done),
        asio::detached);
    EXPECT_TRUE(wait_for([&] { return done; }, 2min)) << s.name << " endpoint did not close";
    EXPECT_EQ(s.runtime->live_tasks(), 0u);
    s.sim->close();
    s.endpoint.reset();
  }

  Network net;
  std::shared_ptr<NetworkTime> time;
  Realm& wan;
  Host& qad;
  std::shared_ptr<SimSocket> qad_socket;
  Side client, server;
  std::vector<CapturedEvent> events;
  std::size_t selections_cleared = 0;
  Instant start_ = net.now();
};

class PunchMatrix : public RemoteActorsOnSimlink,
                    public ::testing::WithParamInterface<std::tuple<NatKind, NatKind>> {};

// Direct where both sides map endpoint-independently, or one does and its own filter lets the other's first probe
// in; otherwise the relay keeps carrying the connection. Either way the datagrams get through.
TEST_P(PunchMatrix, DirectWhereTheNatsAllowItRelayOtherwise) {
  const auto [ck, sk] = GetParam();
  const bool want_direct = punch_goes_direct(ck, sk);
  build_pair({.nat = ck}, {.nat = sk});
  connect();
  ASSERT_FALSE(HasFatalFailure());
  run_for(20s);
  const std::string want = want_direct ? "direct" : "relay";
  EXPECT_EQ(shown(server), want) << report();
  // The dialling side opened its own relay path beside the one it dialled on.
  EXPECT_EQ(shown(client), want) << report();
  const auto rounds = event_times(server, "zevo::_events::qnt::init");
  ASSERT_FALSE(rounds.empty()) << report();
  if (want_direct) {
    // Carrier: the relay (2 × 50 ms each way); direct: 2 × (10 + 20) ms each way.
    const Duration carrier_rtt = 200ms, direct_rtt = 120ms;
    const auto opened = event_times(server, "zevo::_events::path::open", "Ip(");
    ASSERT_FALSE(opened.empty()) << report();
    // The round that found it: the latest one started before.
    Instant round = rounds.front();
    for (auto r : rounds)
      if (r <= opened.front()) round = r;
    EXPECT_LE(opened.front() - round, 2 * carrier_rtt + 3 * direct_rtt) << report();
    std::printf("client %-9s server %-9s: direct, established %.0f ms after its round\n", nat_name(ck), nat_name(sk),
                std::chrono::duration<double, std::milli>(opened.front() - round).count());
  } else {
    std::printf("client %-9s server %-9s: relay\n", nat_name(ck), nat_name(sk));
  }
  const auto relayed_before = net.relay().forwarded();
  stream_both_ways(50, 20ms, 1000);
  run_for(2s);
  EXPECT_EQ(client.received.size(), 50u) << report();
  EXPECT_EQ(server.received.size(), 50u) << report();
  const auto relayed = net.relay().forwarded() - relayed_before;
  if (want_direct) {
    EXPECT_LT(relayed, 10u) << "keep-alives of the relay path at most";
  } else {
    EXPECT_GE(relayed, 100u) << "the relay carries the connection";
  }
}

const std::array kNatKinds{NatKind::None, NatKind::EimEif, NatKind::EimAdf, NatKind::EimApdf, NatKind::Symmetric};

INSTANTIATE_TEST_SUITE_P(NatKinds, PunchMatrix,
                         ::testing::Combine(::testing::ValuesIn(kNatKinds), ::testing::ValuesIn(kNatKinds)),
                         [](const auto& info) {
                           auto name = [](NatKind k) -> std::string {
                             switch (k) {
                               case NatKind::None: return "NoNat";
                               case NatKind::EimEif: return "EimEif";
                               case NatKind::EimAdf: return "EimAdf";
                               case NatKind::EimApdf: return "EimApdf";
                               case NatKind::Symmetric: return "Symmetric";
                             }
                             return "Unknown";
                           };
                           return "Client" + name(std::get<0>(info.param)) + "Server" +
                                  name(std::get<1>(info.param));
                         });

// Numbered datagrams both ways at 1 000/s while the actors move from the relay to the direct path: none is lost
// and none reaches the application twice (the fan-out's copies die in QUIC's packet-number check). The sockets
// learn their direct addresses two seconds into the stream, so that it starts on the relay.
TEST_F(RemoteActorsOnSimlink, DatagramsAcrossTheRelayToDirectSwitch) {
  build_pair({.nat = NatKind::EimApdf}, {.nat = NatKind::EimEif}, false);
  connect();
  ASSERT_FALSE(HasFatalFailure());
  constexpr std::uint64_t kCount = 10'000;
  const auto size = std::min<std::size_t>(1000, client.conn->max_datagram_size().value_or(0));
  ASSERT_GE(size, 100u);
  const Instant begin = net.now();
  stream_both_ways(kCount, 1ms, size);
  run_for(2s);
  EXPECT_EQ(shown(client), "relay");
  EXPECT_EQ(shown(server), "relay");
  for (Side* s : {&server, &client}) advertise(*s);
  run_for(std::chrono::milliseconds(kCount) - 2s + 2s);

  for (Side* receiver : {&server, &client}) {
    SCOPED_TRACE(receiver->name + " receives");
    EXPECT_EQ(receiver->received.size(), kCount) << "lost " << kCount - receiver->received.size();
    for (const auto& [seq, copies] : receiver->received) EXPECT_EQ(copies, 1) << seq;
  }
  EXPECT_EQ(shown(client), "direct") << report();
  EXPECT_EQ(shown(server), "direct") << report();
  // The switch happened while the stream ran: its first seconds went by relay.
  for (Side* peer : {&client, &server}) {
    const auto selected = event_times(*peer, "zevo::_events::path::selected", "Ip(");
    ASSERT_FALSE(selected.empty()) << report();
    EXPECT_GT(selected.front(), begin + 2s) << report();
  }
  EXPECT_GT(client.relay_link->up.counters().delivered, 1900u);
  EXPECT_GT(server.relay_link->up.counters().delivered, 1900u);
  for (Side* s : {&client, &server}) EXPECT_EQ(s->transmit->inbox_drops, 0u) << s->name;
}

// The direct path's link goes dead. Each side's path layer abandons the path and both fall back to their relay
// paths (the dropped selection of a side without one is the remote map's unit test). Nothing is sent during the outage: a transport whose datagram queue
// is full of unsent datagrams when its path dies has been seen to send no probe and to time out.
TEST_F(RemoteActorsOnSimlink, ADeadDirectPathIsLetGoOnBothSides) {
  ASSERT_TRUE(reach_direct({.nat = NatKind::None}, {.nat = NatKind::EimEif})) << report();
  const Instant cut = net.now();
  client.host->link().set({.delay = 30ms, .loss = 1.0});
  run_for(20s);
  for (const Side* peer : {&client, &server}) {
    const auto abandoned = event_times(*peer, "zevo::_events::path::abandoned", "Ip(");
    ASSERT_FALSE(abandoned.empty()) << report();
    EXPECT_LE(abandoned.front(), cut + 16s) << report();
  }
  EXPECT_EQ(selections_cleared, 0u) << "the relay path took over from the dead one";
  EXPECT_EQ(shown(client), "relay") << report();
  EXPECT_EQ(shown(server), "relay") << report();
  // The relay carries the connection now, both ways.
  const auto relayed_before = net.relay().forwarded();
  stream_both_ways(50, 20ms, 1000);
  run_for(3s);
  EXPECT_EQ(server.received.size(), 50u) << report();
  EXPECT_EQ(client.received.size(), 50u) << report();
  EXPECT_GE(net.relay().forwarded() - relayed_before, 100u);
}

// The client's NAT moves it to another port: the server's path layer establishes a path to the new port and, once
// the old one is abandoned, the server's actor selects the new one; both sides stay direct.
TEST_F(RemoteActorsOnSimlink, AClientNatChangingItsPortEndsOnTheNewPort) {
  ASSERT_TRUE(reach_direct({.nat = NatKind::EimApdf}, {.nat = NatKind::None})) << report();
  const Instant change = net.now();
  client.nat->change_ports();
  run_for(30s);

  // The server's actor (for the client) lost one path and moved to the other.
  const auto abandoned = event_times(client, "zevo::_events::path::abandoned", "Ip(");
  ASSERT_EQ(abandoned.size(), 1u) << report();
  const auto selected = event_times(client, "zevo::_events::path::selected", "Ip(");
  ASSERT_GE(selected.size(), 2u) << report();
  EXPECT_EQ(selected.back(), abandoned.front()) << report();
  EXPECT_LE(selected.back(), change + quic::path::kDefaultIdleTimeout + 1s) << report();
  EXPECT_EQ(shown(server), "direct") << report();
  EXPECT_EQ(shown(client), "direct") << report();
  EXPECT_EQ(selections_cleared, 0u) << "a path was there to take over";
}

}  // namespace
}  // namespace quorvel::simlink::testing
