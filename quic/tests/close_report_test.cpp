// How a connection's end is reported: every way a connection ends maps to one kind, the same through on_close()
// and closed(), with the final statistics of path 0.
#include "quic/tests/fixture.hpp"
#include "quic/tests/test_bytes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace quorvel::quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

class CloseReportFixture : public QuicFixture {};


// What each side should see.
struct Seen {
  std::optional<ConnectionError::Kind> client, server;
};

TEST_F(CloseReportFixture, EveryWayAConnectionEndsMapsToOneKindOnBothCalls) {
  struct Case {
    const char* name;
    std::function<void(Connection& c, Connection& s, CuttableSocket& server_socket)> end;
    Seen want;
    std::uint64_t code = 0;  // of the client's report, where the kind carries one
  };
  const std::vector<Case> cases = {
      {"peer closes with an application code",
       [](Connection&, Connection& s, CuttableSocket&) {
         std::array<std::uint8_t, 3> bye{'b', 'y', 'e'};
         s.close(7, bye);
       },
       {ConnectionError::Kind::ApplicationClosed, ConnectionError::Kind::LocallyClosed}, 7},
      {"we close",
       [](Connection& c, Connection&, CuttableSocket&) { c.close(0, {}); },
       {ConnectionError::Kind::LocallyClosed, ConnectionError::Kind::ApplicationClosed}, 0},
      {"the network goes silent",
       [](Connection&, Connection& s, CuttableSocket& sock) {
         sock.cut();
         s.close(0, {});  // the server's close is lost with everything else
       },
       {ConnectionError::Kind::TimedOut, std::nullopt}, 0},
  };
  for (const auto& k : cases) {
    std::shared_ptr<CuttableSocket> server_socket;
    auto transport = test_transport();
    transport.max_idle_timeout = 300ms;
    auto& server = make_node(true, transport, HmacSha256Key::random(), std::nullopt, false,
                             [&](std::shared_ptr<UdpSocket> s) {
                               server_socket = std::make_shared<CuttableSocket>(std::move(s));
                               return server_socket;
                             });
    auto& client = make_node(false);
    auto ok = run([&]() -> asio::awaitable<bool> {
      auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key, transport),
                                                 "server");
      auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
      if (!c || !s) co_return false;
      // One exchange, so both sides have an RTT sample for path 0's statistics.
      EXPECT_TRUE(c->send_datagram(pattern(100, 1)).has_value());
      if (!co_await s->read_datagram()) co_return false;
      EXPECT_TRUE(c->first_path_rtt().has_value()) << k.name;
      auto client_report = c->on_close();
      auto server_report = s->on_close();
      k.end(*c, *s, *server_socket);
      auto cr = co_await client_report.recv();
      if (!cr) co_return false;
      EXPECT_EQ(cr->error.kind, *k.want.client) << k.name << ": " << cr->error.message();
      EXPECT_EQ(cr->error.code, k.code) << k.name;
      EXPECT_EQ(cr->error, co_await c->closed()) << k.name;
      // Path 0 is always in the report, with the RTT ngtcp2 measured.
      EXPECT_EQ(cr->path_stats.count(PathId{0}), 1u) << k.name;
      if (cr->path_stats.count(PathId{0})) {
        EXPECT_GT(cr->path_stats.at(PathId{0}).rtt.count(), 0) << k.name;
      }
      // A registration after the end completes at once with the same report.
      auto late = co_await c->on_close().recv();
      EXPECT_TRUE(late && late->error == cr->error) << k.name;
      if (k.want.server) {
        auto sr = co_await server_report.recv();
        if (!sr) co_return false;
        EXPECT_EQ(sr->error.kind, *k.want.server) << k.name << ": " << sr->error.message();
      }
      co_return true;
    }());
    EXPECT_TRUE(ok) << k.name;
  }
}

TEST_F(CloseReportFixture, ResetRefusalAndHandshakeTimeoutAreReportedAsTheirKinds) {
  // A peer that lost its state answers with a stateless reset.
  auto key = HmacSha256Key::random();
  auto& server = make_node(true, test_transport(), key);
  auto& client = make_node(false);
  const auto server_addr = server.addr();
  std::optional<Connection> conn;
  std::optional<rt::OneshotReceiver<CloseReport>> report;
  run([&]() -> asio::awaitable<int> {
    auto connecting = client.endpoint->connect(server_addr, client_config(client, server.key.public_key), "server");
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
    EXPECT_TRUE(c && s);
    if (c) {
      conn = *c;
      report.emplace(c->on_close());
    }
    server.runtime->cancel();
    co_await server.runtime->wait_tasks();
    server.socket->close();
    co_return 0;
  }());
  ASSERT_TRUE(conn && report);
  make_node(true, test_transport(), key, server_addr);
  auto reset = run([&]() -> asio::awaitable<ConnectionError> {
    // On a loaded machine a late packet of the handshake can reach the new endpoint first and draw the reset.
    auto sent = conn->send_datagram(pattern(100, 2));
    EXPECT_TRUE(sent || sent.error().kind == SendDatagramError::Kind::ConnectionLost) << sent.error().message();
    auto r = co_await report->recv();
    co_return r ? r->error : ConnectionError{};
  }());
  EXPECT_EQ(reset.kind, ConnectionError::Kind::Reset) << reset.message();

  // A refused attempt is a transport close by the peer; nobody listening is a time-out.
  auto& refusing = make_node(true);
  auto silent = UdpSocket::bind(io_.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(silent);
  auto transport = test_transport();
  transport.handshake_timeout = 300ms;
  auto refused = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(refusing.addr(), client_config(client, refusing.key.public_key), "s");
    auto r = connecting->wait();
    auto in = co_await refusing.endpoint->accept();
    in->refuse();
    auto c = co_await std::move(r);
    co_return c ? ConnectionError{} : c.error();
  }());
  EXPECT_EQ(refused.kind, ConnectionError::Kind::ConnectionClosed) << refused.message();
  EXPECT_EQ(refused.code, 0x2u);
  auto timed_out = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(*(*silent)->local_addr(), client_config(client, std::nullopt, transport),
                                               "nobody");
    auto c = co_await connecting->wait();
    co_return c ? ConnectionError{} : c.error();
  }());
  EXPECT_EQ(timed_out.kind, ConnectionError::Kind::TimedOut) << timed_out.message();
  (*silent)->close();

  // Our own TLS check failing is a local protocol error.
  auto wrong_key = Ed25519KeyPair::generate().public_key;
  auto tls_failed = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(refusing.addr(), client_config(client, wrong_key), "s");
    auto r = connecting->wait();
    auto in = co_await refusing.endpoint->accept();
    auto accepted = in->accept();
    auto [c, s] = co_await (std::move(r) && std::move(accepted));
    co_return c ? ConnectionError{} : c.error();
  }());
  EXPECT_EQ(tls_failed.kind, ConnectionError::Kind::TransportError) << tls_failed.message();
}

}  // namespace
}  // namespace quorvel::quic::testing
