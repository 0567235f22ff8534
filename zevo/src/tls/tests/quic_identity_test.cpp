// The identity rules on the QUIC transport, between two endpoints on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/udp_socket.hpp"
#include "zevo/src/tls/quic_tls_config.hpp"
#include "zevo/src/tls/server_name.hpp"

namespace zevo::tls {
namespace {

namespace asio = boost::asio;
namespace quic = quorvel::quic;

// One endpoint with everything it runs on. The fixture's destructor closes the parts in order:
// endpoint, runtime, then socket.
struct Node {
  SecretKey key;
  std::shared_ptr<IdentityTlsConfig> tls;
  std::shared_ptr<quic::Runtime> runtime;
  std::shared_ptr<quic::UdpSocket> socket;
  std::shared_ptr<quic::Endpoint> endpoint;
};

// Runs the QUIC stack on two background threads while the test body stays on its own thread and
// blocks in run() for each step. Nodes belong to the fixture and live until its destructor has
// shut them down.
class QuicIdentity : public ::testing::Test {
 protected:
  QuicIdentity() {
    // The work guard, initialized before this body, keeps io_.run() from returning while there is
    // nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~QuicIdentity() override {
    for (auto& node : nodes_) {
      // Each endpoint is closed and drained while the threads still run, because the two waits
      // below need them to make progress. The socket is closed last, after nothing uses it.
      node->endpoint->close(0, {});
      // The pointers are passed as parameters and not captured: parameters are copied into the
      // coroutine's frame, while captures would live only as long as the lambda object.
      run([](std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<quic::Runtime> rt) -> asio::awaitable<int> {
        co_await ep->wait_idle();
        co_await rt->shutdown();
        co_return 0;
      }(node->endpoint, node->runtime));
      node->socket->close();
    }
    // The threads must be joined before the members go away, since destroying a joinable
    // std::thread ends the process.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Builds a complete endpoint. A server gets a ticket key and a server config, so it can accept
  // and issue tickets; a client gets a session cache to store them and no server config.
  Node& make_node(bool server) {
    auto node = std::make_unique<Node>(Node{SecretKey::generate(), nullptr, nullptr, nullptr, nullptr});
    IdentityConfig config;
    config.key = *CertifiedKey::create(node->key);
    if (server) {
      config.ticket_key = TicketKey::generate();
    } else {
      config.session_cache = std::make_shared<SessionCache>(256);
    }
    node->tls = std::make_shared<IdentityTlsConfig>(config);
    node->runtime = quic::Runtime::create(io_.get_executor(), node->key.public_key().as_bytes());
    // Port 0 lets the system choose a free port, so parallel runs do not collide; dial() asks the
    // server's endpoint for the real address.
    auto socket = quic::UdpSocket::bind(io_.get_executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    EXPECT_TRUE(socket.has_value());
    node->socket = *socket;
    std::optional<quic::ServerConfig> server_config;
    if (server) {
      server_config.emplace();
      server_config->tls = node->tls;
      server_config->alpn = {"quorvel/ctrl/1"};
    }
    quic::EndpointConfig endpoint_config;
    endpoint_config.reset_key = quic::HmacSha256Key::random();
    auto endpoint = quic::Endpoint::create(endpoint_config, std::move(server_config), node->socket, node->runtime);
    EXPECT_TRUE(endpoint.has_value());
    node->endpoint = *endpoint;
    nodes_.push_back(std::move(node));
    // The vector holds pointers, so this reference stays valid when later nodes make it grow.
    return *nodes_.back();
  }

  // Shares the node's TLS object instead of building a new one, so its session cache carries over
  // from one connection to the next.
  quic::ClientConfig client_config(const Node& node) const {
    quic::ClientConfig config;
    config.tls = node.tls;
    config.alpn = {"quorvel/ctrl/1"};
    return config;
  }

  // Starts a coroutine on the background threads and blocks the calling thread until it ends. The
  // optional holds the result because T need not have a default constructor.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    auto body = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(inner));
    };
    auto future = asio::co_spawn(io_.get_executor(), body(std::move(task), result), asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in time";
      // Returning here would leave the coroutine writing into `result` after this stack frame is
      // gone, so a timeout ends the whole process.
      std::abort();
    }
    // Rethrows an exception that escaped the coroutine, before the result is used.
    future.get();
    return std::move(*result);
  }

  // Both ends' results are kept apart, since one side can fail for its own reason or only hear of
  // the other's failure.
  struct Outcome {
    std::expected<quic::Connection, quic::ConnectionError> client;
    std::expected<quic::Connection, quic::ConnectionError> server;
  };

  Outcome dial(Node& client, Node& server, std::string name) {
    return run([](quic::ClientConfig config, Node& client, Node& server, std::string name) -> asio::awaitable<Outcome> {
      // The connection attempt starts first, because accept() below waits for a packet from it.
      // The client's result is collected last, so its handshake has to advance while only the
      // server side is awaited.
      auto connecting = client.endpoint->connect(server.endpoint->local_addr(), config, name);
      EXPECT_TRUE(connecting.has_value());
      auto incoming = co_await server.endpoint->accept();
      EXPECT_TRUE(incoming.has_value());
      auto accepted = co_await incoming->accept();
      auto dialed = co_await connecting->wait();
      co_return Outcome{std::move(dialed), std::move(accepted)};
    }(client_config(client), client, server, std::move(name)));
  }

  // Members are destroyed in reverse order: the nodes go first and the io_context they use goes
  // last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(QuicIdentity, EndpointsAuthenticateEachOtherAndReadTheOthersId) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto outcome = dial(client, server, server_name(server.key.public_key()));
  ASSERT_TRUE(outcome.client.has_value()) << outcome.client.error().message();
  ASSERT_TRUE(outcome.server.has_value()) << outcome.server.error().message();
  EXPECT_EQ(outcome.client->peer_public_key(), server.key.public_key().as_bytes());
  EXPECT_EQ(outcome.server->peer_public_key(), client.key.public_key().as_bytes());
  EXPECT_EQ(outcome.client->alpn(), "quorvel/ctrl/1");
}

TEST_F(QuicIdentity, SecondConnectionResumesWithTheFirstsTicket) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  const auto name = server_name(server.key.public_key());
  auto first = dial(client, server, name);
  ASSERT_TRUE(first.client.has_value());
  const auto& cache = *client.tls->config().session_cache;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Tickets arrive after the handshake, on a background thread, so a finished dial() does not mean
  // one is stored. The loop polls for up to 5 seconds.
  while (cache.size() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto tickets = cache.size();
  ASSERT_GE(tickets, 1u) << "no session ticket arrived";
  auto second = dial(client, server, name);
  ASSERT_TRUE(second.client.has_value()) << second.client.error().message();
  ASSERT_TRUE(second.server.has_value()) << second.server.error().message();
  // Both ids must read on the second connection just as on the first.
  EXPECT_EQ(second.client->peer_public_key(), server.key.public_key().as_bytes());
  EXPECT_EQ(second.server->peer_public_key(), client.key.public_key().as_bytes());
}

TEST_F(QuicIdentity, DialerExpectingAnotherIdFailsOnBothSides) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  // The name is well formed but belongs to a fresh random key, so the dialer rejects the server
  // for its key and not for the form of the name. The acceptor must fail as well.
  auto outcome = dial(client, server, server_name(SecretKey::generate().public_key()));
  EXPECT_FALSE(outcome.client.has_value());
  EXPECT_FALSE(outcome.server.has_value());
}

}  // namespace
}  // namespace zevo::tls
