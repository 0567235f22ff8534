// A remote's actor over a real QUIC connection on loopback: the adapter's subscriptions reach the actor, and the
// connection's close removes it and closes its watcher.
#include <gtest/gtest.h>

#include <future>

#include "quic/raw_key_tls.hpp"
#include "zevo/src/socket/socket_actor.hpp"
#include "zevo/src/socket/spawn_socket.hpp"
#include "zevo/src/socket/tests/io_fixture.hpp"
#include "zevo/src/socket/tests/test_ids.hpp"

namespace zevo {
namespace {
namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace quic = quorvel::quic;

SecretKey key(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}
quic::Ed25519KeyPair key_pair(const SecretKey& k) { return {k.to_bytes(), k.public_key().as_bytes()}; }

class RemoteActorOverQuic : public testing::IoFixture {
 protected:
  std::shared_ptr<SocketHandle> spawn(const SecretKey& k, bool server) {
    SocketOptions o(k);
    o.transports = {TransportSettingIp{IpConfigV4{Ipv4Net{ip::make_address_v4("127.0.0.1"), 8}, true, true, 0}, true}};
    o.netmon = std::make_shared<StaticNetworkMonitor>(InterfaceState{});
    if (server) {
      quic::ServerConfig sc;
      sc.tls = *quic::RawKeyTls::create(key_pair(k));
      sc.alpn = {"test/1"};
      o.server_config = std::move(sc);
    }
    auto h = spawn_socket(io_.get_executor(), std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
    return h ? *h : nullptr;
  }
};

TEST_F(RemoteActorOverQuic, AConnectionsCloseReachesItsActorAndClosesItsWatcher) {
  const auto server_key = key(1), client_key = key(2);
  auto server = spawn(server_key, true);
  auto client = spawn(client_key, false);
  ASSERT_TRUE(server && client);
  const auto server_addr =
      to_v4_mapped(SocketAddr::from_endpoint(*server->transport()->transports().ip.v4.at(0).socket->local_addr()))
          .to_endpoint();
  // The server keeps its side: its last handle going would close the connection.
  std::optional<quic::Connection> server_side;
  auto conn = run([&]() -> asio::awaitable<std::optional<quic::Connection>> {
    quic::ClientConfig cc;
    cc.tls = *quic::RawKeyTls::create(key_pair(client_key), server_key.public_key().as_bytes());
    cc.alpn = {"test/1"};
    auto connecting = client->endpoint()->connect(server_addr, cc, "server");
    if (!connecting) co_return std::nullopt;
    auto incoming = co_await server->endpoint()->accept();
    if (!incoming) co_return std::nullopt;
    auto s = co_await incoming->accept();
    auto c = co_await connecting->wait();
    if (!c || !s) co_return std::nullopt;
    server_side = *s;
    co_return *c;
  }());
  ASSERT_TRUE(conn);

  // Handed to the client's remote actor as the endpoint hands it: through the socket actor's inbox.
  std::promise<std::shared_ptr<PathWatcher>> reply;
  auto msg = ActorAddConnection{server_key.public_key(), remote_connection_of(*conn, io_.get_executor()),
                                [&reply](std::shared_ptr<PathWatcher> w) { reply.set_value(std::move(w)); }};
  auto sender = client->actor_sender();  // a sender of our own: sending needs a mutable one
  ASSERT_TRUE(sender.try_send(ActorMessage{std::move(msg)}));
  auto got = reply.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto watcher = got.get();
  ASSERT_TRUE(watcher);
  EXPECT_FALSE(watcher->closed());
  const auto& metrics = *client->socket()->metrics;
  EXPECT_EQ(metrics.num_conns_opened.get(), 1u);

  conn->close(0, {});
  conn.reset();  // the actor holds it only weakly
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(watcher->closed() && metrics.num_conns_closed.get() == 1) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(watcher->closed());
  EXPECT_EQ(metrics.num_conns_closed.get(), 1u);
  EXPECT_EQ(watcher->selected_path_info(), std::nullopt);

  server_side.reset();
  run_void(client->close());
  run_void(server->close());
}

}  // namespace
}  // namespace zevo
