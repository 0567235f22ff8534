// Client endpoints for the address-discovery tests, on a small thread pool: each socket is bound where the test
// says (inside a network namespace when one is named) and every endpoint is closed and drained with the test.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <deque>
#include <filesystem>
#include <optional>
#include <string>

#include "quic/endpoint.hpp"
#include "quic/raw_key_tls.hpp"
#include "quic/udp_socket.hpp"
#include "quic/x509_tls.hpp"
#include "zevo/src/net_report/qad_probe.hpp"
#include "zevo/src/net_report/tests/netns_pool_fixture.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report::testing {

// One client's parts, kept together because they must be shut down in a fixed order; see
// `drop_clients`.
struct QadTestClient {
  std::shared_ptr<quorvel::quic::Runtime> runtime;
  std::shared_ptr<quorvel::quic::UdpSocket> socket;
  std::shared_ptr<quorvel::quic::Endpoint> endpoint;
};

// Tests get clients from `make_client` and pass them to `quic_config` for a prober; `drop_clients`
// may also be called between cases.
class QadClientFixture : public NetnsPoolFixture {
 protected:
  explicit QadClientFixture(int threads = 2) : NetnsPoolFixture(threads, std::chrono::seconds(30)) {}
  // The clients go first: draining them runs coroutines on the pool, which needs its threads still
  // working.
  ~QadClientFixture() override {
    drop_clients();
    stop_pool();
  }

  // The reference stays valid while more clients are made, until `drop_clients` runs.
  QadTestClient& make_client(const std::string& bind_ip, const std::optional<std::string>& netns = std::nullopt) {
    namespace quic = quorvel::quic;
    QadTestClient c;
    c.runtime = quic::Runtime::create(io_.get_executor(), quic::Ed25519KeyPair::generate().public_key);
    {
      // Only the bind happens inside the namespace. A socket keeps the namespace it was made in,
      // so the pool's threads can serve it from outside.
      std::optional<netmon::testing::EnterNetns> inside;
      if (netns) inside.emplace(*netns);
      auto socket = quic::UdpSocket::bind(io_.get_executor(),
                                          quic::SocketAddr(boost::asio::ip::make_address(bind_ip), 0));
      EXPECT_TRUE(socket.has_value());
      c.socket = *socket;
    }
    quic::EndpointConfig config;
    config.reset_key = quic::HmacSha256Key::random();
    auto endpoint = quic::Endpoint::create(config, std::nullopt, c.socket, c.runtime);
    EXPECT_TRUE(endpoint.has_value());
    c.endpoint = *endpoint;
    clients_.push_back(std::move(c));
    return clients_.back();
  }

  // Each endpoint is closed and drained before its runtime shuts down, and the socket closes last,
  // so the closing packets can still go out. A second call finds no clients and does nothing.
  void drop_clients() {
    for (auto& c : clients_) {
      c.endpoint->close(0, {});
      run([](std::shared_ptr<quorvel::quic::Endpoint> ep,
             std::shared_ptr<quorvel::quic::Runtime> rt) -> boost::asio::awaitable<int> {
        co_await ep->wait_idle();
        co_await rt->shutdown();
        co_return 0;
      }(c.endpoint, c.runtime));
      c.socket->close();
    }
    clients_.clear();
  }

  // The discovery configuration of `c`, trusting only `ca_file`.
  static QadQuicConfig quic_config(const QadTestClient& c, const std::filesystem::path& ca_file) {
    auto tls = quorvel::quic::X509ClientTls::create(ca_file);
    EXPECT_TRUE(tls.has_value()) << (tls ? "" : tls.error().message);
    return QadQuicConfig{c.endpoint, qad_client_config(*tls)};
  }

  // A deque, as push_back leaves references to its elements valid.
  std::deque<QadTestClient> clients_;
};

}  // namespace zevo::net_report::testing
