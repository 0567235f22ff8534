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
using testing::key_of;

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}
std::string text(const std::vector<std::byte>& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The relay outlives the endpoints (bases go in reverse order), so they close while still connected.
struct RelayHolder {
  quorvel::testing::RelayFixture relay{{"--listen", "127.0.0.1:0"}};
};
class RelayEndpoint : public RelayHolder, public testing::EndpointFixture {};

TEST_F(RelayEndpoint, DialByIdAndRelayUrlExchangesStreamsAndDatagrams) {
  ASSERT_TRUE(relay.ready()) << relay.process->transcript();
  const RelayUrl url = RelayUrl::parse(relay.relay_url).value();
  auto server = bind(testing::test_builder(key_of(1), {"test/1"}).relay_map({url}));
  auto client = bind(testing::test_builder(key_of(2), {}).relay_map({url}));
  ASSERT_TRUE(server && client);

  struct Result {
    std::string error;
  };
  auto r = run([&]() -> asio::awaitable<Result> {
    Result r;
    auto acceptor = [&]() -> asio::awaitable<std::optional<Connection>> {
      auto incoming = co_await server->accept();
      if (!incoming) co_return std::nullopt;
      auto conn = co_await incoming->accept();
      if (!conn) co_return std::nullopt;
      co_return std::move(*conn);
    };
    EndpointAddr target(server->id(), {TransportAddr::relay(url)});
    auto [dialed, accepted] = co_await (client->connect(std::move(target), "test/1") && acceptor());
    if (!dialed) {
      r.error = "connect: " + dialed.error().to_string();
      co_return r;
    }
    if (!accepted) {
      r.error = std::string("accept failed");
      co_return r;
    }
    auto echo = [&]() -> asio::awaitable<bool> {
      auto s = co_await accepted->accept_bi();
      if (!s) co_return false;
      std::vector<std::byte> buf(5);
      if (!co_await s->recv.read_exact(buf)) co_return false;
      if (!co_await s->send.write_all(buf)) co_return false;
      co_return s->send.finish().has_value();
    };
    auto ask = [&]() -> asio::awaitable<std::string> {
      auto s = co_await dialed->open_bi();
      if (!s) co_return std::string("open_bi failed");
      auto out = bytes("hello");
      if (!co_await s->send.write_all(out) || !s->send.finish()) co_return std::string("write failed");
      std::vector<std::byte> back(5);
      if (!co_await s->recv.read_exact(back)) co_return std::string("read failed");
      co_return text(back);
    };
    auto [echo_ok, echoed] = co_await (echo() && ask());
    if (!echo_ok || echoed != "hello") {
      r.error = "stream: " + echoed;
      co_return r;
    }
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
