// An io_context on two threads, and endpoints bound for tests: loopback-only traffic, an empty relay map, no
// address-lookup services and a DNS configuration of our own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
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

inline std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> v(s.size());
  std::memcpy(v.data(), s.data(), s.size());
  return v;
}
inline std::string text(const std::vector<std::byte>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// One bidirectional stream: the dialer sends "hello", the acceptor echoes it. Gives what came back, or what failed.
inline boost::asio::awaitable<std::string> echo_hello(Connection& dialed, Connection& accepted) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto echo = [&]() -> boost::asio::awaitable<bool> {
    auto s = co_await accepted.accept_bi();
    if (!s) co_return false;
    std::vector<std::byte> buf(5);
    if (!co_await s->recv.read_exact(buf)) co_return false;
    if (!co_await s->send.write_all(buf)) co_return false;
    co_return s->send.finish().has_value();
  };
  auto ask = [&]() -> boost::asio::awaitable<std::string> {
    auto s = co_await dialed.open_bi();
    if (!s) co_return std::string("open_bi failed");
    auto out = bytes("hello");
    if (!co_await s->send.write_all(out) || !s->send.finish()) co_return std::string("write failed");
    std::vector<std::byte> back(5);
    if (!co_await s->recv.read_exact(back)) co_return std::string("read failed");
    co_return text(back);
  };
  auto [echoed_ok, echoed] = co_await (echo() && ask());
  co_return echoed_ok ? echoed : std::string("echo side failed");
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
