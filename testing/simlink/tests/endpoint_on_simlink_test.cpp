// Real QUIC endpoints (ngtcp2, the path layer's plumbing) on the simulated network, paced in real time: the endpoint
// reads the system clock and runs on its own threads, so the network's events run as real time passes.
//
//   [client 10.1.0.2] --10 ms-- [NAT 198.51.100.1] --20 ms-- wan --20 ms-- [NAT 203.0.113.1] --10 ms-- [server 10.2.0.2]
//   client ==== relay (30 ms each way per side) ==== server          (the server may also sit on the wan, unNATed)
#include <gtest/gtest.h>

#include <map>

#include "quic/endpoint.hpp"
#include "quic/path_environment.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/virtual_time.hpp"
#include "quic/tests/io_pool_fixture.hpp"
#include "quic/tests/test_bytes.hpp"
#include "testing/simlink/network.hpp"
#include "testing/simlink/tests/scenario_fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel::simlink::testing {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using quic::Connection;
using quic::ConnectionError;

// The socket's side of the path layer on the simulated network: relay paths by endpoint id, IPv4 only.
class SimEnvironment final : public quic::PathEnvironment {
 public:
  explicit SimEnvironment(std::shared_ptr<SimSocket> s) : socket_(std::move(s)) {}
  void know(EndpointId id, const quic::PeerKey& key) {
    std::lock_guard lock(mutex_);
    keys_[id] = key;
  }
  void send(const quic::OutgoingDatagram& d) override {
    quic::Transmit t{d.destination, d.contents, d.segment_size, d.source, d.ecn};
    (void)socket_->send(std::span(&t, 1));
  }
  std::optional<quic::PeerKey> relay_source(const SocketAddr& a) const override {
    auto id = relay_mapped_peer(a);
    std::lock_guard lock(mutex_);
    if (!id || !keys_.contains(*id)) return std::nullopt;
    return keys_.at(*id);
  }
  bool can_send_family(quic::AddressFamily f) const override { return f == quic::AddressFamily::V4; }

 private:
  std::shared_ptr<SimSocket> socket_;
  mutable std::mutex mutex_;  // guards keys_
  std::map<EndpointId, quic::PeerKey> keys_;
};

struct RealNode {
  EndpointId id = 0;
  Host* host = nullptr;
  Nat* nat = nullptr;
  quic::Ed25519KeyPair key;
  std::shared_ptr<quic::RawKeyTls> tls;
  std::shared_ptr<SimSocket> socket;
  std::shared_ptr<SimEnvironment> env;
  std::shared_ptr<quic::Runtime> runtime;
  std::shared_ptr<quic::Endpoint> endpoint;
  SocketAddr own() const { return {host->ip(), socket->port()}; }
};

// The transport's time as the network's virtual time: its drivers' timers become network events.
class NetworkTime final : public quic::VirtualTime {
 public:
  explicit NetworkTime(Network& net) : net_(&net) {}
  Instant now() const override { return net_->now(); }
  void call_at(Instant deadline, std::function<void()> fn) override {
    net_->at(deadline, std::move(fn), "transport driver timer");
  }

 private:
  Network* net_;
};

class RealEndpoints : public quic::testing::IoPoolFixture {
 protected:
  // `virtual_time`: the endpoints run on this thread in the network's virtual time (no pool threads, no pacing).
  explicit RealEndpoints(bool virtual_time = false)
      : IoPoolFixture(virtual_time ? 0 : 2, std::chrono::seconds(60)),
        virtual_mode(virtual_time),
        net(scenario_seed(21)),
        time(net),
        wan(net.realm("wan")) {
    if (virtual_mode) quic::install_virtual_time(&time);
    qad = &net.host(wan, "192.0.2.53", "observed-address server");
    qad_socket = qad->bind(7842);
    qad_socket->set_handler([](const quic::RecvMeta&, std::span<const std::byte>) {});
  }
  ~RealEndpoints() override {
    for (auto* n : {&client, &server}) shutdown(*n);
    net.stop_pacing();
    stop_pool();
    if (virtual_mode) {
      quic::install_virtual_time(nullptr);
      // Driver timers of connections that are gone fire and do nothing.
      EXPECT_TRUE(net.run_until_idle(net.now() + 10min));
      const auto left = net.leftovers();
      EXPECT_TRUE(left.empty()) << left.front();
    }
  }

  // Runs a coroutine: on the pool (paced network), or here, stepping the network's events in virtual time.
  template <class T>
  T drive(asio::awaitable<T> a, Duration limit = 120s) {
    if (!virtual_mode) return run(std::move(a));
    std::optional<T> out;
    auto body = [](asio::awaitable<T> inner, std::optional<T>& result) -> asio::awaitable<void> {
      result.emplace(co_await std::move(inner));
    };
    asio::co_spawn(io_, body(std::move(a), out), asio::detached);
    const Instant end = net.now() + limit;
    while (!out) {
      while (io_.poll() > 0) {
      }
      if (out) break;
      if (!net.step(end)) {
        ADD_FAILURE() << "coroutine did not finish in virtual time";
        std::abort();
      }
    }
    return std::move(*out);
  }

  // Polls `done` until it holds or `limit` (virtual or real) has passed.
  bool wait_for(const std::function<bool()>& done, Duration limit = 5s) {
    if (!virtual_mode) return eventually(done, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    const Instant end = net.now() + limit;
    for (;;) {
      while (io_.poll() > 0) {
      }
      if (done()) return true;
      if (!net.step(end)) return done();
    }
  }

  void build(RealNode& n, EndpointId id, NatKind nat, const char* lan_ip, const std::string& wan_net, bool is_server) {
    n.id = id;
    const std::string name = is_server ? "server" : "client";
    if (nat == NatKind::None) {
      n.host = &net.host(wan, wan_net + ".2", name);
      n.host->link().set({.delay = 30ms});
    } else {
      Realm& lan = net.realm(name + " lan");
      n.nat = &net.nat(lan, wan, wan_net + ".1", nat_config(nat), name + " NAT");
      n.nat->link().set({.delay = 20ms});
      n.host = &net.host(lan, lan_ip, name);
      n.host->link().set({.delay = 10ms});
    }
    n.socket = n.host->bind(is_server ? 6000 : 5000);
    n.socket->route_mapped_via_relay(true);
    net.relay().attach(id, n.socket, {.delay = 30ms});
    n.key = quic::Ed25519KeyPair::generate();
    n.tls = *quic::RawKeyTls::create(n.key);
    n.env = std::make_shared<SimEnvironment>(n.socket);
    n.runtime = quic::Runtime::create(io_.get_executor(), n.key.public_key);
    std::optional<quic::ServerConfig> sc;
    if (is_server) {
      sc.emplace();
      sc->tls = n.tls;
      sc->transport = transport();
      sc->alpn = {"test/1"};
    }
    quic::EndpointConfig ec;
    ec.reset_key = quic::HmacSha256Key::random();
    ec.path_environment = n.env;
    auto ep = quic::Endpoint::create(ec, std::move(sc), n.socket, n.runtime);
    ASSERT_TRUE(ep.has_value());
    n.endpoint = *ep;
  }

  // Both nodes built; each knows the other's key behind the relay.
  void build_pair(NatKind client_nat, NatKind server_nat) {
    build(client, 1, client_nat, "10.1.0.2", "198.51.100", false);
    build(server, 2, server_nat, "10.2.0.2", "203.0.113", true);
    client.env->know(server.id, server.key.public_key);
    server.env->know(client.id, client.key.public_key);
    if (!virtual_mode) net.start_pacing();
  }

  quic::TransportConfig transport() const {
    quic::TransportConfig t;
    t.max_idle_timeout = idle_timeout;
    return t;
  }
  Duration idle_timeout = 10s;

  quic::ClientConfig client_config(quic::PathLayerMode mode) {
    quic::ClientConfig c;
    c.tls = *quic::RawKeyTls::create(client.key, server.key.public_key);
    c.transport = transport();
    c.alpn = {"test/1"};
    c.path_layer = mode;
    return c;
  }

  std::optional<std::pair<Connection, Connection>> connect(const SocketAddr& dial, quic::PathLayerMode mode) {
    return drive([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
      auto connecting = client.endpoint->connect(dial, client_config(mode), "server");
      if (!connecting) co_return std::nullopt;
      auto sc = std::make_shared<quic::ServerConfig>();
      sc->tls = server.tls;
      sc->transport = transport();
      sc->alpn = {"test/1"};
      sc->path_layer = mode;
      auto accept = [](quic::Endpoint& ep, std::shared_ptr<const quic::ServerConfig> cfg)
          -> asio::awaitable<std::expected<Connection, ConnectionError>> {
        auto in = co_await ep.accept();
        if (!in) co_return std::unexpected(ConnectionError{});
        co_return co_await in->accept(std::move(cfg));
      };
      auto [c, s] = co_await (connecting->wait() && accept(*server.endpoint, sc));
      if (!c || !s) co_return std::nullopt;
      co_return std::pair{*c, *s};
    }());
  }

  // Sends `count` datagrams one by one from `from` and waits for each at `to`; how many arrived.
  int exchange(const Connection& from, const Connection& to, int count, std::uint8_t tag) {
    return drive([&]() -> asio::awaitable<int> {
      int got = 0;
      for (int i = 0; i < count; ++i) {
        std::vector<std::byte> d(1000, std::byte{tag});
        d[0] = std::byte(i);
        if (!from.send_datagram(d)) co_return got;
        if (virtual_mode) {  // the links lose nothing; a real-time timer has no place in virtual time
          auto r = co_await to.read_datagram();
          if (r && *r == d) ++got;
          continue;
        }
        // A datagram may be lost (UDP); wait a bounded while for it, then go on.
        asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
        auto r = co_await (to.read_datagram() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 0 && std::get<0>(r) && *std::get<0>(r) == d) ++got;
      }
      co_return got;
    }());
  }

  // The public address an observed-address server would report for `n`.
  std::optional<SocketAddr> observed(RealNode& n) {
    const std::byte b[1] = {std::byte{0x3f}};
    quic::Transmit t{SocketAddr(qad->ip(), 7842), b, std::nullopt, std::nullopt, 0};
    (void)n.socket->send(std::span(&t, 1));
    const SocketAddr qad_addr(qad->ip(), 7842);
    if (!wait_for([&] { return !n.nat || n.nat->mapped(n.own(), qad_addr).has_value(); })) return std::nullopt;
    return n.nat ? n.nat->mapped(n.own(), qad_addr) : std::optional(n.own());
  }

  // A peer connection dialled at the server's endpoint-mapped address runs over the relay; the candidates each side
  // advertises travel on it, a hole-punch round opens a direct path where the NATs allow one, and once both sides
  // make it Available the connection's packets leave the relay.
  void run_peer_case(NatKind client_nat, NatKind server_nat, bool want_direct) {
    build_pair(client_nat, server_nat);
    auto pair = connect(endpoint_mapped_addr(server.id), quic::PathLayerMode::Peer);
    ASSERT_TRUE(pair);
    auto& [c, s] = *pair;
    EXPECT_EQ(network_form(s.remote_address()), relay_mapped_addr(client.id)) << "the first Initial came by relay";
    ASSERT_TRUE(wait_for([&] { return s.adopt_mixed_remote(endpoint_mapped_addr(client.id)).has_value(); }));

    for (auto [n, conn] : {std::pair{&client, &c}, std::pair{&server, &s}}) {
      ASSERT_TRUE(conn->add_local_candidate(n->own()).has_value());
      auto pub = observed(*n);
      ASSERT_TRUE(pub);
      if (*pub != n->own()) {
        ASSERT_TRUE(conn->add_local_candidate(*pub).has_value());
      }
    }
    const std::size_t want_remote = server.nat ? 2 : 1;
    ASSERT_TRUE(wait_for([&] {
      auto r = c.remote_candidates();
      return r && r->size() == want_remote;
    }, 10s));
    auto probed = c.start_nat_traversal_round();
    ASSERT_TRUE(probed.has_value()) << probed.error().message();

    auto direct_path = [](const Connection& conn) -> std::optional<quic::PathId> {
      for (std::uint32_t i = 0; i < 16; ++i)
        if (auto v = conn.path(quic::PathId{i}); v && v->open && !relay_mapped_peer(v->remote_address) &&
                                                 !endpoint_mapped_peer(v->remote_address))
          return v->id;
      return std::nullopt;
    };
    const Instant round = net.now();
    // A round's window is 3 s; give a loaded machine room.
    const bool opened = wait_for([&] { return direct_path(c) && direct_path(s); }, 8s);
    EXPECT_EQ(opened, want_direct);
    if (opened && virtual_mode) {
      // Relay and direct round trips are both 120 ms here: two carrier round trips and three direct ones at most.
      EXPECT_LE(net.now() - round, 2 * 120ms + 3 * 120ms);
      std::printf("direct on both sides %.0f ms after the round started\n",
                  std::chrono::duration<double, std::milli>(net.now() - round).count());
    }
    if (opened) {
      ASSERT_TRUE(c.set_path_status(*direct_path(c), quic::PathStatus::Available).has_value());
      ASSERT_TRUE(s.set_path_status(*direct_path(s), quic::PathStatus::Available).has_value());
      EXPECT_EQ(c.path(*direct_path(c))->stats.verified_udp_payload, 1350u);
    }
    const auto relayed_before = net.relay().forwarded();
    EXPECT_GE(exchange(c, s, 50, 5), 49);
    EXPECT_GE(exchange(s, c, 50, 6), 49);
    const auto relayed = net.relay().forwarded() - relayed_before;
    if (opened) {
      EXPECT_LT(relayed, 10u) << "keep-alives of the server's relay path at most";
    } else {
      EXPECT_GE(relayed, 100u) << "the relay carries the connection";
    }
  }

  void shutdown(RealNode& n) {
    if (!n.endpoint) return;
    n.endpoint->close(0, {});
    drive([](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<quic::Runtime> rt) -> asio::awaitable<int> {
      co_await ep->wait_idle();
      co_await rt->shutdown();
      co_return 0;
    }(n.endpoint, n.runtime));
    EXPECT_EQ(n.runtime->live_tasks(), 0u);
    n.socket->close();
    n.endpoint.reset();
  }

  bool virtual_mode;
  Network net;
  NetworkTime time;
  Realm& wan;
  Host* qad = nullptr;
  std::shared_ptr<SimSocket> qad_socket;
  RealNode client, server;
};

// A plain connection from behind a NAT keeps working when the NAT moves it to another port: the server attributes
// packets by connection id, validates the new address and answers there.
TEST_F(RealEndpoints, PlainConnectionSurvivesTheClientNatChangingItsPort) {
  build_pair(NatKind::EimApdf, NatKind::None);
  auto pair = connect(transport_form(SocketAddr(server.host->ip(), 6000)), quic::PathLayerMode::None);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  EXPECT_EQ(exchange(c, s, 20, 1), 20);
  EXPECT_EQ(exchange(s, c, 20, 2), 20);
  const SocketAddr before = s.last_source_address();
  EXPECT_EQ(network_form(before), SocketAddr(client.nat->public_ip(), 5000));

  client.nat->change_ports();
  EXPECT_GE(exchange(c, s, 20, 3), 19);
  EXPECT_GE(exchange(s, c, 20, 4), 19);
  EXPECT_NE(s.last_source_address(), before);
  EXPECT_EQ(network_form(s.last_source_address()).address(), client.nat->public_ip());
}

TEST_F(RealEndpoints, PeerConnectionPunchesThroughTwoEndpointIndependentNats) {
  run_peer_case(NatKind::EimApdf, NatKind::EimApdf, true);
}

TEST_F(RealEndpoints, PeerConnectionThroughASymmetricNatStaysOnTheRelay) {
  run_peer_case(NatKind::Symmetric, NatKind::EimApdf, false);
}

// The server's peer connection starts on the relay path of the first Initial and moves to the client's mapped
// address when accept completes: a stream and datagrams carry on across the move.
TEST_F(RealEndpoints, ServerRebindKeepsStreamsAndDatagrams) {
  build_pair(NatKind::EimApdf, NatKind::None);
  auto pair = connect(endpoint_mapped_addr(server.id), quic::PathLayerMode::Peer);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  const auto first = quic::testing::pattern(64 * 1024, 1), second = quic::testing::pattern(64 * 1024, 2);
  auto streams = drive([&]() -> asio::awaitable<std::optional<std::pair<quic::BiStream, quic::BiStream>>> {
    auto cs = co_await c.open_bi();
    if (!cs) co_return std::nullopt;
    auto w = co_await cs->send.write_all(first);
    if (!w) co_return std::nullopt;
    auto ss = co_await s.accept_bi();
    if (!ss) co_return std::nullopt;
    std::vector<std::byte> got(first.size());
    auto r = co_await ss->recv.read_exact(got);
    if (!r || got != first) co_return std::nullopt;
    co_return std::pair{std::move(*cs), std::move(*ss)};
  }());
  ASSERT_TRUE(streams);
  EXPECT_EQ(network_form(s.remote_address()), relay_mapped_addr(client.id));

  ASSERT_TRUE(wait_for([&] { return s.adopt_mixed_remote(endpoint_mapped_addr(client.id)).has_value(); }));
  auto& [cs, ss] = *streams;
  auto ok = drive([&]() -> asio::awaitable<bool> {
    auto w = co_await cs.send.write_all(second);
    if (!w || !cs.send.finish()) co_return false;
    std::vector<std::byte> got(second.size());
    auto r = co_await ss.recv.read_exact(got);
    if (!r || got != second) co_return false;
    auto back = co_await ss.send.write_all(first);
    if (!back || !ss.send.finish()) co_return false;
    std::vector<std::byte> down(first.size());
    auto r2 = co_await cs.recv.read_exact(down);
    co_return r2 && down == first;
  }());
  EXPECT_TRUE(ok);
  EXPECT_GE(exchange(c, s, 20, 7), 19);
  EXPECT_GE(exchange(s, c, 20, 8), 19);
  EXPECT_EQ(s.remote_address(), endpoint_mapped_addr(client.id)) << "ngtcp2 took the mapped address";
  EXPECT_FALSE(s.close_reason().has_value());
  EXPECT_FALSE(c.close_reason().has_value());
}

// In virtual time, the client's socket closes at its N-th send, for N = 0, 1, 2, ... until the handshake no longer
// meets the closure: each attempt ends with an error or a connection, never hangs, and every endpoint shuts down with no task
// left (checked by the fixture).
class SocketClosingAtTheNthSend : public RealEndpoints, public ::testing::WithParamInterface<int> {
 protected:
  SocketClosingAtTheNthSend() : RealEndpoints(true) {}
};

TEST_P(SocketClosingAtTheNthSend, EndsCleanly) {
  idle_timeout = 2s;
  build_pair(NatKind::EimApdf, NatKind::None);
  client.socket->close_at_send(static_cast<std::uint64_t>(GetParam()));
  // The server accepts whatever arrives and keeps the connections (a dropped one closes); its accept ends when its
  // endpoint closes.
  auto sc = std::make_shared<quic::ServerConfig>();
  sc->tls = server.tls;
  sc->transport = transport();
  sc->alpn = {"test/1"};
  asio::co_spawn(
      io_,
      [](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const quic::ServerConfig> cfg) -> asio::awaitable<void> {
        std::vector<Connection> kept;
        while (auto in = co_await ep->accept())
          if (auto c = co_await in->accept(cfg)) kept.push_back(*c);
      }(server.endpoint, sc),
      asio::detached);
  auto outcome = drive([&]() -> asio::awaitable<std::optional<std::string>> {
    auto connecting = client.endpoint->connect(transport_form(SocketAddr(server.host->ip(), 6000)),
                                               client_config(quic::PathLayerMode::None), "server");
    if (!connecting) co_return connecting.error().message();
    auto c = co_await connecting->wait();
    if (!c) co_return c.error().message();
    co_return std::nullopt;
  }());
  std::printf("socket closed at send %d: %s\n", GetParam(), outcome ? outcome->c_str() : "connected");
}

INSTANTIATE_TEST_SUITE_P(FailureLoop, SocketClosingAtTheNthSend, ::testing::Range(0, 8));

// The same endpoints in virtual time: ngtcp2's clock and the drivers' timers are the network's.
class VirtualEndpoints : public RealEndpoints {
 protected:
  VirtualEndpoints() : RealEndpoints(true) {}
};

TEST_F(VirtualEndpoints, PlainConnectionSurvivesTheClientNatChangingItsPort) {
  build_pair(NatKind::EimApdf, NatKind::None);
  const Instant start = net.now();
  auto pair = connect(transport_form(SocketAddr(server.host->ip(), 6000)), quic::PathLayerMode::None);
  ASSERT_TRUE(pair);
  // Client ↔ server: 10 + 20 + 30 ms each way. The handshake is confirmed on the client after two round trips.
  EXPECT_LE(net.now() - start, 2 * 120ms + 10ms);
  auto& [c, s] = *pair;
  EXPECT_EQ(exchange(c, s, 20, 1), 20);
  const SocketAddr before = s.last_source_address();
  client.nat->change_ports();
  EXPECT_EQ(exchange(c, s, 20, 3), 20);
  EXPECT_EQ(exchange(s, c, 20, 4), 20);
  EXPECT_NE(s.last_source_address(), before);
}

TEST_F(VirtualEndpoints, PeerConnectionPunchesThroughTwoEndpointIndependentNats) {
  run_peer_case(NatKind::EimApdf, NatKind::EimApdf, true);
}

TEST_F(VirtualEndpoints, PeerConnectionThroughASymmetricNatStaysOnTheRelay) {
  run_peer_case(NatKind::Symmetric, NatKind::EimApdf, false);
}

}  // namespace
}  // namespace quorvel::simlink::testing
