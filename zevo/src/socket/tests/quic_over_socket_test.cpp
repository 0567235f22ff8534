// Two QUIC endpoints, each over its own socket on loopback.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic/raw_key_tls.hpp"
#include "quic/tests/test_bytes.hpp"
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/tests/io_fixture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace quic = quorvel::quic;
using namespace boost::asio::experimental::awaitable_operators;
using quic::testing::pattern;

SecretKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}

quic::Ed25519KeyPair key_pair(const SecretKey& k) { return {k.to_bytes(), k.public_key().as_bytes()}; }

class QuicOverSocket : public testing::IoFixture {
 protected:
  // Starts a socket on loopback that runs on the fixture's io threads. A failed start is recorded
  // as a test failure and gives nullptr, so callers must check the result before using it. Only a
  // server gets a ServerConfig, which it needs for accepting connections.
  std::shared_ptr<SocketHandle> spawn(const SecretKey& k, bool server) {
    SocketOptions o(k);
    o.transports = {TransportSettingIp{IpConfigV4{Ipv4Net{ip::make_address_v4("127.0.0.1"), 8}, true, true, 0}, true}};
    // The monitor reports no interfaces, so what the socket learns from it doesn't depend on the
    // machine running the test.
    o.netmon = std::make_shared<StaticNetworkMonitor>(InterfaceState{});
    if (server) {
      quic::ServerConfig sc;
      sc.tls = *quic::RawKeyTls::create(key_pair(k));
      sc.transport.max_idle_timeout = std::chrono::seconds(10);
      sc.alpn = {"test/1"};
      o.server_config = std::move(sc);
    }
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
    return h ? *h : nullptr;
  }
  // The TLS setup takes the client's own key pair and the public key expected from the server. The
  // ALPN must match the one set in spawn(), because QUIC fails the handshake when both sides share
  // no protocol.
  quic::ClientConfig client_config(const SecretKey& self, const SecretKey& expect) {
    quic::ClientConfig c;
    c.tls = *quic::RawKeyTls::create(key_pair(self), expect.public_key().as_bytes());
    c.transport.max_idle_timeout = std::chrono::seconds(10);
    c.alpn = {"test/1"};
    return c;
  }
};

TEST_F(QuicOverSocket, StreamsAndDatagramsFlowAndTheMetricsCountThem) {
  const auto server_key = key(1), client_key = key(2);
  auto server = spawn(server_key, true);
  auto client = spawn(client_key, false);
  ASSERT_TRUE(server && client);
  // The transport sees IPv4 peers in their ::ffff: form, so that is the address it dials.
  const auto server_addr =
      to_v4_mapped(SocketAddr::from_endpoint(*server->transport()->transports().ip.v4.at(0).socket->local_addr()))
          .to_endpoint();

  constexpr std::size_t kSize = 1'000'000;
  // Different second arguments give each direction its own content, so data delivered to the wrong
  // side would not compare equal.
  const auto up = pattern(kSize, 1), down = pattern(kSize, 2);
  struct Result {
    bool streams = false;
    std::vector<std::vector<std::byte>> datagrams;
    std::string error;
  };
  // The coroutine reaches its captures through the closure, which is a temporary here. They stay
  // valid because run() returns the result within the same full expression, so the closure must
  // not be stored or detached.
  auto result = run([&]() -> asio::awaitable<Result> {
    Result r;
    // connect() only starts the handshake. Its completion is awaited after the server has
    // accepted, because one coroutine plays both sides and waiting here first would leave nobody
    // to accept.
    auto connecting = client->endpoint()->connect(server_addr, client_config(client_key, server_key), "server");
    if (!connecting) co_return Result{false, {}, connecting.error().message()};
    auto incoming = co_await server->endpoint()->accept();
    if (!incoming) co_return Result{false, {}, "no incoming"};
    auto s = co_await incoming->accept();
    auto c = co_await connecting->wait();
    if (!c || !s) co_return Result{false, {}, "handshake failed"};
    auto cs = co_await c->open_bi();
    if (!cs) co_return Result{false, {}, "open_bi"};
    std::vector<std::byte> got_up(kSize), got_down(kSize);
    // Each side's work is its own coroutine because write_all may have to wait for flow control
    // until the peer reads. Writing a megabyte and only then starting the reader could hang.
    auto client_side = [&]() -> asio::awaitable<bool> {
      auto w = co_await cs->send.write_all(up);
      if (!w || !cs->send.finish()) co_return false;
      co_return (co_await cs->recv.read_exact(got_down)).has_value();
    };
    // Reads the whole upload before sending the reply, and gets the stream only once the client
    // has begun to use it.
    auto server_side = [&]() -> asio::awaitable<bool> {
      auto ss = co_await s->accept_bi();
      if (!ss) co_return false;
      auto read = co_await ss->recv.read_exact(got_up);
      auto w = co_await ss->send.write_all(down);
      co_return read && w && ss->send.finish();
    };
    // The && of awaitable_operators runs both sides concurrently and waits for both. A side that
    // returns false has still completed normally, so it doesn't cancel the other; only an
    // exception would.
    auto [a, b] = co_await (client_side() && server_side());
    r.streams = a && b && got_up == up && got_down == down;
    // Datagrams one way, then the other.
    for (std::uint8_t i = 0; i < 3; ++i) {
      // QUIC datagrams may be lost or reordered, so each one is read before the next is sent. The
      // lengths 200, 201 and 202 also tell them apart.
      auto d = pattern(200 + i, i);
      if (!c->send_datagram(d)) co_return Result{false, {}, "send_datagram"};
      auto got = co_await s->read_datagram();
      if (!got) co_return Result{false, {}, "read_datagram"};
      r.datagrams.push_back(*got);
    }
    auto back = pattern(300, 9);
    if (!s->send_datagram(back)) co_return Result{false, {}, "send_datagram back"};
    auto got = co_await c->read_datagram();
    if (!got) co_return Result{false, {}, "read_datagram back"};
    r.datagrams.push_back(*got);
    c->close(0, {});
    co_return r;
  }());
  // Checked first, so that a step which failed early reports its name instead of a confusing
  // mismatch in the data.
  ASSERT_TRUE(result.error.empty()) << result.error;
  EXPECT_TRUE(result.streams);
  ASSERT_EQ(result.datagrams.size(), 4u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(result.datagrams[i], pattern(200 + i, i));
  EXPECT_EQ(result.datagrams[3], pattern(300, 9));

  for (const auto& h : {server, client}) {
    const auto& m = *h->socket()->metrics;
    SCOPED_TRACE(h == server ? "server" : "client");
    EXPECT_GT(m.send_ipv4.get(), kSize);  // a megabyte each way, plus headers
    EXPECT_GT(m.recv_data_ipv4.get(), kSize);
    // Integer division gives 666. With datagrams of at most 1500 bytes, a megabyte takes at least
    // 667.
    EXPECT_GT(m.recv_datagrams.get(), kSize / 1500);
    EXPECT_EQ(m.send_ipv6.get(), 0u);
    EXPECT_EQ(m.recv_data_ipv6.get(), 0u);
    EXPECT_EQ(m.recv_data_relay.get(), 0u);
    EXPECT_EQ(m.send_relay.get(), 0u);
  }
  // Loopback loses nothing in flight that matters here: what one side took in, the other sent.
  EXPECT_LE(server->socket()->metrics->recv_data_ipv4.get(), client->socket()->metrics->send_ipv4.get());
  // Only an upper bound: packets sent but not yet taken in when the counters are read make the
  // sent side larger.
  EXPECT_LE(client->socket()->metrics->recv_data_ipv4.get(), server->socket()->metrics->send_ipv4.get());

  run_void(client->close());
  run_void(server->close());
  // Read only after both closes have finished. Zero means that no task tracked by the runtime
  // outlives close().
  EXPECT_EQ(server->runtime()->live_tasks(), 0u);
  EXPECT_EQ(client->runtime()->live_tasks(), 0u);
}

TEST_F(QuicOverSocket, RemoteActorCarriesEndpointMappedTransmitsToEveryKnownAddress) {
  auto a = spawn(key(3), false);
  ASSERT_TRUE(a);
  // A plain UDP socket plays the remote, since no handshake is needed to see where the bytes go.
  // Port 0 lets the system choose, and local_endpoint() below gives the actual port.
  asio::ip::udp::socket peer(io_, asio::ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto peer_id = testing::test_id(44);
  // The endpoint resolves the remote through the actor: the remote's actor learns its direct address.
  std::promise<ResolveResult> replied;
  auto sender = a->actor_sender();
  auto sent = sender.try_send(ActorResolveRemote{
      peer_id, {TransportsAddr{SocketAddr::from_endpoint(peer.local_endpoint())}},
      [&replied](ResolveResult e) { replied.set_value(std::move(e)); }});
  ASSERT_TRUE(sent);
  auto reply = replied.get_future();
  // The callback answers through the promise, possibly on an io thread. Waiting for it keeps the
  // transmit below from racing the actor that has to learn the address.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  // With no path selected, a transmit to the remote's mapped address goes to every known address.
  auto mapped = a->socket()->mapped_addrs.endpoint_addrs.addr_of(peer_id);
  // The test never inserts this id itself, so finding an address shows that resolving the remote
  // created it.
  ASSERT_TRUE(mapped);
  std::vector<std::byte> payload(64, std::byte{7});
  // The destination is the synthetic address, not the peer's real one, so arrival at the peer
  // proves that the address was translated on the way.
  quic::Transmit t{mapped->socket_addr().to_endpoint(), payload, std::nullopt, std::nullopt, 0};
  ASSERT_TRUE(a->transport()->send(std::span(&t, 1)));
  std::array<std::byte, 128> buf{};
  // A blocking receive, because send() hands the payload on and delivery may happen later on an io
  // thread.
  peer.non_blocking(false);
  asio::ip::udp::endpoint from;
  const std::size_t n = peer.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(n, 64u);
  // The sender's port shows that the datagram left through the socket's own bound UDP port.
  EXPECT_EQ(from.port(), a->transport()->transports().ip.v4.at(0).socket->local_addr()->port());
  run_void(a->close());
}

}  // namespace
}  // namespace zevo
