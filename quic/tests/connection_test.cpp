#include "quic/tests/fixture.hpp"
#include "quic/tests/test_bytes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <numeric>
#include <random>

namespace quorvel::quic::testing {
namespace {

using Fixture = QuicFixture;

struct Pair {
  Connection client;
  Connection server;
};

asio::awaitable<std::expected<Pair, std::string>> connect_pair(Endpoint& client_ep, Endpoint& server_ep,
                                                               ClientConfig cfg) {
  auto connecting = client_ep.connect(server_ep.local_addr(), cfg, "server");
  if (!connecting) co_return std::unexpected(connecting.error().message());
  auto incoming = co_await server_ep.accept();
  if (!incoming) co_return std::unexpected(std::string("no incoming"));
  auto server = co_await incoming->accept();
  auto client = co_await connecting->wait();
  if (!client) co_return std::unexpected("client: " + client.error().message());
  if (!server) co_return std::unexpected("server: " + server.error().message());
  co_return Pair{*client, *server};
}

TEST_F(Fixture, RawKeysAuthenticateBothSidesAndEachReadsTheOther) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto pair = run(connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key)));
  ASSERT_TRUE(pair.has_value()) << pair.error();
  EXPECT_EQ(pair->client.peer_public_key(), server.key.public_key);
  EXPECT_EQ(pair->server.peer_public_key(), client.key.public_key);
  EXPECT_EQ(pair->client.alpn(), "test/1");
  EXPECT_EQ(pair->server.alpn(), "test/1");
  EXPECT_EQ(pair->client.side(), Side::Client);
  EXPECT_EQ(pair->server.side(), Side::Server);
  std::vector<std::uint8_t> ctx{1, 2, 3};
  auto a = pair->client.export_keying_material("EXPORTER-test", ctx, 32);
  auto b = pair->server.export_keying_material("EXPORTER-test", ctx, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(pair->client.rtt().sampled);
  EXPECT_NE(pair->client.stable_id(), pair->server.stable_id());
}


using namespace boost::asio::experimental::awaitable_operators;

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sends `up` from the client and `down` from the server on one stream opened by
// the client, both ways at once; true when each side read exactly what the
// other wrote and the client then sees the stream's end.
asio::awaitable<bool> exchange_on_one_stream(Pair& pair, const std::vector<std::byte>& up,
                                             const std::vector<std::byte>& down) {
  auto cs = co_await pair.client.open_bi();
  if (!cs) co_return false;
  std::vector<std::byte> got_up(up.size()), got_down(down.size());
  auto client_side = [&]() -> asio::awaitable<bool> {
    auto w = co_await cs->send.write_all(up);
    if (!w || !cs->send.finish()) co_return false;
    auto r = co_await cs->recv.read_exact(got_down);
    if (!r) co_return false;
    std::array<std::byte, 1> extra;
    auto end = co_await cs->recv.read_some(extra);
    co_return end && *end == 0;
  };
  auto server_side = [&]() -> asio::awaitable<bool> {
    auto ss = co_await pair.server.accept_bi();
    if (!ss) co_return false;
    auto write = [&]() -> asio::awaitable<bool> {
      auto w = co_await ss->send.write_all(down);
      co_return w && ss->send.finish();
    };
    auto read = [&]() -> asio::awaitable<bool> {
      auto r = co_await ss->recv.read_exact(got_up);
      co_return r.has_value();
    };
    auto [a, b] = co_await (write() && read());
    co_return a && b;
  };
  auto [c, s] = co_await (client_side() && server_side());
  co_return c && s && got_up == up && got_down == down;
}

TEST_F(Fixture, DialerExpectingAnotherKeyFailsOnBothSides) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto other = Ed25519KeyPair::generate();
  auto result = run([&]() -> asio::awaitable<std::pair<ConnectionError, ConnectionError>> {
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, other.public_key), "server");
    EXPECT_TRUE(connecting.has_value());
    auto incoming = co_await server.endpoint->accept();
    EXPECT_TRUE(incoming.has_value());
    auto s = co_await incoming->accept();
    auto c = co_await connecting->wait();
    EXPECT_FALSE(c.has_value());
    EXPECT_FALSE(s.has_value());
    co_return std::pair{c ? ConnectionError{} : c.error(), s ? ConnectionError{} : s.error()};
  }());
  // TLS alert 42 (bad certificate) as a QUIC crypto error: 0x100 + 42.
  EXPECT_EQ(result.first.kind, ConnectionError::Kind::TransportError) << result.first.message();
  EXPECT_EQ(result.first.code, 0x12au);
  EXPECT_EQ(result.second.kind, ConnectionError::Kind::ConnectionClosed) << result.second.message();
  EXPECT_EQ(result.second.code, 0x12au);
}

TEST_F(Fixture, AlpnTheServerDoesNotSpeakFailsTheHandshakeWithAlert120) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto cfg = client_config(client, server.key.public_key);
  cfg.alpn = {"other/1"};
  auto err = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
    auto incoming = co_await server.endpoint->accept();
    if (incoming) (void)co_await incoming->accept();
    auto c = co_await connecting->wait();
    co_return c ? ConnectionError{} : c.error();
  }());
  // no_application_protocol (RFC 7301) as a QUIC crypto error: 0x100 + 120.
  EXPECT_EQ(err.code, 0x178u) << err.message();
}

TEST_F(Fixture, TenMegabytesEachWayOnOneStreamArriveIntact) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  constexpr std::size_t kSize = 10 * 1000 * 1000;
  auto up = pattern(kSize, 1);
  auto down = pattern(kSize, 2);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    if (!pair) co_return false;
    co_return co_await exchange_on_one_stream(*pair, up, down);
  }(), std::chrono::seconds(120));
  EXPECT_TRUE(ok);
}

TEST_F(Fixture, ReadExactPastTheEndReportsFinishedEarlyWithWhatCame) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto err = run([&]() -> asio::awaitable<std::optional<StreamError>> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    if (!pair) co_return std::nullopt;
    auto cs = co_await pair->client.open_bi();
    auto data = pattern(10, 3);
    co_await cs->send.write_all(data);
    cs->send.finish();
    auto ss = co_await pair->server.accept_bi();
    std::vector<std::byte> buf(11);
    auto r = co_await ss->recv.read_exact(buf);
    if (r) co_return std::nullopt;
    co_return r.error();
  }());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->kind, StreamError::Kind::FinishedEarly);
  EXPECT_EQ(err->read, 10u);
}

TEST_F(Fixture, DatagramAboveTheMaximumIsRefusedAndNothingIsTruncated) {
  // A fixed payload: path MTU discovery would raise the maximum while the cases run.
  auto transport = test_transport();
  transport.mtu_discovery = false;
  transport.max_tx_udp_payload_size = 1350;
  auto& server = make_node(true, transport);
  auto& client = make_node(false, transport);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint,
                                      client_config(client, server.key.public_key, transport));
    if (!pair) co_return false;
    auto max = pair->client.max_datagram_size();
    EXPECT_TRUE(max.has_value());
    if (!max) co_return false;
    EXPECT_GE(*max, 1100u);
    struct Case {
      const char* name;
      std::size_t size;
      bool accepted;
    };
    const std::array<Case, 4> cases{{{"empty", 0, true}, {"max - 1", *max - 1, true}, {"max", *max, true},
                                     {"max + 1", *max + 1, false}}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto d = pattern(c.size, static_cast<std::uint32_t>(c.size));
      auto r = pair->client.send_datagram(d);
      EXPECT_EQ(r.has_value(), c.accepted);
      if (!r) {
        EXPECT_EQ(r.error().kind, SendDatagramError::Kind::TooLarge);
        EXPECT_EQ(r.error().max_size, *max);
      }
    }
    auto marker = pattern(5, 99);
    EXPECT_TRUE(pair->client.send_datagram(marker).has_value());
    // The accepted ones arrive whole and in order on loopback; the refused one never does.
    for (std::size_t expect : {std::size_t{0}, *max - 1, *max}) {
      auto d = co_await pair->server.read_datagram();
      if (!d) co_return false;
      EXPECT_EQ(*d, pattern(expect, static_cast<std::uint32_t>(expect)));
    }
    auto last = co_await pair->server.read_datagram();
    co_return last && *last == marker;
  }());
  EXPECT_TRUE(ok);
}

// Datagrams sent from several threads at once, one by one or queued in bursts (as header and body) and flushed,
// reach a receive handler whole and in order per sender, one call at a time, whether the receive thread or the
// serving task runs it; the handler may answer on the very connection it reads (no lock of its own held), what it
// does not take goes back to read_datagram once it is cleared (and the serving task ends), and one queued before
// it was set reaches it first.
TEST_F(Fixture, DatagramHandlerGetsManySendersInOrderAndMayAnswerOnItsOwnConnection) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  constexpr std::uint32_t kSenders = 4;
  constexpr std::uint32_t kEach = 300;
  constexpr std::size_t kSize = 200;
  // [sender][seq, 4 bytes little-endian][pattern of (sender, seq)]
  auto datagram = [](std::uint32_t sender, std::uint32_t seq) {
    auto d = pattern(kSize, sender * 100000 + seq);
    d[0] = std::byte(sender);
    for (int i = 0; i < 4; ++i) d[1 + i] = std::byte(static_cast<std::uint8_t>(seq >> (8 * i)));
    return d;
  };
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    if (!pair) co_return false;
    // Queued before any handler: the handler's first call.
    auto early = pattern(7, 7);
    EXPECT_TRUE(pair->client.send_datagram(early).has_value());
    {
      // A stream byte written after it: once the server has it, the datagram (sent first) waits in its queue.
      auto out = co_await pair->client.open_bi();
      if (!out) co_return false;
      std::array<std::byte, 1> one{std::byte{1}};
      if (!co_await out->send.write_all(one)) co_return false;
      auto in = co_await pair->server.accept_bi();
      if (!in) co_return false;
      std::array<std::byte, 1> got{};
      if (!co_await in->recv.read_exact(got)) co_return false;
    }

    std::mutex m;
    std::vector<std::vector<std::byte>> first;
    std::vector<std::uint32_t> next(kSenders, 0);
    std::size_t bad = 0, total = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    auto server_conn = std::make_shared<std::optional<WeakConnection>>(pair->server.downgrade());
    pair->server.set_datagram_handler([&, server_conn](std::span<const std::byte> d) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lock(m);
        if (first.empty()) first.emplace_back(d.begin(), d.end());
        if (d.size() == kSize) {
          const auto sender = static_cast<std::uint32_t>(d[0]);
          std::uint32_t seq = 0;
          for (int i = 0; i < 4; ++i) seq |= static_cast<std::uint32_t>(d[1 + i]) << (8 * i);
          if (sender >= kSenders || seq != next[sender] ||
              !std::ranges::equal(d, datagram(sender, seq))) {
            ++bad;
          } else {
            ++next[sender];
          }
          ++total;
        }
      }
      // Echo the header back on the same connection.
      if (auto c = (*server_conn)->upgrade()) (void)c->send_datagram(d.first(5));
      inside.fetch_sub(1);
    });
    auto executor = co_await asio::this_coro::executor;
    auto served = asio::co_spawn(
        executor,
        [](Connection c) -> asio::awaitable<void> {
          while (co_await c.serve_datagrams()) {
          }
        }(pair->server),
        asio::use_future);
    std::vector<std::thread> senders;
    for (std::uint32_t s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        const bool bursts = s % 2 == 1;
        for (std::uint32_t i = 0; i < kEach; ++i) {
          auto d = datagram(s, i);
          if (!bursts) {
            EXPECT_TRUE(pair->client.send_datagram(d).has_value());
            continue;
          }
          const std::span<const std::byte> all(d);
          EXPECT_TRUE(pair->client.queue_datagram(all.first(5), all.subspan(5)).has_value());
          if (i % 8 == 7) pair->client.flush_datagrams();
        }
        pair->client.flush_datagrams();
      });
    }
    for (auto& th : senders) th.join();
    std::size_t echoes = 0;
    while (echoes < kSenders * kEach) {
      auto d = co_await pair->client.read_datagram();
      if (!d) co_return false;
      ++echoes;
    }
    {
      std::lock_guard lock(m);
      EXPECT_EQ(total, kSenders * kEach);
      EXPECT_EQ(bad, 0u);
      EXPECT_EQ(first.size(), 1u);
      if (!first.empty()) {
        EXPECT_EQ(first[0], early);
      }
    }
    EXPECT_FALSE(overlapped.load());
    // Cleared: the serving task ends and the next datagram waits for read_datagram.
    pair->server.set_datagram_handler({});
    EXPECT_EQ(served.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto later = pattern(9, 9);
    EXPECT_TRUE(pair->client.send_datagram(later).has_value());
    auto got = co_await pair->server.read_datagram();
    co_return got && *got == later;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(Fixture, PeerWithoutDatagramsGivesNoMaximum) {
  auto no_datagrams = test_transport();
  no_datagrams.datagram_receive_buffer = 0;
  auto& server = make_node(true, no_datagrams);
  auto& client = make_node(false);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    if (!pair) co_return false;
    EXPECT_FALSE(pair->client.max_datagram_size().has_value());
    auto d = pattern(10, 1);
    auto r = pair->client.send_datagram(d);
    EXPECT_FALSE(r.has_value());
    co_return !r && r.error().kind == SendDatagramError::Kind::UnsupportedByPeer;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(Fixture, CloseCodeAndReasonReachThePeer) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto reasons = run([&]() -> asio::awaitable<std::pair<ConnectionError, ConnectionError>> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    EXPECT_TRUE(pair.has_value());
    pair->server.close(7, text("bye"));
    auto c = co_await pair->client.closed();
    auto s = co_await pair->server.closed();
    // Asking again gives the same reason at once.
    EXPECT_EQ(co_await pair->client.closed(), c);
    co_return std::pair{c, s};
  }());
  EXPECT_EQ(reasons.first.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(reasons.first.code, 7u);
  EXPECT_EQ(std::string(reasons.first.reason.begin(), reasons.first.reason.end()), "bye");
  EXPECT_EQ(reasons.second.kind, ConnectionError::Kind::LocallyClosed);
}

TEST_F(Fixture, DroppingTheLastHandleClosesWithCodeZero) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto reason = run([&]() -> asio::awaitable<ConnectionError> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    EXPECT_TRUE(pair.has_value());
    auto server_conn = pair->server;
    {
      auto gone = std::move(pair);  // the pair held the only client handle
    }
    co_return co_await server_conn.closed();
  }());
  EXPECT_EQ(reason.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(reason.code, 0u);
  EXPECT_TRUE(reason.reason.empty());
}

// Counts the datagrams a node sends.
class CountingSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override {
    for (const auto& t : transmits)
      sent_ += t.segment_size && *t.segment_size > 0 ? (t.contents.size() + *t.segment_size - 1) / *t.segment_size : 1;
    return inner_->send(transmits);
  }
  std::uint64_t sent() const { return sent_; }

 private:
  std::atomic<std::uint64_t> sent_{0};
};

// The keep-alive interval runs from the last packet heard: whichever end has it, alone or both, a quiet connection
// stays up well past its idle timeout, and it stays quiet: a few PINGs and ACKs per interval, never a PING in every
// packet that the peer's ACK answers with another (thousands a second).
TEST_F(Fixture, KeepAliveOnEitherOrBothEndsHoldsAQuietConnection) {
  auto idle = test_transport();
  idle.max_idle_timeout = 1s;
  auto kept = idle;
  kept.keep_alive_interval = 150ms;
  struct Case {
    const char* name;
    bool client_keeps, server_keeps;
  };
  for (const Case c : {Case{"client", true, false}, Case{"server", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CountingSocket> at_server, at_client;
    auto counted = [](std::shared_ptr<CountingSocket>& slot) {
      return [&slot](std::shared_ptr<UdpSocket> s) -> std::shared_ptr<Socket> {
        slot = std::make_shared<CountingSocket>(std::move(s));
        return slot;
      };
    };
    auto& server = make_node(true, c.server_keeps ? kept : idle, HmacSha256Key::random(), std::nullopt, false,
                             counted(at_server));
    auto& client = make_node(false, test_transport(), HmacSha256Key::random(), std::nullopt, false, counted(at_client));
    std::uint64_t quiet_packets = 0;
    auto open = run([&]() -> asio::awaitable<bool> {
      auto pair = co_await connect_pair(*client.endpoint, *server.endpoint,
                                        client_config(client, server.key.public_key, c.client_keeps ? kept : idle));
      if (!pair) co_return false;
      co_await sleep(300ms);  // the handshake's last packets
      const auto before = at_server->sent() + at_client->sent();
      co_await sleep(2500ms);  // more than twice the idle timeout
      quiet_packets = at_server->sent() + at_client->sent() - before;
      co_return !pair->client.close_reason() && !pair->server.close_reason();
    }());
    EXPECT_TRUE(open);
    // About 17 intervals of a PING and its ACK; far below a storm.
    EXPECT_LT(quiet_packets, 200u);
  }
}

// A keep-alive interval long enough for the shared deadline grid: both ends keep alive and share one clock, so
// both grids agree. The connection must outlive its idle timeout (no keep-alive lost to the grid), and the client's
// PING must come first each interval: if both ends pinged on the same grid step, each would send a PING and an ACK
// of the other's, twice the quiet traffic.
TEST_F(Fixture, KeepAlivesOnTheSharedGridHoldAQuietConnectionWithOnePingPerInterval) {
  auto kept = test_transport();
  kept.max_idle_timeout = 7s;
  kept.keep_alive_interval = 5s;
  std::shared_ptr<CountingSocket> at_server, at_client;
  auto counted = [](std::shared_ptr<CountingSocket>& slot) {
    return [&slot](std::shared_ptr<UdpSocket> s) -> std::shared_ptr<Socket> {
      slot = std::make_shared<CountingSocket>(std::move(s));
      return slot;
    };
  };
  auto& server = make_node(true, kept, HmacSha256Key::random(), std::nullopt, false, counted(at_server));
  auto& client = make_node(false, test_transport(), HmacSha256Key::random(), std::nullopt, false, counted(at_client));
  std::uint64_t by_server = 0, by_client = 0;
  auto open = run(
      [&]() -> asio::awaitable<bool> {
        auto pair = co_await connect_pair(*client.endpoint, *server.endpoint,
                                          client_config(client, server.key.public_key, kept));
        if (!pair) co_return false;
        co_await sleep(300ms);  // the handshake's last packets
        const auto server_before = at_server->sent(), client_before = at_client->sent();
        co_await sleep(16s);  // three intervals, more than twice the idle timeout
        by_server = at_server->sent() - server_before;
        by_client = at_client->sent() - client_before;
        co_return !pair->client.close_reason() && !pair->server.close_reason();
      }(),
      std::chrono::seconds(60));
  EXPECT_TRUE(open) << "a keep-alive came too late";
  // Three intervals: the client sends a PING in each and the server its ACK (a loaded machine may add a
  // retransmission). Pinging both, each end would send six.
  EXPECT_GE(by_client, 3u);
  EXPECT_LE(by_client, 4u);
  EXPECT_LE(by_server, 4u);
}

TEST_F(Fixture, IdleTimeoutClosesBothSidesAndKeepAlivePreventsIt) {
  auto idle = test_transport();
  idle.max_idle_timeout = 1s;
  auto& server = make_node(true, idle);
  auto& client = make_node(false);
  auto kept = idle;
  kept.keep_alive_interval = 100ms;
  auto result = run([&]() -> asio::awaitable<std::tuple<ConnectionError, ConnectionError, bool>> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key, idle));
    auto alive = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key, kept));
    EXPECT_TRUE(pair && alive);
    auto c = co_await pair->client.closed();
    auto s = co_await pair->server.closed();
    co_await sleep(2500ms);  // more than twice the idle timeout
    bool still_open = !alive->client.close_reason() && !alive->server.close_reason();
    co_return std::tuple{c, s, still_open};
  }());
  EXPECT_EQ(std::get<0>(result).kind, ConnectionError::Kind::TimedOut);
  EXPECT_EQ(std::get<1>(result).kind, ConnectionError::Kind::TimedOut);
  EXPECT_TRUE(std::get<2>(result));
}

// Drops each sent datagram with a fixed probability (seeded): retransmission must resend bytes that are still ours.
class LossySocket final : public WrappedSocket {
 public:
  LossySocket(std::shared_ptr<UdpSocket> inner, double loss, std::uint32_t seed)
      : WrappedSocket(std::move(inner)), loss_(loss), rng_(seed) {}
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override {
    std::vector<Transmit> kept;
    std::lock_guard lock(mutex_);
    for (const auto& t : transmits) {
      std::size_t seg = t.segment_size.value_or(t.contents.size());
      for (std::size_t off = 0; off < t.contents.size() || off == 0; off += std::max<std::size_t>(seg, 1)) {
        Transmit one = t;
        one.segment_size.reset();
        one.contents = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
        if (std::uniform_real_distribution<double>(0, 1)(rng_) >= loss_) kept.push_back(one);
        if (t.contents.empty()) break;
      }
    }
    return inner_->send(kept);
  }

 private:
  double loss_;
  std::mutex mutex_;  // guards rng_
  std::mt19937 rng_;
};

TEST_F(Fixture, StreamDataSurvivesTenPercentLossBothWays) {
  constexpr std::uint32_t kSeed = 20261221;
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  auto lossy = [&](std::uint32_t seed) {
    return [seed](std::shared_ptr<UdpSocket> s) -> std::shared_ptr<Socket> {
      return std::make_shared<LossySocket>(std::move(s), 0.1, seed);
    };
  };
  auto& server = make_node(true, test_transport(), HmacSha256Key::random(), std::nullopt, false, lossy(kSeed));
  auto& client = make_node(false, test_transport(), HmacSha256Key::random(), std::nullopt, false, lossy(kSeed + 1));
  constexpr std::size_t kSize = 2 * 1000 * 1000;
  auto up = pattern(kSize, 5);
  auto down = pattern(kSize, 6);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto pair = co_await connect_pair(*client.endpoint, *server.endpoint, client_config(client, server.key.public_key));
    if (!pair) co_return false;
    co_return co_await exchange_on_one_stream(*pair, up, down);
  }(), std::chrono::seconds(120));
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace quorvel::quic::testing
