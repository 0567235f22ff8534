// An io_context on two threads, and endpoints bound for tests: loopback-only traffic, an empty relay map, no
// address-lookup services and a DNS configuration of our own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "zevo/src/endpoint/endpoint.hpp"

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
      .bind_addr(bind_addr);
  return b;
}

class EndpointFixture : public ::testing::Test {
 protected:
  EndpointFixture() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~EndpointFixture() override {
    for (auto& ep : endpoints_)
      run([](Endpoint e) -> boost::asio::awaitable<int> {
        co_await e.close();
        co_return 0;
      }(ep));
    endpoints_.clear();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::optional<T> out;
    auto body = [](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
      result.emplace(co_await std::move(inner));
    };
    auto fut = boost::asio::co_spawn(io_.get_executor(), body(std::move(a), out), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    fut.get();
    return std::move(*out);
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

  // Polls `done` until it holds or the deadline passes.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  static EndpointAddr addr_of(const Endpoint& ep) {
    return EndpointAddr(ep.id(), {TransportAddr::ip(ep.bound_sockets().at(0))});
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<Endpoint> endpoints_;
};

}  // namespace zevo::testing
