/*
 * Runs QUIC endpoints against each other over loopback sockets and checks how they open, refuse,
 * validate, reset and close connections. A typical test makes its nodes, then runs a coroutine
 * that awaits the dialer's wait() together with the server's accept, because the dialer cannot
 * finish until the server has taken the attempt. Checks inside coroutines use EXPECT with
 * co_return, since the ASSERT macros expand to a plain return that a coroutine may not contain.
 * Where the network has to misbehave, the server's or client's socket is wrapped in one that
 * copies, redirects, drops or fails. Nodes belong to the fixture, which closes their endpoints
 * after the test body.
 */
#include "quic/tests/fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace quorvel::quic::testing {
namespace {

using EndpointFixture = QuicFixture;
using namespace boost::asio::experimental::awaitable_operators;


// All dials are started before the first is awaited, so the handshakes overlap on one pair of
// sockets. The counts are read after both endpoints report idle, when neither side can still be
// changing them.
TEST_F(EndpointFixture, FiveHundredConnectionsToOneEndpointCompleteAndClose) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  constexpr int kConnections = 500;
  auto cfg = client_config(client, server.key.public_key);
  std::atomic<int> accepted{0};
  auto done = run([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // The server accepts every attempt on its own task and keeps each connection until the client closes it.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      // The loop ends when accept() yields nothing, which is what a closed endpoint returns; here
      // that happens when the fixture shuts the server down.
      for (;;) {
        auto in = co_await server.endpoint->accept();
        if (!in) co_return;
        // Each attempt moves into its own task, so a slow handshake does not hold up the accept of
        // the next one. The lambda owns the attempt, because `in` of the loop is gone by the next
        // pass.
        asio::co_spawn(ex, [&, in = std::move(*in)]() mutable -> asio::awaitable<void> {
          auto conn = co_await in.accept();
          if (!conn) co_return;
          ++accepted;
          co_await conn->closed();
        }, asio::detached);
      }
    }, asio::detached);
    std::vector<Connecting> attempts;
    for (int i = 0; i < kConnections; ++i) {
      // A dial that fails at once is reported and left out, so the vector may hold fewer than 500
      // entries and the final comparison with kConnections then fails as well.
      auto c = client.endpoint->connect(server.addr(), cfg, "server");
      EXPECT_TRUE(c.has_value());
      if (c) attempts.push_back(std::move(*c));
    }
    int ok = 0;
    std::vector<Connection> conns;
    for (auto& a : attempts) {
      auto c = co_await a.wait();
      if (c) {
        ++ok;
        // The handles are collected and closed after the last attempt has been resolved, so the
        // endpoints have to carry the whole set at once rather than a few at a time.
        conns.push_back(*c);
      }
    }
    for (auto& c : conns) c.close(0, {});
    // Both sides must be idle before the coroutine returns: the server learns of each close from
    // the network, and its connection count would otherwise still be above zero.
    co_await client.endpoint->wait_idle();
    co_await server.endpoint->wait_idle();
    co_return ok;
  }(), std::chrono::seconds(120));
  EXPECT_EQ(done, kConnections);
  EXPECT_EQ(accepted.load(), kConnections);
  EXPECT_EQ(server.endpoint->connection_count(), 0u);
  EXPECT_EQ(client.endpoint->stats().connections_closed, static_cast<std::uint64_t>(kConnections));
}

std::vector<std::byte> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::byte>(n, std::byte(v)); }

// The second server shares the reset key and address of the first but none of its connections. A
// stateless reset carries a token that the client was given during the handshake, so the new
// endpoint can end the old connection only if the same key gives the same token again.
TEST_F(EndpointFixture, EndpointThatLostItsStateResetsThePeer) {
  auto key = HmacSha256Key::random();
  std::shared_ptr<CuttableSocket> server_socket;
  // The wrapper is kept in a variable of the test as well, since the endpoint sees it just as a
  // Socket and the test needs its cut() later.
  auto& server = make_node(true, test_transport(), key, std::nullopt, false, [&](std::shared_ptr<UdpSocket> s) {
    server_socket = std::make_shared<CuttableSocket>(std::move(s));
    return server_socket;
  });
  auto& client = make_node(false);
  auto server_addr = server.addr();
  std::optional<Connection> conn;
  run([&]() -> asio::awaitable<int> {
    auto connecting = client.endpoint->connect(server_addr, client_config(client, server.key.public_key), "server");
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
    EXPECT_TRUE(c && s) << (c ? std::string() : c.error().message()) << " / " << (s ? std::string() : s.error().message());
    // The connection is copied out because it has to outlive this coroutine and still be open when
    // the second server exists.
    if (c) conn = *c;
    // The server vanishes without a word (not even a reset of its own while it tears down)...
    server_socket->cut();
    // Order matters here: the socket is already cut, so nothing the ending tasks send reaches the
    // client. The tasks are then waited for, and closing the socket last frees the port for the
    // new node to bind.
    server.runtime->cancel();
    co_await server.runtime->wait_tasks();
    server.socket->close();
    co_return 0;
  }());
  ASSERT_TRUE(conn.has_value());
  // ...and comes back on the same port with the same reset key, knowing nothing of the connection.
  auto& reborn = make_node(true, test_transport(), key, server_addr);
  auto reason = run([&]() -> asio::awaitable<ConnectionError> {
    // On a loaded machine a late packet of the handshake can reach the new endpoint first and draw the reset.
    auto sent = conn->send_datagram(bytes(100, 1));
    EXPECT_TRUE(sent || sent.error().kind == SendDatagramError::Kind::ConnectionLost) << sent.error().message();
    co_return co_await conn->closed();
  }());
  EXPECT_EQ(reason.kind, ConnectionError::Kind::Reset) << reason.message();
  // At least one, not exactly one, because several late packets of the old connection may each
  // draw a reset.
  EXPECT_GE(reborn.endpoint->stats().stateless_resets_sent, 1u);
}

// Sends every long-header datagram several times over, as a client dialing over several paths at once does.
class CopyingSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override {
    std::vector<Transmit> out;
    for (const auto& t : transmits) {
      // The top bit of a QUIC packet's first byte marks a long header, the form used during the
      // handshake. A first byte of 0xc0 gives 0x80 and is copied; 0x40 gives 0 and is sent once.
      // Empty contents are tested first, so byte 0 is not read from them. Packets that follow in
      // the same datagram are not looked at and share its fate.
      const bool long_header = !t.contents.empty() && (std::to_integer<std::uint8_t>(t.contents[0]) & 0x80) != 0;
      out.insert(out.end(), long_header ? kCopies : 1, t);
    }
    return inner_->send(out);
  }

 private:
  // The total number sent, not the number of extras: one long-header datagram leaves as 16.
  static constexpr std::size_t kCopies = 16;
};

// Rounds run one after another, each with a client of its own. If a copy of an earlier Initial had
// opened another attempt, the next accept() would return it, and its remote address would be that
// of the earlier client.
TEST_F(EndpointFixture, CopiesOfAnAcceptedAttemptsInitialOpenNoSecondAttempt) {
  auto& server = make_node(true);
  auto copying = [](std::shared_ptr<UdpSocket> s) -> std::shared_ptr<Socket> {
    return std::make_shared<CopyingSocket>(std::move(s));
  };
  // A copy that slipped in while the attempt was being accepted would sit in the queue ahead of the next client.
  constexpr int kRounds = 40;
  // Pointers to nodes stay valid while more are made, because the fixture keeps them in a deque
  // and adds at the end.
  std::vector<Node*> clients;
  for (int i = 0; i < kRounds; ++i) clients.push_back(&make_node(false, test_transport(), HmacSha256Key::random(),
                                                                 std::nullopt, false, copying));
  // One more client, without copying, takes round 40 (counting from 0), so a stray attempt left by
  // the last copying client is noticed too.
  clients.push_back(&make_node(false));
  auto ok = run([&]() -> asio::awaitable<bool> {
    for (std::size_t round = 0; round < clients.size(); ++round) {
      auto& client = *clients[round];
      auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key), "server");
      auto in = co_await server.endpoint->accept();
      if (!in) co_return false;
      // This comparison is the actual check; the handshake below shows that the attempt found is
      // also a live one.
      EXPECT_EQ(in->remote_address(), client.addr()) << "round " << round;
      auto [c, s] = co_await (connecting->wait() && in->accept());
      EXPECT_TRUE(c && s) << "round " << round;
      if (!c || !s) co_return false;
      c->close(0, {});
    }
    co_return true;
  }(), std::chrono::seconds(120));
  EXPECT_TRUE(ok);
}

// The packet is built by hand and sent from a bare socket, since a client endpoint would offer a
// version the server knows. The answer is then taken apart byte by byte.
TEST_F(EndpointFixture, UnknownVersionGetsVersionNegotiationListingVersionOne) {
  auto& server = make_node(true);
  auto raw = UdpSocket::bind(io_.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(raw);
  // Long header, version 0x1a2a3a4a, DCID 8 bytes of 0xd1, SCID 8 bytes of 0x5c, padded to 1200 bytes.
  std::vector<std::uint8_t> pkt{0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8};
  pkt.insert(pkt.end(), 8, 0xd1);
  pkt.push_back(8);
  pkt.insert(pkt.end(), 8, 0x5c);
  // Padding matters: QUIC wants a client's first datagram to be at least 1200 bytes, and a server
  // need not answer a shorter one.
  pkt.resize(1200, 0);
  Transmit t{server.addr(), std::as_bytes(std::span(pkt)), std::nullopt, std::nullopt, 0};
  ASSERT_TRUE((*raw)->send(std::span(&t, 1)));
  std::vector<std::byte> storage(65535);
  RecvBuffer buf{storage, {}};
  std::size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got == 0 && std::chrono::steady_clock::now() < deadline) {
    // With no endpoint behind this socket, the test polls: the waker does nothing, and an error
    // counts as zero datagrams, so both cases are tried again until the five seconds are over.
    got = (*raw)->try_recv(std::span(&buf, 1), [] {}).value_or(0);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, 1u);
  std::span<const std::uint8_t> r(reinterpret_cast<const std::uint8_t*>(storage.data()), buf.meta.len);
  // First byte, version, DCID length, 8 bytes of DCID, SCID length, 8 bytes of SCID and at least
  // one version: 1 + 4 + 1 + 8 + 1 + 8 + 4 = 27 bytes. The fixed offsets below rely on this check.
  ASSERT_GE(r.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
  EXPECT_TRUE(r[0] & 0x80);
  EXPECT_EQ(r[1] | r[2] | r[3] | r[4], 0);  // version 0 marks version negotiation
  EXPECT_EQ(r[5], 8);
  EXPECT_EQ(r[6], 0x5c);  // our SCID comes back as its DCID
  // The SCID length sits at 14 (6 + 8), so the SCID starts at 15 and must be the DCID that was
  // sent.
  EXPECT_EQ(r[15], 0xd1);
  bool lists_v1 = false;
  // The list starts at 15 + 8 = 23 and holds four bytes per version. The bound drops an incomplete
  // entry at the end instead of reading past it.
  for (std::size_t i = 23; i + 4 <= r.size(); i += 4) {
    if (r[i] == 0 && r[i + 1] == 0 && r[i + 2] == 0 && r[i + 3] == 1) lists_v1 = true;
  }
  EXPECT_TRUE(lists_v1);
  EXPECT_EQ(server.endpoint->stats().version_negotiations_sent, 1u);
  (*raw)->close();
}

// In the first round the client has no token, so the server answers with a Retry and the client's
// second Initial proves its address. In the second round the stored token does that, so the retry
// count stays at 1 in both rounds while the address counts as validated each time.
TEST_F(EndpointFixture, RetryValidatesTheAddressAndTheNewTokenSparesTheNextRetry) {
  auto& server = make_node(true, test_transport(), HmacSha256Key::random(), std::nullopt, /*retry=*/true);
  auto& client = make_node(false);
  // One configuration serves both rounds on purpose: its token store carries the token from the
  // first connection to the second dial.
  auto cfg = client_config(client, server.key.public_key);
  auto ok = run([&]() -> asio::awaitable<bool> {
    for (int round = 0; round < 2; ++round) {
      auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
      auto in = co_await server.endpoint->accept();
      if (!in) co_return false;
      EXPECT_TRUE(in->remote_address_validated()) << "round " << round;
      auto [c, s] = co_await (connecting->wait() && in->accept());
      if (!c || !s) co_return false;
      // The next attempt must carry the server's NEW_TOKEN: wait until it has arrived.
      for (int i = 0; i < 1000 && cfg.token_store->size() == 0; ++i) co_await sleep(5ms);
      EXPECT_EQ(cfg.token_store->size(), 1u);
      c->close(0, {});
      // Checked in both rounds: 1 after the first shows that a Retry was really sent, and still 1
      // after the second shows that the token spared another.
      EXPECT_EQ(server.endpoint->stats().retries_sent, 1u) << "round " << round;
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The server turns the attempt down without accepting it, and the dialer must see a close by the
// transport rather than a timeout or an application close.
TEST_F(EndpointFixture, RefusedAttemptEndsTheDialerWithConnectionRefused) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto err = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key), "server");
    auto in = co_await server.endpoint->accept();
    EXPECT_TRUE(in.has_value());
    in->refuse();
    auto c = co_await connecting->wait();
    EXPECT_FALSE(c.has_value());
    co_return c ? ConnectionError{} : c.error();
  }());
  EXPECT_EQ(err.kind, ConnectionError::Kind::ConnectionClosed) << err.message();
  // 0x2 is CONNECTION_REFUSED among the QUIC transport error codes.
  EXPECT_EQ(err.code, 0x2u);
}

TEST_F(EndpointFixture, AttemptsPastTheTotalIncomingBufferAreRefused) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  // Room for the first Initial of two attempts (at least 1200 bytes each) and not of a third.
  ServerConfig tight;
  tight.tls = server.tls;
  tight.transport = test_transport();
  tight.alpn = {"test/1"};
  // Two Initials of 1200 bytes take 2400 and fit; a third would make 3600 and does not. Larger
  // first datagrams still fit in pairs up to 1500 bytes each.
  tight.incoming_buffer_total_bytes = 3000;
  // The limit has to be in place before the first dial, since the node was made with the default
  // buffer settings.
  server.endpoint->set_server_config(tight);
  auto outcome = run([&]() -> asio::awaitable<std::vector<bool>> {
    auto cfg = client_config(client, server.key.public_key);
    std::vector<Connecting> attempts;
    for (int i = 0; i < 3; ++i) attempts.push_back(*client.endpoint->connect(server.addr(), cfg, "server"));
    // The third is refused while the first two wait unaccepted; accepting them frees their room.
    auto third = co_await attempts[2].wait();
    // Slots 0 and 1 are filled in by the loop below; a fourth result is appended at the end for
    // the dial made after the room was freed.
    std::vector<bool> ok{false, false, third.has_value()};
    EXPECT_FALSE(third.has_value());
    if (!third) {
      EXPECT_EQ(third.error().code, 0x2u) << third.error().message();
    }
    for (int i = 0; i < 2; ++i) {
      auto [c, s] = co_await (attempts[i].wait() && accept_one(*server.endpoint));
      ok[i] = c.has_value() && s.has_value();
    }
    // With the two waiting attempts accepted, their bytes no longer count, so a new dial must get
    // through; without that release the endpoint would go on refusing.
    auto again = client.endpoint->connect(server.addr(), cfg, "server");
    auto [c, s] = co_await (again->wait() && accept_one(*server.endpoint));
    ok.push_back(c.has_value() && s.has_value());
    co_return ok;
  }());
  EXPECT_EQ(outcome, (std::vector<bool>{true, true, false, true}));
}

// The server's socket can redirect the alias to the client and counts how often it does so. The
// count must stay at zero: adopting the address changes what the connection reports, not where its
// packets go.
TEST_F(EndpointFixture, ServerPeerConnectionAdoptsTheMappedAddressAndKeepsItsCarrier) {
  const SocketAddr alias(asio::ip::make_address("fd15:70a:510b::7"), 12345);
  std::shared_ptr<AliasSocket> alias_socket;
  auto& server = make_node(true, test_transport(), HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             alias_socket = std::make_shared<AliasSocket>(std::move(s), alias);
                             return alias_socket;
                           });
  auto& client = make_node(false);
  // With a real target set, a packet wrongly sent to the alias would still arrive, so the test
  // would fail on the count and not by hanging.
  alias_socket->set_target(client.addr());
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto cfg = client_config(client, server.key.public_key);
    cfg.path_layer = PathLayerMode::Peer;
    auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint, peer_server_config(server)));
    if (!c || !s) co_return false;
    EXPECT_EQ(s->remote_address(), client.addr());  // the first real source, until the mapped address is adopted
    EXPECT_TRUE(s->adopt_mixed_remote(alias).has_value());
    EXPECT_EQ(s->remote_address(), alias);
    // Traffic in both directions goes on at once, streams and datagrams.
    auto stream = co_await c->open_bi();
    if (!stream) co_return false;
    // 3000 bytes do not fit into one packet of this connection, so each direction has to send
    // several after the adoption.
    auto ping = bytes(3000, 7);
    co_await stream->send.write_all(ping);
    stream->send.finish();
    auto ss = co_await s->accept_bi();
    if (!ss) co_return false;
    std::vector<std::byte> got(ping.size());
    if (!co_await ss->recv.read_exact(got) || got != ping) co_return false;
    co_await ss->send.write_all(ping);
    ss->send.finish();
    std::vector<std::byte> back(ping.size());
    if (!co_await stream->recv.read_exact(back) || back != ping) co_return false;
    auto d = bytes(1200, 3);
    // Each datagram is read before the next is sent, so none of them depends on how many the
    // receiver can queue.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(s->send_datagram(d).has_value());
      if (!co_await c->read_datagram()) co_return false;
    }
    EXPECT_FALSE(c->close_reason().has_value());
    EXPECT_FALSE(s->close_reason().has_value());
    // Nothing went to the mapped address itself: the path the client came from still carries the connection.
    EXPECT_EQ(alias_socket->aliased(), 0u);
    EXPECT_EQ(s->remote_address(), alias);
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// Each case makes a fresh connection between the same two nodes and tries the adoption on both
// ends. Success needs all three: the server side, the peer path layer and a connection not yet
// closed.
TEST_F(EndpointFixture, OnlyAnOpenServerPeerConnectionAdoptsAMappedAddress) {
  const SocketAddr alias(asio::ip::make_address("fd15:70a:510b::8"), 12345);
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto ok = run([&]() -> asio::awaitable<bool> {
    struct Case {
      const char* name;
      PathLayerMode mode;  // of both sides
      bool close_first;
      std::optional<RebindError::Kind> on_server;  // none: adopted
    };
    for (const Case& k : {Case{"open peer", PathLayerMode::Peer, false, std::nullopt},
                          Case{"plain", PathLayerMode::None, false, RebindError::Kind::NotServerPeerConnection},
                          Case{"closed", PathLayerMode::Peer, true, RebindError::Kind::Closed}}) {
      auto cfg = client_config(client, server.key.public_key);
      cfg.path_layer = k.mode;
      auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
      // The mode is given to the server as well, because the node's own configuration sets none
      // and the two ends are meant to match.
      auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint, peer_server_config(server, k.mode)));
      if (!c || !s) co_return false;
      if (k.close_first) s->close(0, {});
      auto on_client = c->adopt_mixed_remote(alias);
      auto on_server = s->adopt_mixed_remote(alias);
      // The client end is refused for its role in each case, including the one where the server's
      // adoption succeeds.
      EXPECT_EQ(on_client.error().kind, RebindError::Kind::NotServerPeerConnection) << k.name;
      EXPECT_EQ(on_server.has_value(), !k.on_server) << k.name;
      if (!on_server && k.on_server) {
        EXPECT_EQ(on_server.error().kind, *k.on_server) << k.name;
      }
      // A refused adoption must leave the reported address as it was.
      EXPECT_EQ(s->remote_address() == alias, !k.on_server) << k.name;
      c->close(0, {});
    }
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The client's socket swaps the alias for the server's real address on sending but leaves the
// source of received packets alone. The connection therefore sees replies from an address it never
// dialed and has to take them.
TEST_F(EndpointFixture, ClientPeerConnectionDialingAnAliasTakesRepliesFromTheRealAddress) {
  // The client dials an address that only its socket layer knows how to reach; the server answers from its real
  // address, which the client's connection never dialed.
  const SocketAddr alias(asio::ip::make_address("fd15:70a:510b::9"), 12345);
  std::shared_ptr<AliasSocket> alias_socket;
  auto& server = make_node(true);
  auto& client = make_node(false, test_transport(), HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             alias_socket = std::make_shared<AliasSocket>(std::move(s), alias);
                             return alias_socket;
                           });
  alias_socket->set_target(server.addr());
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto cfg = client_config(client, server.key.public_key);
    cfg.path_layer = PathLayerMode::Peer;
    auto connecting = client.endpoint->connect(alias, cfg, "server");
    if (!connecting) co_return false;
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint, peer_server_config(server)));
    if (!c || !s) co_return false;
    // The two addresses differ on purpose: the remote address stays the one dialed, while the last
    // source address shows where packets really came from.
    EXPECT_EQ(c->remote_address(), alias);
    EXPECT_EQ(c->last_source_address(), server.addr());
    // The fixed payload of a peer connection leaves 1310 bytes for a datagram.
    EXPECT_EQ(c->max_datagram_size(), std::optional<std::size_t>(1310));
    // A datagram of the full permitted size, sent from the server, shows that the largest payload
    // also arrives from the undialed address.
    auto d = bytes(1310, 4);
    EXPECT_TRUE(s->send_datagram(d).has_value());
    auto got = co_await c->read_datagram();
    co_return got && *got == d;
  }());
  EXPECT_TRUE(ok);
}

TEST_F(EndpointFixture, DualStackEndpointCompletesAHandshakeWithAnIpv4Server) {
  // Its socket reports the server's replies from ::ffff:127.0.0.1, not from the 127.0.0.1 that was dialed.
  auto probe = UdpSocket::bind(io_.get_executor(), SocketAddr(asio::ip::address_v6::any(), 0));
  // On a machine without IPv6 the bind fails, and the test is skipped rather than reported as
  // broken.
  if (!probe) GTEST_SKIP() << "no IPv6 socket here";
  (*probe)->close();
  auto& server = make_node(true);
  auto& client = make_node(false, test_transport(), HmacSha256Key::random(),
                           SocketAddr(asio::ip::address_v6::any(), 0));
  ASSERT_TRUE(client.addr().address().is_v6());
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto transport = test_transport();
    transport.handshake_timeout = 5s;
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key, transport),
                                               "server");
    if (!connecting) co_return false;
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
    if (!c || !s) co_return false;
    // Just the ports are compared: the client is bound to the unspecified IPv6 address, while the
    // server sees a concrete IPv4 source.
    EXPECT_EQ(s->remote_address().port(), client.addr().port());
    auto d = bytes(100, 7);
    EXPECT_TRUE(c->send_datagram(d).has_value());
    auto got = co_await s->read_datagram();
    co_return got && *got == d;
  }());
  EXPECT_TRUE(ok);
}

// Closing the server endpoint has to reach four places: the peer learns the code and reason, a
// later accept() yields nothing, a later connect() is refused, and wait_idle() returns.
TEST_F(EndpointFixture, EndpointCloseEndsConnectionsAcceptAndConnect) {
  auto& server = make_node(true);
  auto& client = make_node(false);
  auto cfg = client_config(client, server.key.public_key);
  auto ok = run([&]() -> asio::awaitable<bool> {
    auto connecting = client.endpoint->connect(server.addr(), cfg, "server");
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
    if (!c || !s) co_return false;
    std::array<std::uint8_t, 4> reason{'d', 'o', 'w', 'n'};
    server.endpoint->close(42, reason);
    auto seen = co_await c->closed();
    EXPECT_EQ(seen.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(seen.code, 42u);
    EXPECT_EQ(std::string(seen.reason.begin(), seen.reason.end()), "down");
    EXPECT_FALSE((co_await server.endpoint->accept()).has_value());
    auto again = server.endpoint->connect(client.addr(), cfg, "client");
    EXPECT_FALSE(again.has_value());
    if (!again) {
      EXPECT_EQ(again.error().kind, ConnectError::Kind::EndpointStopping);
    }
    co_await server.endpoint->wait_idle();
    co_return true;
  }());
  EXPECT_TRUE(ok);
}

// The socket is bound but never read. A port with no socket could draw an unreachable error from
// the system; here the packets just vanish, so the handshake timeout has to end the dial.
TEST_F(EndpointFixture, HandshakeWithNobodyListeningTimesOut) {
  auto& client = make_node(false);
  auto silent = UdpSocket::bind(io_.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(silent);
  auto transport = test_transport();
  transport.handshake_timeout = 300ms;
  // No key is expected of the server, since none will ever answer.
  auto cfg = client_config(client, std::nullopt, transport);
  auto err = run([&]() -> asio::awaitable<ConnectionError> {
    auto connecting = client.endpoint->connect(*(*silent)->local_addr(), cfg, "nobody");
    EXPECT_TRUE(connecting.has_value());
    auto c = co_await connecting->wait();
    co_return c ? ConnectionError{} : c.error();
  }());
  EXPECT_EQ(err.kind, ConnectionError::Kind::TimedOut) << err.message();
  (*silent)->close();
}

// Both addresses are refused by connect() itself, before a connection exists, which the count at
// the end confirms.
TEST_F(EndpointFixture, ConnectRefusesAddressesThatCannotBeDialed) {
  auto& client = make_node(false);
  auto cfg = client_config(client, std::nullopt);
  struct Case {
    const char* name;
    SocketAddr addr;
  };
  const std::array<Case, 2> cases{{{"port 0", SocketAddr(asio::ip::make_address("127.0.0.1"), 0)},
                                   {"unspecified", SocketAddr(asio::ip::address_v4::any(), 4433)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client.endpoint->connect(c.addr, cfg, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ConnectError::Kind::InvalidRemoteAddress);
  }
  EXPECT_EQ(client.endpoint->connection_count(), 0u);
}

// Pairs of values on either side of a limit show where it lies: 1199 fails and 1200 passes for the
// sent payload, and one connection id fails where two pass. 65528 is one more than the largest UDP
// payload QUIC allows, 65527.
TEST_F(EndpointFixture, TransportValuesNgtcp2CannotUseAreRefusedBeforeAnythingStarts) {
  auto& client = make_node(false);
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*change)(TransportConfig&);
    bool valid;
  };
  const std::array<Case, 7> cases{{
      {"payload 1199", [](TransportConfig& t) { t.max_tx_udp_payload_size = 1199; }, false},
      {"payload 1200", [](TransportConfig& t) { t.max_tx_udp_payload_size = 1200; }, true},
      {"payload 65528", [](TransportConfig& t) { t.max_tx_udp_payload_size = 65528; }, false},
      {"accepted payload 1199", [](TransportConfig& t) { t.max_udp_payload_size = 1199; }, false},
      {"one connection id", [](TransportConfig& t) { t.active_connection_id_limit = 1; }, false},
      {"two connection ids", [](TransportConfig& t) { t.active_connection_id_limit = 2; }, true},
      {"zero keep-alive", [](TransportConfig& t) { t.keep_alive_interval = Duration::zero(); }, false},
  }};
  // Nothing has to listen there: connect() judges the configuration before any reply, so the valid
  // cases pass as soon as the dial has started.
  const SocketAddr somewhere(asio::ip::make_address("127.0.0.1"), 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = test_transport();
    c.change(t);
    auto r = client.endpoint->connect(somewhere, client_config(client, std::nullopt, t), "x");
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().kind, ConnectError::Kind::InvalidTransportConfig);
    }
  }
  // A server configuration with such a value is refused when the endpoint is made.
  ServerConfig sc;
  sc.tls = client.tls;
  sc.transport.max_tx_udp_payload_size = 1000;
  EndpointConfig ec;
  ec.reset_key = HmacSha256Key::random();
  // Called directly, not through make_node, which takes success for granted and dereferences the
  // result.
  auto ep = Endpoint::create(ec, sc, client.socket, client.runtime);
  ASSERT_FALSE(ep.has_value());
  EXPECT_EQ(ep.error().kind, ConnectError::Kind::InvalidTransportConfig);
}

// Receives normally until told to fail, then reports a socket error on every receive.
class BreakableSocket final : public WrappedSocket {
 public:
  using WrappedSocket::WrappedSocket;
  // Sets a flag and wakes nobody, so a receive loop that is waiting notices the failure at its
  // next try_recv. Sending goes on working.
  void break_receiving() { broken_ = true; }
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& w) override {
    if (broken_) return std::unexpected(SocketError{SocketError::Kind::Io, {}, "broken"});
    return inner_->try_recv(bufs, w);
  }

 private:
  // Atomic because the test's coroutine sets it while a receive loop may read it on another pool
  // thread.
  std::atomic<bool> broken_{false};
};

// One failed receive must end all that depends on the endpoint: the open connection, a reader
// waiting on it, later accepts and the runtime's tasks.
TEST_F(EndpointFixture, ReceiveFailureEndsEveryConnectionAndTaskOfTheEndpoint) {
  std::shared_ptr<BreakableSocket> breakable;
  auto& server = make_node(true, test_transport(), HmacSha256Key::random(), std::nullopt, false,
                           [&](std::shared_ptr<UdpSocket> s) {
                             breakable = std::make_shared<BreakableSocket>(std::move(s));
                             return breakable;
                           });
  auto& client = make_node(false);
  auto result = run([&]() -> asio::awaitable<bool> {
    auto connecting = client.endpoint->connect(server.addr(), client_config(client, server.key.public_key), "server");
    auto [c, s] = co_await (connecting->wait() && accept_one(*server.endpoint));
    if (!c || !s) co_return false;
    breakable->break_receiving();
    // Any datagram wakes the server's receive loop, which then meets the error; a reader waiting on the server's
    // connection must be woken too.
    EXPECT_TRUE(c->send_datagram(bytes(10, 3)).has_value());
    // Both are awaited together, so the coroutine goes on only once the reader has been woken too;
    // a reader left asleep would keep the test from finishing.
    auto [reason, read] = co_await (s->closed() && s->read_datagram());
    EXPECT_FALSE(read.has_value());
    // LocallyClosed, because the server ended the connection itself and the client sent no close.
    EXPECT_EQ(reason.kind, ConnectionError::Kind::LocallyClosed);
    EXPECT_FALSE((co_await server.endpoint->accept()).has_value());
    co_await server.endpoint->wait_idle();
    co_return true;
  }());
  EXPECT_TRUE(result);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Tasks may still be winding down when the endpoint reports idle, so the count gets up to five
  // seconds to reach zero before it is checked.
  while (server.runtime->live_tasks() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(server.runtime->live_tasks(), 0u);
}

}  // namespace
}  // namespace quorvel::quic::testing
