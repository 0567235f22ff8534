// An io_context run by two threads, and a bounded way to run a coroutine on it.
#pragma once

#include "quic/tests/io_pool_fixture.hpp"

namespace zevo::testing {

// The transport tests' io pool, with the bound the socket and endpoint tests wait under.
class IoFixture : public quorvel::quic::testing::IoPoolFixture {
 protected:
  IoFixture() : IoPoolFixture(2, std::chrono::seconds(20)) {}

  void run_void(boost::asio::awaitable<void> a) {
    run([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<int> {
      co_await std::move(inner);
      co_return 0;
    }(std::move(a)));
  }
};

}  // namespace zevo::testing
