#include "quic/tests/fixture.hpp"

#include <numeric>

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

}  // namespace
}  // namespace quorvel::quic::testing
