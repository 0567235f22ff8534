// Two endpoints that know each other only by endpoint id and relay URL connect through the relay fixture and
// exchange a stream and datagrams.
#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/relay/tests/fixtures.hpp"
#include "zevo/src/endpoint/tests/endpoint_fixture.hpp"

namespace zevo {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using testing::bytes;
using testing::key_of;
using testing::text;


// The relay outlives the endpoints (bases go in reverse order), so they close while still connected.
struct RelayHolder {
  // Port 0 lets the system pick a free port, so the URL is known only once the relay is ready and
  // must be read from relay_url.
  quorvel::testing::RelayFixture relay{{"--listen", "127.0.0.1:0"}};
};
class RelayEndpoint : public RelayHolder, public testing::EndpointFixture {};

TEST_F(RelayEndpoint, DialByIdAndRelayUrlExchangesStreamsAndDatagrams) {
  // Checked first because the URL below is taken from the running relay. The transcript shows why
  // a start failed.
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  const RelayUrl url = RelayUrl::parse(relay.relay_url).value();
  // The server is given the protocol the client will ask for. The client only dials, so its own
  // list stays empty. Different key numbers give the two endpoints different ids.
  auto server = bind(testing::test_builder(key_of(1), {"test/1"}).relay_map({url}));
  auto client = bind(testing::test_builder(key_of(2), {}).relay_map({url}));
  ASSERT_TRUE(server && client);

  // An empty error means success. Failures travel out as text because the ASSERT macros use a
  // plain return, which a coroutine does not allow.
  struct Result {
    std::string error;
  };
  auto r = run([&]() -> asio::awaitable<Result> {
    Result r;
    // Kept in a named variable because the coroutine reaches its captures through the lambda
    // object, which must live until the coroutine has finished.
    auto acceptor = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto incoming = co_await server->accept();
      if (!incoming) co_return std::nullopt;
      auto conn = co_await incoming->accept();
      if (!conn) co_return std::nullopt;
      co_return std::move(*conn);
    };
    // The target carries the relay URL and no IP address, so the client has to start through the
    // relay.
    EndpointAddr target(server->id(), {TransportAddr::relay(url)});
    // Both sides must run at the same time: the connect needs the server to accept, so awaiting
    // one before starting the other would stall. The operator resumes when both are done and
    // yields both results.
    auto [dialed, accepted] = co_await (client->connect(std::move(target), "test/1") && acceptor());
    if (!dialed) {
      r.error = "connect: " + dialed.error().to_string();
      co_return r;
    }
    if (!accepted) {
      r.error = std::string("accept failed");
      co_return r;
    }
    const std::string echoed = co_await testing::echo_hello(*dialed, *accepted);
    if (echoed != "hello") {
      r.error = "stream: " + echoed;
      co_return r;
    }
    // The datagrams are checked one way and then the other, each with its own text and error, so a
    // failure names the direction that broke.
    if (!dialed->send_datagram(bytes("ping"))) {
      r.error = std::string("send_datagram");
      co_return r;
    }
    auto d = co_await accepted->read_datagram();
    if (!d || text(*d) != "ping") {
      r.error = std::string("datagram to server lost");
      co_return r;
    }
    if (!accepted->send_datagram(bytes("pong"))) {
      r.error = std::string("send_datagram back");
      co_return r;
    }
    auto back = co_await dialed->read_datagram();
    if (!back || text(*back) != "pong") {
      r.error = std::string("datagram to client lost");
      co_return r;
    }
    dialed->close(0, "bye");
    co_return r;
  }());
  EXPECT_EQ(r.error, "") << relay.process->transcript();
}

}  // namespace
}  // namespace zevo
