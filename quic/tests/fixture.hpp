// Two or more endpoints on loopback inside one process, driven by a small thread pool.
#pragma once

#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/tests/io_pool_fixture.hpp"
#include "quic/udp_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <functional>
#include <optional>
#include <future>
#include <thread>
#include <vector>

namespace quorvel::quic::testing {

namespace asio = boost::asio;

struct Node {
  Ed25519KeyPair key;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<RawKeyTls> tls;  // server side: accepts any client key
  SocketAddr addr() const { return endpoint->local_addr(); }
};

// Hands every call to a real loopback socket; a test socket overrides the calls it changes.
class WrappedSocket : public Socket {
 public:
  explicit WrappedSocket(std::shared_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override { return inner_->send(transmits); }
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& w) override {
    return inner_->try_recv(bufs, w);
  }
  std::expected<SocketAddr, SocketError> local_addr() const override { return inner_->local_addr(); }
  std::size_t max_transmit_segments() const override { return inner_->max_transmit_segments(); }
  std::size_t max_receive_segments() const override { return inner_->max_receive_segments(); }
  bool may_fragment() const override { return false; }

 protected:
  std::shared_ptr<UdpSocket> inner_;
};

// Sends whatever ngtcp2 addresses to `alias` to the real peer instead: stands in for the socket layer that routes a
// mapped address to a real path.
class AliasSocket final : public WrappedSocket {
 public:
  AliasSocket(std::shared_ptr<UdpSocket> inner, SocketAddr alias) : WrappedSocket(std::move(inner)), alias_(alias) {}
  void set_target(SocketAddr real) {
    std::lock_guard lock(mutex_);
    real_ = real;
  }
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override {
    std::vector<Transmit> out(transmits.begin(), transmits.end());
    {
      std::lock_guard lock(mutex_);
      for (auto& t : out) {
        if (t.destination == alias_) {
          t.destination = real_;
          ++aliased_;
        }
      }
    }
    return inner_->send(out);
  }
  std::uint64_t aliased() const {
    std::lock_guard lock(mutex_);
    return aliased_;
  }

 private:
  SocketAddr alias_;
  mutable std::mutex mutex_;  // guards real_, aliased_
  SocketAddr real_;
  std::uint64_t aliased_ = 0;
};

// A socket that can be told to lose everything it sends and receives.
class CuttableSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  void cut() { cut_ = true; }
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override {
    if (cut_) return {};
    return inner_->send(transmits);
  }
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& w) override {
    for (;;) {
      auto n = inner_->try_recv(bufs, w);
      if (!n || *n == 0 || !cut_) return n;
    }
  }

 private:
  std::atomic<bool> cut_{false};
};

// Accepts the next attempt (with `config`, or the endpoint's own).
inline asio::awaitable<std::expected<Connection, ConnectionError>> accept_one(
    Endpoint& ep, std::shared_ptr<const ServerConfig> config = nullptr) {
  auto in = co_await ep.accept();
  if (!in) co_return std::unexpected(ConnectionError{});
  co_return co_await in->accept(std::move(config));
}

inline TransportConfig test_transport() {
  TransportConfig t;
  t.max_idle_timeout = 10s;
  return t;
}

class QuicFixture : public IoPoolFixture {
 protected:
  explicit QuicFixture(int threads = 2) : IoPoolFixture(threads, std::chrono::seconds(30)) {}
  ~QuicFixture() override {
    for (auto& n : nodes_) shutdown(n);
    // The nodes go only after the pool has stopped.
    stop_pool();
  }

  // An endpoint on 127.0.0.1; `server` gives it a server configuration.
  Node& make_node(bool server, TransportConfig transport = test_transport(),
                  std::shared_ptr<const HmacKey> reset_key = HmacSha256Key::random(),
                  std::optional<SocketAddr> bind = std::nullopt, bool retry = false,
                  std::function<std::shared_ptr<Socket>(std::shared_ptr<UdpSocket>)> wrap = nullptr) {
    Node n;
    n.key = Ed25519KeyPair::generate();
    n.runtime = Runtime::create(io_.get_executor(), n.key.public_key);
    auto sock = UdpSocket::bind(io_.get_executor(), bind.value_or(SocketAddr(asio::ip::make_address("127.0.0.1"), 0)));
    EXPECT_TRUE(sock.has_value());
    n.socket = *sock;
    n.tls = *RawKeyTls::create(n.key);
    std::optional<ServerConfig> sc;
    if (server) {
      sc.emplace();
      sc->tls = n.tls;
      sc->transport = transport;
      sc->alpn = {"test/1"};
      sc->retry = retry;
    }
    EndpointConfig ec;
    ec.reset_key = std::move(reset_key);
    ec.path_environment = std::exchange(next_path_environment_, nullptr);
    std::shared_ptr<Socket> transport_socket = n.socket;
    if (wrap) transport_socket = wrap(n.socket);
    auto ep = Endpoint::create(ec, std::move(sc), transport_socket, n.runtime);
    EXPECT_TRUE(ep.has_value());
    n.endpoint = *ep;
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  ClientConfig client_config(const Node& self, std::optional<std::array<std::uint8_t, 32>> expect,
                             TransportConfig transport = test_transport()) {
    ClientConfig c;
    c.tls = *RawKeyTls::create(self.key, expect);
    c.transport = transport;
    c.alpn = {"test/1"};
    return c;
  }

  // A server configuration like make_node's, whose connections run the path layer in `mode`.
  std::shared_ptr<const ServerConfig> peer_server_config(const Node& n, PathLayerMode mode = PathLayerMode::Peer,
                                                         TransportConfig transport = test_transport()) {
    auto sc = std::make_shared<ServerConfig>();
    sc->tls = n.tls;
    sc->transport = transport;
    sc->alpn = {"test/1"};
    sc->path_layer = mode;
    return sc;
  }

  void shutdown(Node& n) {
    if (!n.endpoint) return;
    n.endpoint->close(0, {});
    run([](std::shared_ptr<Endpoint> ep, std::shared_ptr<Runtime> rt) -> asio::awaitable<int> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      co_await ep->wait_idle();
      co_await rt->shutdown();
      co_return 0;
    }(n.endpoint, n.runtime));
    EXPECT_EQ(n.runtime->live_tasks(), 0u);
    EXPECT_EQ(n.endpoint->connection_count(), 0u);
    n.socket->close();
    n.endpoint.reset();
  }

  std::deque<Node> nodes_;
  // Handed to the next make_node's endpoint.
  std::shared_ptr<PathEnvironment> next_path_environment_;
};

}  // namespace quorvel::quic::testing
