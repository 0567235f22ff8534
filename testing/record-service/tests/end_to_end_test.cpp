// One endpoint publishes its record at the record-service fixture on loopback; another finds it by its id alone,
// over HTTP or through the fixture's DNS server, and connects.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/record-service/record_service.hpp"
#include "zevo/src/address_lookup/dns/dns_address_lookup.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_publisher.hpp"
#include "zevo/src/address_lookup/keyrec/keyrec_resolver.hpp"
#include "zevo/src/endpoint/tests/endpoint_fixture.hpp"

namespace zevo::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class EndToEnd : public EndpointFixture {
 protected:
  // The publisher of the node's preset, without its relay-only filter: on loopback there is no relay to publish.
  std::shared_ptr<AddressLookupBuilder> publisher() {
    auto b = std::make_shared<address_lookup::KeyrecPublisherBuilder>(RelayUrl::parse(records.url()).value());
    b->filter = std::nullopt;
    return lookup_builder(b);
  }

  // Dials `server` by id alone while it accepts; the dial's error text, or empty on success. Both connections
  // live until both sides are done, so neither side's drop closes the other's.
  std::string dial_by_id(Endpoint client, Endpoint server) {
    return run([](Endpoint client, Endpoint server) -> asio::awaitable<std::string> {
      auto accepting = [&]() -> asio::awaitable<std::optional<Connection>> {
        auto incoming = co_await server.accept();
        if (!incoming) co_return std::nullopt;
        auto c = co_await incoming->accept();
        if (!c) co_return std::nullopt;
        co_return std::move(*c);
      };
      auto [dialed, accepted] = co_await (client.connect(EndpointAddr(server.id()), "test/1") && accepting());
      if (!dialed) co_return dialed.error().to_string();
      if (!accepted) co_return "accept failed";
      co_return std::string();
    }(std::move(client), std::move(server)));
  }

  quorvel::testing::RecordService records{[] {
    quorvel::testing::RecordService::Options o;
    o.dns = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    return o;
  }()};
};

TEST_F(EndToEnd, AnEndpointFoundByItsIdAloneOverHttpAndOverDns) {
  auto server = bind(test_builder(key_of(1), {"test/1"}).address_lookup(publisher()));
  ASSERT_TRUE(server);
  ASSERT_TRUE(eventually([&] { return records.records() == 1; }, 20s)) << "the record was never published";

  auto over_http = bind(test_builder(key_of(2), {}).address_lookup(
      lookup_builder(std::make_shared<address_lookup::KeyrecResolverBuilder>(RelayUrl::parse(records.url()).value()))));
  ASSERT_TRUE(over_http);
  EXPECT_EQ(dial_by_id(*over_http, *server), "");
  EXPECT_GE(records.gets(), 1u);

  auto dns = test_builder(key_of(3), {})
                 .dns_resolver(dns_resolver_new(DnsConfig{{*records.dns_addr()}, {}}))
                 .address_lookup(lookup_builder(std::make_shared<address_lookup::DnsAddressLookupBuilder>("records.test.")));
  auto over_dns = bind(std::move(dns));
  ASSERT_TRUE(over_dns);
  EXPECT_EQ(dial_by_id(*over_dns, *server), "");
}

TEST_F(EndToEnd, AnIdNobodyPublishedFailsWithTheServicesErrors) {
  auto server = bind(test_builder(key_of(4), {"test/1"}));
  auto client = bind(test_builder(key_of(5), {}).address_lookup(
      lookup_builder(std::make_shared<address_lookup::KeyrecResolverBuilder>(RelayUrl::parse(records.url()).value()))));
  ASSERT_TRUE(server && client);
  auto r = run(client->connect(EndpointAddr(server->id()), "test/1"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Service 'keyrec' failed: Error resolving http request"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace zevo::testing
