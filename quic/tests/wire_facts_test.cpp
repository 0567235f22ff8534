// Facts about real connections that the path layer's packet demultiplexing rests on.
#include "quic/path/wire.hpp"
#include "quic/tests/fixture.hpp"
#include "quic/tests/test_bytes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace quorvel::quic::testing {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Counts every QUIC datagram it hands to the endpoint, and those whose first byte has the fixed bit and the long
// header bit both clear without being one of our control packets.
class FirstByteSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& w) override {
    auto n = inner_->try_recv(bufs, w);
    if (!n) return n;
    for (std::size_t i = 0; i < *n; ++i) {
      const auto& m = bufs[i].meta;
      const std::size_t stride = m.stride == 0 ? m.len : m.stride;
      for (std::size_t off = 0; off < m.len; off += stride) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bufs[i].data.data() + off);
        const auto cls = path::classify(std::span(p, std::min(stride, m.len - off)));
        if (cls == path::DatagramClass::Control) continue;
        ++total_;
        if (cls == path::DatagramClass::Unrecognised) ++below_;
      }
    }
    return n;
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t below() const { return below_; }

 private:
  std::atomic<std::uint64_t> total_{0}, below_{0};
};

class WireFactsFixture : public QuicFixture {};

// ngtcp2 0.12 greases the fixed bit towards any peer (it always advertises support), and did so on about half the
// short packets of a peer connection before the transport stopped it.
TEST_F(WireFactsFixture, TenThousandPacketsOfARealConnectionAllKeepTheFixedBit) {
  std::shared_ptr<FirstByteSocket> at_server, at_client;
  auto transport = test_transport();
  transport.keep_alive_interval = 5ms;
  auto& server = make_node(true, transport, HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             at_server = std::make_shared<FirstByteSocket>(std::move(s));
                             return at_server;
                           });
  auto& client = make_node(false, transport, HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             at_client = std::make_shared<FirstByteSocket>(std::move(s));
                             return at_client;
                           });
  auto packets = [&] { return at_server->total() + at_client->total(); };
  auto fail = [](const char* step) {
    ADD_FAILURE() << step;
    return false;
  };
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto cfg = client_config(client, server.key.public_key, transport);
    cfg.path_layer = PathLayerMode::Peer;
    auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
    auto [c, s] = co_await (connecting->wait() &&
                            accept_one(*server.endpoint, peer_server_config(server, PathLayerMode::Peer, transport)));
    if (!c || !s) co_return fail("handshake");
    for (int round = 0; packets() < 10'000 && round < 50; ++round) {
      // A stream from each side, read to its end by the other...
      auto data = pattern(200'000, static_cast<std::uint32_t>(round));
      auto one_way = [&](const Connection& from, const Connection& to) -> asio::awaitable<bool> {
        auto send = [&]() -> asio::awaitable<bool> {
          auto st = co_await from.open_bi();
          if (!st) co_return fail("open");
          if (!co_await st->send.write_all(data)) co_return fail("write");
          co_return st->send.finish().has_value();
        };
        auto receive = [&]() -> asio::awaitable<bool> {
          auto st = co_await to.accept_bi();
          if (!st) co_return fail("accept");
          std::vector<std::byte> got(data.size());
          if (!co_await st->recv.read_exact(got) || got != data) co_return fail("read");
          std::array<std::byte, 1> end;
          co_return (co_await st->recv.read_some(end)) == std::size_t{0};
        };
        auto [sent, received] = co_await (send() && receive());
        co_return sent && received;
      };
      auto [up, down] = co_await (one_way(*c, *s) && one_way(*s, *c));
      if (!up || !down) co_return fail("streams");
      // ...datagrams both ways...
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(c->send_datagram(pattern(1000, static_cast<std::uint32_t>(i))).has_value());
        EXPECT_TRUE(s->send_datagram(pattern(1000, static_cast<std::uint32_t>(i))).has_value());
      }
      // ...and a quiet spell that only keep-alives fill.
      co_await sleep(20ms);
    }
    c->close(3, {});
    co_await s->closed();
    co_return true;
  }(), std::chrono::seconds(100));
  ASSERT_TRUE(ok);
  EXPECT_GE(packets(), 10'000u);
  EXPECT_EQ(at_server->below() + at_client->below(), 0u);
}

}  // namespace
}  // namespace quorvel::quic::testing
