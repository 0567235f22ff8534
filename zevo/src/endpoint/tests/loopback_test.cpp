// Two endpoints on loopback: connecting by id and direct address, identity, protocols, hooks, closed endpoints.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <thread>

#include "zevo/src/endpoint/tests/endpoint_fixture.hpp"
#include "zevo/src/endpoint/static_lookup.hpp"
#include "zevo/src/endpoint/tests/socket_probe.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
namespace quic = quorvel::quic;
using namespace boost::asio::experimental::awaitable_operators;
using testing::key_of;
using testing::test_builder;
using testing::bytes;
using testing::text;


using DialAndAccept = std::pair<std::expected<Connection, ConnectError>, std::expected<Connection, ConnectingError>>;

class Loopback : public testing::EndpointFixture {
 protected:
  // Dials `to` from `client` while `server` accepts the incoming attempt; gives both outcomes.
  DialAndAccept dial_and_accept(Endpoint client, Endpoint server, EndpointAddr to, std::string alpn) {
    return run([](Endpoint client, Endpoint server, EndpointAddr to, std::string alpn) -> asio::awaitable<DialAndAccept> {
      auto acceptor = [&]() -> asio::awaitable<std::expected<Connection, ConnectingError>> {
        auto incoming = co_await server.accept();
        co_return co_await incoming->accept();
      };
      auto [d, a] = co_await (client.connect(std::move(to), std::move(alpn)) && acceptor());
      co_return DialAndAccept{std::move(d), std::move(a)};
    }(std::move(client), std::move(server), std::move(to), std::move(alpn)));
  }
};

TEST_F(Loopback, DialByIdAndAddressExchangesStreamsAndDatagramsUnderBothKeys) {
  const auto server_key = key_of(1), client_key = key_of(2);
  auto server = bind(test_builder(server_key, {"test/1", "test/2"}));
  auto client = bind(test_builder(client_key, {}));
  ASSERT_TRUE(server && client);

  struct Result {
    std::string error;
    std::optional<EndpointId> dialer_sees, acceptor_sees;
    std::string dialer_alpn, acceptor_alpn;
    std::optional<TransportsAddr> incoming_from;
    std::string echoed, to_server_datagram, to_client_datagram;
    std::optional<SelectedPathInfo> dialer_path, acceptor_path;
  };
  auto r = run([&]() -> asio::awaitable<Result> {
    Result r;
    auto acceptor = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto incoming = co_await server->accept();
      if (!incoming) co_return std::nullopt;
      r.incoming_from = incoming->remote_addr();
      auto conn = co_await incoming->accept();
      if (!conn) {
        r.error = "accept: " + conn.error().to_string();
        co_return std::nullopt;
      }
      co_return std::move(*conn);
    };
    auto [dialed, accepted] = co_await (client->connect(testing::EndpointFixture::addr_of(*server), "test/2") && acceptor());
    if (!dialed) {
      r.error = "connect: " + dialed.error().to_string();
      co_return r;
    }
    if (!accepted) co_return r;
    r.dialer_sees = dialed->remote_id();
    r.acceptor_sees = accepted->remote_id();
    r.dialer_alpn = dialed->alpn();
    r.acceptor_alpn = accepted->alpn();

    // One bidirectional stream: the acceptor echoes what it reads.
    r.echoed = co_await testing::echo_hello(*dialed, *accepted);

    if (!dialed->send_datagram(bytes("ping"))) {
      r.error = "send_datagram to server";
      co_return r;
    }
    if (auto d = co_await accepted->read_datagram()) r.to_server_datagram = text(*d);
    if (!accepted->send_datagram(bytes("pong"))) {
      r.error = "send_datagram to client";
      co_return r;
    }
    if (auto d = co_await dialed->read_datagram()) r.to_client_datagram = text(*d);
    r.dialer_path = dialed->selected_path_info();
    r.acceptor_path = accepted->selected_path_info();
    dialed->close(0, "bye");
    co_return r;
  }());
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.dialer_sees && r.acceptor_sees);
  EXPECT_EQ(*r.dialer_sees, server_key.public_key());
  EXPECT_EQ(*r.acceptor_sees, client_key.public_key());
  EXPECT_EQ(r.dialer_alpn, "test/2");
  EXPECT_EQ(r.acceptor_alpn, "test/2");
  EXPECT_EQ(r.echoed, "hello");
  EXPECT_EQ(r.to_server_datagram, "ping");
  EXPECT_EQ(r.to_client_datagram, "pong");
  // Both sides carry the connection on the direct path, with a measured round trip (well under a second here).
  for (const auto& p : {r.dialer_path, r.acceptor_path}) {
    ASSERT_TRUE(p);
    EXPECT_EQ(p->kind, PathKind::Ip);
    EXPECT_LT(p->rtt_ms, 1000u);
  }
  // A direct IPv4 peer is reported in its IPv4 form, not the IPv4-mapped one the transport sees.
  ASSERT_TRUE(r.incoming_from);
  const auto* from = std::get_if<asio::ip::udp::endpoint>(&*r.incoming_from);
  ASSERT_NE(from, nullptr) << transports_addr_debug(*r.incoming_from);
  EXPECT_EQ(*from, client->bound_sockets().at(0));
}

// The dialer names an id; a server that holds another key fails the TLS check, and the acceptor, whose attempt
// fails too, never hands out a connection.
TEST_F(Loopback, DialingTheRightAddressWithAnotherIdFailsWithTheTlsError) {
  auto server = bind(test_builder(key_of(1), {"test/1"}));
  auto client = bind(test_builder(key_of(2), {}));
  ASSERT_TRUE(server && client);
  const auto wrong = key_of(3).public_key();

  auto addr = EndpointAddr(wrong, {TransportAddr::ip(server->bound_sockets().at(0))});
  auto [dialed, accepted] = dial_and_accept(*client, *server, addr, "test/1");
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().kind, ConnectError::Kind::Connecting);
  ASSERT_TRUE(dialed.error().connecting);
  EXPECT_EQ(dialed.error().connecting->kind, ConnectingError::Kind::ConnectionError);
  // TLS alert 42 (bad certificate) as a QUIC CRYPTO_ERROR.
  EXPECT_EQ(dialed.error().connecting->connection.code, 0x100u + 42);
  EXPECT_EQ(dialed.error().to_string(), "ConnectError::Connecting: ConnectingError::ConnectionError: " +
                                            dialed.error().connecting->connection.message());
  EXPECT_FALSE(accepted);
}

TEST_F(Loopback, AProtocolTheAcceptorDoesNotOfferIsRefused) {
  auto server = bind(test_builder(key_of(1), {"test/1"}));
  auto client = bind(test_builder(key_of(2), {}));
  ASSERT_TRUE(server && client);
  auto [dialed, accepted] = dial_and_accept(*client, *server, addr_of(*server), "other/1");
  ASSERT_FALSE(dialed);
  ASSERT_TRUE(dialed.error().connecting);
  EXPECT_EQ(dialed.error().connecting->kind, ConnectingError::Kind::ConnectionError);
  // TLS alert 120 (no application protocol).
  EXPECT_EQ(dialed.error().connecting->connection.code, 0x100u + 120);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, ConnectingError::Kind::ConnectionError);
}

// The checks before anything reaches the socket, in their order: closed, hooks, own id, empty ALPN.
class CountingHook final : public EndpointHooks {
 public:
  CountingHook(BeforeConnectOutcome answer, std::optional<AfterHandshakeOutcome> after = std::nullopt)
      : answer_(answer), after_(std::move(after)) {}
  asio::awaitable<BeforeConnectOutcome> before_connect(const EndpointAddr&, std::string_view) override {
    ++asked;
    co_return answer_;
  }
  asio::awaitable<AfterHandshakeOutcome> after_handshake(const Connection&) override {
    ++asked_after;
    co_return after_.value_or(AfterHandshakeOutcome::accepted());
  }
  std::atomic<int> asked{0}, asked_after{0};

 private:
  BeforeConnectOutcome answer_;
  std::optional<AfterHandshakeOutcome> after_;
};

TEST_F(Loopback, ChecksBeforeDialingFailInTheirOrder) {
  auto hook = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept);
  auto b = test_builder(key_of(1), {"test/1"});
  b.hook(hook);
  auto ep = bind(std::move(b));
  ASSERT_TRUE(ep);
  const auto other = EndpointAddr(key_of(9).public_key(), {TransportAddr::ip(ep->bound_sockets().at(0))});
  const auto self = EndpointAddr(ep->id());
  using K = ConnectWithOptsError::Kind;
  struct Case {
    const char* name;
    EndpointAddr addr;
    std::string alpn;
    K expected;
    const char* text;
  };
  const std::vector<Case> open_cases = {
      {"own id", self, "test/1", K::SelfConnect, "ConnectError::Connect: Connecting to ourself is not supported"},
      {"empty alpn", other, "", K::InvalidAlpn, "ConnectError::Connect: Invalid ALPN"},
      {"own id and empty alpn", self, "", K::SelfConnect, "ConnectError::Connect: Connecting to ourself is not supported"},
  };
  for (const auto& c : open_cases) {
    SCOPED_TRACE(c.name);
    const int before = hook->asked;
    auto r = run(ep->connect(c.addr, c.alpn));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().connect);
    EXPECT_EQ(r.error().connect->kind, c.expected);
    EXPECT_EQ(r.error().to_string(), c.text);
    EXPECT_EQ(hook->asked, before + 1);  // the hooks come before these checks
  }
  // A one-byte protocol passes the checks (and then fails to reach anyone at a wrong id).
  auto one = run(ep->connect_with_opts(other, "x", {}));
  EXPECT_TRUE(one.has_value());

  run([](Endpoint e) -> asio::awaitable<int> {
    co_await e.close();
    co_return 0;
  }(*ep));
  for (const auto& c : open_cases) {
    SCOPED_TRACE(std::string("closed: ") + c.name);
    const int before = hook->asked;
    auto r = run(ep->connect(c.addr, c.alpn));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "ConnectError::Connect: Endpoint is closed");
    EXPECT_EQ(hook->asked, before);  // no hook is asked on a closed endpoint
  }
  EXPECT_FALSE(run(ep->accept()).has_value());
}

TEST_F(Loopback, AFirstHookThatRejectsEndsTheAskingBeforeTheSocketIsAsked) {
  auto first = std::make_shared<CountingHook>(BeforeConnectOutcome::Reject);
  auto second = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept);
  auto b = test_builder(key_of(1), {});
  b.hook(first).hook(second);
  auto ep = bind(std::move(b));
  ASSERT_TRUE(ep);
  auto r = run(ep->connect(EndpointAddr(key_of(5).public_key()), "test/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ConnectError::Connect: Connection was rejected locally");
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);
}

TEST_F(Loopback, AnAfterHandshakeRejectionClosesWithItsCodeAndReason) {
  auto rejecting = std::make_shared<CountingHook>(BeforeConnectOutcome::Accept,
                                                  AfterHandshakeOutcome::rejected(7, "no"));
  auto b = test_builder(key_of(1), {"test/1"});
  b.hook(rejecting);
  auto server = bind(std::move(b));
  auto client = bind(test_builder(key_of(2), {}));
  ASSERT_TRUE(server && client);
  auto [dialed, accepted] = dial_and_accept(*client, *server, addr_of(*server), "test/1");
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().kind, ConnectingError::Kind::LocallyRejected);
  EXPECT_EQ(rejecting->asked_after, 1);
  if (!dialed) {
    // The close can overtake the handshake's confirmation; then the dial itself carries the reason.
    EXPECT_EQ(dialed.error().to_string(), "ConnectError::Connecting: ConnectingError::ConnectionError: closed by peer: 7 (no)");
    return;
  }
  auto reason = run(dialed->closed());
  EXPECT_EQ(reason.kind, quic::ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(reason.code, 7u);
  EXPECT_EQ(std::string(reason.reason.begin(), reason.reason.end()), "no");
  // Asked again, closed gives the same reason at once.
  EXPECT_EQ(run(dialed->closed()), reason);
}

// A socket actor that is gone turns into an internal-consistency error on both paths, and never a hang.
TEST_F(Loopback, AStoppedSocketActorFailsConnectingAndCompletingWithoutHanging) {
  auto server = bind(test_builder(key_of(1), {"test/1"}));
  auto client = bind(test_builder(key_of(2), {}));
  auto broken = bind(test_builder(key_of(3), {}));
  ASSERT_TRUE(server && client && broken);
  testing::stop_socket_actor(*broken->socket());
  auto dialed = run(broken->connect(addr_of(*server), "test/1"));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().to_string(), "ConnectError::Connect: Internal consistency error: endpoint state actor stopped");

  testing::stop_socket_actor(*server->socket());
  auto [d, a] = dial_and_accept(*client, *server, addr_of(*server), "test/1");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), "internal consistency error: endpoint state actor stopped");
  // The dialer's handshake had completed; the acceptor let the connection go, so the dialer sees it closed.
  if (d) {
    auto reason = run(d->closed());
    EXPECT_NE(reason.kind, quic::ConnectionError::Kind::LocallyClosed) << reason.message();
  }
}

// The node dials by id alone: without any address the socket cannot resolve the remote; a lookup table that knows
// the id's address makes the same dial succeed, on the same remote's actor that failed before.
TEST_F(Loopback, ADialByIdAloneNeedsAnAddressFromLookup) {
  auto server = bind(test_builder(key_of(1), {"test/1"}));
  auto table = std::make_shared<StaticAddressLookup>();
  auto b = test_builder(key_of(2), {});
  b.address_lookup(table);
  auto client = bind(std::move(b));
  auto plain = bind(test_builder(key_of(3), {}));
  ASSERT_TRUE(server && client && plain);
  const EndpointAddr id_only(server->id());

  auto none = run(plain->connect(id_only, "test/1"));
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().connect);
  EXPECT_EQ(none.error().connect->kind, ConnectWithOptsError::Kind::NoAddress);
  EXPECT_EQ(none.error().to_string(), "ConnectError::Connect: No addressing information available: No address lookup "
                                      "configured");

  // The remote's actor looks the id up and answers with the services' own error; a later dial asks again.
  auto unknown = run(client->connect(id_only, "test/1"));
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().connect && unknown.error().connect->no_address);
  EXPECT_EQ(unknown.error().connect->no_address->message(),
            "All address lookup services failed or produced no results\n"
            "    Service 'static' failed: no addresses known");
  table->add(addr_of(*server));
  auto [d, a] = dial_and_accept(*client, *server, id_only, "test/1");
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(d->remote_id(), server->id());
  EXPECT_EQ(a->remote_id(), client->id());
}

TEST_F(Loopback, ADialOverIpv6ReachesTheAcceptorsIpv6Socket) {
  const asio::ip::udp::endpoint v6_any(asio::ip::make_address("::"), 0);
  auto server = bind(test_builder(key_of(1), {"test/1"}, v6_any));
  auto client = bind(test_builder(key_of(2), {}, v6_any));
  ASSERT_TRUE(server && client);
  std::optional<asio::ip::udp::endpoint> target;
  for (const auto& s : server->bound_sockets())
    if (s.address().is_v6()) target = asio::ip::udp::endpoint(asio::ip::make_address("::1"), s.port());
  ASSERT_TRUE(target);
  EndpointAddr addr(server->id());
  addr.addrs.insert(TransportAddr::ip(*target));
  auto [d, a] = dial_and_accept(*client, *server, addr, "test/1");
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->remote_id(), client->id());
}

TEST_F(Loopback, BindWithoutAKeyMakesAFreshOneEachTime) {
  auto a = bind(test_builder(std::nullopt, {}));
  auto b = bind(test_builder(std::nullopt, {}));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  EXPECT_NE(a->id(), key_of(1).public_key());
}

TEST_F(Loopback, ABindAddressInUseFailsWithTheSocketsText) {
  auto first = bind(test_builder(key_of(1), {}));
  ASSERT_TRUE(first);
  auto r = try_bind(test_builder(key_of(2), {}, first->bound_sockets().at(0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BindError::Kind::Sockets);
  EXPECT_EQ(r.error().message(), "Failed to bind sockets");
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to bind sockets: ")) << r.error().to_string();
}

// The relay map (empty here) gives the endpoint a report client inside its socket; nothing it holds may keep the
// socket alive after close, or the port stays taken until the process ends.
TEST_F(Loopback, AClosedEndpointWithARelayMapLetsGoOfItsPort) {
  boost::asio::ip::udp::endpoint port;
  {
    auto first = run(test_builder(key_of(1), {}).bind(io_.get_executor()));
    ASSERT_TRUE(first) << first.error().to_string();
    port = first->bound_sockets().at(0);
    run([](Endpoint e) -> asio::awaitable<int> {
      co_await e.close();
      co_return 0;
    }(std::move(*first)));
  }
  bool bound = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !bound && std::chrono::steady_clock::now() < deadline;) {
    bound = try_bind(test_builder(key_of(2), {}, port)).has_value();
    if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(bound) << "port " << port << " still taken after close";
}

}  // namespace
}  // namespace zevo
