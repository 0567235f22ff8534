// An io pool whose threads can be started inside a network namespace: every socket its tasks open later (HTTP
// probes, relay connections, the interface monitor) then belongs to that namespace, not to the machine's.
#pragma once

#include <chrono>
#include <string>

#include "quic/tests/io_pool_fixture.hpp"
#include "zevo/src/netmon/tests/netns.hpp"

namespace zevo::net_report::testing {

class NetnsPoolFixture : public quorvel::quic::testing::IoPoolFixture {
 protected:
  // With `threads` 0 the pool waits for `start_threads_in`.
  NetnsPoolFixture(int threads, std::chrono::seconds run_limit) : IoPoolFixture(threads, run_limit) {}

  void start_threads_in(const std::string& netns, int n = 2) {
    netmon::testing::EnterNetns inside(netns);
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
};

}  // namespace zevo::net_report::testing
