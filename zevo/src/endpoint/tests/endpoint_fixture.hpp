// An io_context on two threads, and endpoints bound for tests: loopback-only traffic, an empty relay map, no
// address-lookup services and a DNS configuration of our own.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "zevo/src/endpoint/endpoint.hpp"
#include "zevo/src/socket/tests/io_fixture.hpp"

namespace zevo::testing {

inline SecretKey key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return SecretKey::from_bytes(seed);
}

// A builder that reaches nothing outside the machine.
inline Builder test_builder(std::optional<SecretKey> key, std::vector<std::string> alpns,
                            boost::asio::ip::udp::endpoint bind_addr = {boost::asio::ip::make_address("127.0.0.1"), 0}) {
  Builder b;
  if (key) b.secret_key(*key);
  b.alpns(std::move(alpns))
      .relay_map({})
      .clear_address_lookup()
      .dns_resolver(dns_resolver_new(DnsConfig{{boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 53)}, {}}))
      .bind_addr(bind_addr)
      .port_mapping(false);
  return b;
}

// The socket tests' io_context, plus the endpoints a test binds, closed before the io_context stops.
class EndpointFixture : public IoFixture {
 protected:
  ~EndpointFixture() override {
    for (auto& ep : endpoints_)
      run([](Endpoint e) -> boost::asio::awaitable<int> {
        co_await e.close();
        co_return 0;
      }(ep));
    endpoints_.clear();
  }

  // Binds and keeps the endpoint, so the fixture closes it.
  std::optional<Endpoint> bind(Builder b) {
    auto r = run(std::move(b).bind(io_.get_executor()));
    if (!r) {
      ADD_FAILURE() << "bind: " << r.error().to_string();
      return std::nullopt;
    }
    endpoints_.push_back(*r);
    return *r;
  }
  std::expected<Endpoint, BindError> try_bind(Builder b) {
    auto r = run(std::move(b).bind(io_.get_executor()));
    if (r) endpoints_.push_back(*r);
    return r;
  }

  static EndpointAddr addr_of(const Endpoint& ep) {
    return EndpointAddr(ep.id(), {TransportAddr::ip(ep.bound_sockets().at(0))});
  }

  std::vector<Endpoint> endpoints_;
};

}  // namespace zevo::testing
