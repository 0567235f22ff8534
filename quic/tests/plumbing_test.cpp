// The transport's plumbing of the path layer over real connections: keys from the handshake, control packets
// attributed by key id and checked before anything is learned, and a peer connection dialled at a mapped address
// whose QUIC packets move to a direct path once it is open and Available.
#include "quic/detail/core.hpp"
#include "quic/path/sealing.hpp"
#include "quic/tests/fixture.hpp"
#include "quic/tests/test_bytes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace quorvel::quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

class PlumbingFixture : public QuicFixture {
 protected:
  // A peer connection between a client and a server node, both sides of it.
  struct Pair {
    Connection client, server;
  };
  std::optional<Pair> connect_peers(Node& client, Node& server, std::optional<SocketAddr> dial = std::nullopt) {
    return run([&]() -> asio::awaitable<std::optional<Pair>> {
      auto cfg = client_config(client, server.key.public_key);
      cfg.path_layer = PathLayerMode::Peer;
      auto connecting = client.endpoint->connect(dial.value_or(server.addr()), cfg, "server");
      if (!connecting) co_return std::nullopt;
      auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint, peer_server_config(server)));
      if (!c || !s) co_return std::nullopt;
      co_return Pair{*c, *s};
    }());
  }
  static std::optional<path::PathKeys> keys_of(const Connection& c) { return c.handle()->core->path_keys(); }
};

TEST_F(PlumbingFixture, BothSidesOfAHandshakeDeriveTheSameKeysAndAnotherConnectionOthers) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto first = connect_peers(client, server);
  auto second = connect_peers(client, server);
  ASSERT_TRUE(first && second);
  // Activation follows the handshake inside the same ngtcp2 call on each side; poll, the server may lag.
  ASSERT_TRUE(eventually([&] { return keys_of(first->server) && keys_of(second->server); }));
  auto a = keys_of(first->client), b = keys_of(first->server), c = keys_of(second->client);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->key_id, c->key_id);
  EXPECT_NE(a->client_to_server, c->client_to_server);
  EXPECT_NE(a->client_to_server, a->server_to_client);
  // A plain connection takes no keys.
  auto plain = run([&]() -> asio::awaitable<std::optional<Connection>> {
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key), "server");
    auto in = co_await server.endpoint->accept();
    auto accepted = in->accept();
    auto [c2, s2] = co_await (connecting->wait() && std::move(accepted));
    if (!c2) co_return std::nullopt;
    co_return *c2;
  }());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(keys_of(*plain));
}

// Treats datagrams from one real address as if they had come through a relay (a relay-mapped source), as the
// socket's relay transport presents them.
class RelayingSocket final : public WrappedSocket {
 public:
  RelayingSocket(std::shared_ptr<UdpSocket> inner, SocketAddr relay_mapped)
      : WrappedSocket(std::move(inner)), relay_mapped_(relay_mapped) {}
  void relay_from(SocketAddr real) {
    std::lock_guard lock(mutex_);
    real_ = real;
  }
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& w) override {
    auto n = inner_->try_recv(bufs, w);
    if (!n) return n;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < *n; ++i)
      if (real_ && bufs[i].meta.source == *real_) bufs[i].meta.source = relay_mapped_;
    return n;
  }

 private:
  SocketAddr relay_mapped_;
  std::mutex mutex_;  // guards real_
  std::optional<SocketAddr> real_;
};

// Names one relay path's sender and records what the layer sends.
class FakeEnvironment final : public PathEnvironment {
 public:
  FakeEnvironment(SocketAddr relay_mapped, PeerKey sender) : relay_mapped_(relay_mapped), sender_(sender) {}
  void set_inner(std::shared_ptr<Socket> s) { inner_ = std::move(s); }
  void send(const OutgoingDatagram& d) override {
    ++sent_;
    if (d.destination == relay_mapped_) ++to_relay_;
    Transmit t{d.destination, d.contents, d.segment_size, d.source, d.ecn};
    if (inner_) (void)inner_->send(std::span(&t, 1));
  }
  std::optional<PeerKey> relay_source(const SocketAddr& a) const override {
    if (a == relay_mapped_) return sender_;
    return std::nullopt;
  }
  bool can_send_family(AddressFamily) const override { return true; }
  std::uint64_t to_relay() const { return to_relay_; }

 private:
  SocketAddr relay_mapped_;
  PeerKey sender_;
  std::shared_ptr<Socket> inner_;
  std::atomic<std::uint64_t> sent_{0}, to_relay_{0};
};

TEST_F(PlumbingFixture, ControlPacketsTeachNothingUntilTheyPassEveryCheck) {
  const SocketAddr relay_mapped(asio::ip::make_address("fd15:70a:510b:1::5"), 12345);
  const PeerKey stranger{};  // the relay speaks for somebody else than the client
  auto env = std::make_shared<FakeEnvironment>(relay_mapped, stranger);
  next_path_environment_ = env;
  std::shared_ptr<RelayingSocket> relaying;
  auto& server = make_node(true, test_transport(), HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             relaying = std::make_shared<RelayingSocket>(std::move(s), relay_mapped);
                             return relaying;
                           });
  env->set_inner(server.socket);
  auto& client = make_node(false);
  auto pair = connect_peers(client, server);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(eventually([&] { return keys_of(pair->server).has_value(); }));
  const auto keys = *keys_of(pair->client);

  auto raw = UdpSocket::bind(io_.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  auto send_raw = [&](const std::vector<std::uint8_t>& pkt) {
    Transmit t{server.addr(), std::as_bytes(std::span(pkt)), std::nullopt, std::nullopt, 0};
    ASSERT_TRUE((*raw)->send(std::span(&t, 1)));
  };
  std::vector<std::byte> storage(2048);
  auto replies = [&] {
    std::size_t n = 0;
    RecvBuffer buf{storage, {}};
    while ((*raw)->try_recv(std::span(&buf, 1), [] {}).value_or(0) == 1) ++n;
    return n;
  };
  auto stats = [&] { return server.endpoint->stats(); };
  const path::Message probe = path::Probe{42, 7, 0};
  auto sealed = [&](const path::SymmetricKey& key, const path::KeyId& id, std::uint64_t seq) {
    return path::seal_packet(key, id, seq, probe, 72);
  };
  path::KeyId unknown_id{};
  unknown_id[0] = 1;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::function<std::uint64_t(const EndpointStats&)> counter;
    bool relayed = false;
  };
  const std::vector<Case> cases = {
      {"first byte below 0x40, not ours", std::vector<std::uint8_t>(60, 0x05),
       [](const EndpointStats& s) { return s.control_unrecognised; }},
      {"unknown key id", sealed(keys.client_to_server, unknown_id, 10),
       [](const EndpointStats& s) { return s.control_unknown_key_id; }},
      {"the server's own direction key (a reflection)", sealed(keys.server_to_client, keys.key_id, 11),
       [](const EndpointStats& s) { return s.control_unauthenticated; }},
      {"a flipped tag byte",
       [&] {
         auto p = sealed(keys.client_to_server, keys.key_id, 12);
         p.back() ^= 1;
         return p;
       }(),
       [](const EndpointStats& s) { return s.control_unauthenticated; }},
      {"through a relay that speaks for another endpoint", sealed(keys.client_to_server, keys.key_id, 13),
       [](const EndpointStats& s) { return s.control_relay_source_mismatch; }, true},
  };
  for (const auto& k : cases) {
    if (k.relayed) relaying->relay_from(*(*raw)->local_addr());
    const auto before = stats();
    send_raw(k.packet);
    EXPECT_TRUE(eventually([&] { return k.counter(stats()) == k.counter(before) + 1; })) << k.name;
    EXPECT_EQ(stats().stateless_resets_sent, before.stateless_resets_sent) << k.name;
    EXPECT_FALSE(pair->server.path(PathId{1}).has_value()) << k.name;
    EXPECT_EQ(env->to_relay(), 0u) << k.name;
    relaying->relay_from(SocketAddr{});
  }
  EXPECT_EQ(replies(), 0u);

  // A genuine probe from an address the connection never used is attributed by its key id: answered with a reply
  // of its size, and the server starts validating a path there. Its copy is a replay and teaches nothing.
  const auto good = sealed(keys.client_to_server, keys.key_id, 100);
  send_raw(good);
  EXPECT_TRUE(eventually([&] { return pair->server.path(PathId{1}).has_value(); }));
  const auto before = stats();
  send_raw(good);
  EXPECT_TRUE(eventually([&] { return stats().control_replayed == before.control_replayed + 1; }));
  // The server answers in the order packets come: once the copy was refused, every reply it made has left. One
  // reply of the probe's size; the server's own probes of the new path (padded to 1350 bytes) come besides.
  std::size_t replies_of_probe_size = 0;
  std::size_t others = 0;
  auto drain = [&] {
    RecvBuffer buf{storage, {}};
    while ((*raw)->try_recv(std::span(&buf, 1), [] {}).value_or(0) == 1) {
      EXPECT_EQ(std::to_integer<std::uint8_t>(storage[0]), 0x2A);
      ++(buf.meta.len == good.size() ? replies_of_probe_size : others);
    }
    return replies_of_probe_size > 0;
  };
  EXPECT_TRUE(eventually(drain));
  drain();
  EXPECT_EQ(replies_of_probe_size, 1u);
  (*raw)->close();
}

TEST_F(PlumbingFixture, ADirectPathOpensBesideTheMappedAddressAndCarriesTheConnection) {
  const SocketAddr server_mapped(asio::ip::make_address("fd15:70a:510b::21"), 12345);
  const SocketAddr client_mapped(asio::ip::make_address("fd15:70a:510b::22"), 12345);
  // Stands in for the remote's actor: what the client sends to the mapped address reaches the server, counted.
  std::shared_ptr<AliasSocket> actor;
  auto& server = make_node(true);
  auto& client = make_node(false, test_transport(), HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             actor = std::make_shared<AliasSocket>(std::move(s), server_mapped);
                             return actor;
                           });
  actor->set_target(server.addr());
  auto pair = connect_peers(client, server, server_mapped);
  ASSERT_TRUE(pair);
  auto& [c, s] = *pair;
  EXPECT_EQ(c.remote_address(), server_mapped);
  ASSERT_TRUE(eventually([&] { return keys_of(s).has_value(); }));
  ASSERT_TRUE(s.adopt_mixed_remote(client_mapped).has_value());
  auto client_events = c.subscribe_path_events();

  // The client validates the server's real address (the loopback IPv4 address in its IPv4-mapped form).
  const SocketAddr direct(asio::ip::make_address("::ffff:127.0.0.1"), server.addr().port());
  auto opened = c.open_path(direct, std::nullopt, PathStatus::Backup);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto established = run([&]() -> asio::awaitable<std::optional<PathEvent>> {
    for (;;) {
      auto e = co_await client_events.recv();
      if (!e) co_return std::nullopt;
      if (auto* pe = std::get_if<PathEvent>(&*e); pe && std::holds_alternative<Established>(*pe)) co_return *pe;
    }
  }());
  ASSERT_TRUE(established);
  EXPECT_EQ(std::get<Established>(*established).id, *opened);
  // A later subscriber learns of the open path first, from the snapshot.
  auto late = c.subscribe_path_events();
  auto first = late.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<PathEvent>(*first));
  EXPECT_EQ(std::get<PathEvent>(*first), PathEvent(Established{*opened}));
  auto view = c.path(*opened);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->open);
  EXPECT_EQ(view->stats.verified_udp_payload, 1350u);

  // Made Available, the path carries the connection: datagrams both ways, none through the actor any more.
  ASSERT_TRUE(c.set_path_status(*opened, PathStatus::Available).has_value());
  const auto via_actor = actor->aliased();
  auto ok = run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 200; ++i) {
      auto d = pattern(1310, static_cast<std::uint32_t>(i));
      if (!c.send_datagram(d)) co_return false;
      auto got = co_await s.read_datagram();
      if (!got || *got != d) co_return false;
      if (!s.send_datagram(d)) co_return false;
      auto back = co_await c.read_datagram();
      if (!back || *back != d) co_return false;
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_EQ(actor->aliased(), via_actor);
  // Back to Backup: the actor carries again.
  ASSERT_TRUE(c.set_path_status(*opened, PathStatus::Backup).has_value());
  EXPECT_TRUE(c.send_datagram(pattern(100, 9)).has_value());
  EXPECT_TRUE(eventually([&] { return actor->aliased() > via_actor; }));
  // The close report holds the final stats of path 0 and of the direct path.
  auto report = c.on_close();
  c.close(0, {});
  auto r = run([&]() -> asio::awaitable<std::optional<CloseReport>> {
    auto got = co_await report.recv();
    if (!got) co_return std::nullopt;
    co_return *got;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path_stats.count(PathId{0}), 1u);
  EXPECT_EQ(r->path_stats.count(*opened), 1u);
  // Once the connection is gone, a receiver reads what was queued and then sees the end.
  auto ended = run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < 100; ++i)
      if (!co_await late.recv()) co_return true;
    co_return false;
  }());
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quorvel::quic::testing
