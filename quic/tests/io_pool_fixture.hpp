// An io_context run by a few threads for the length of one test, and bounded ways to wait on it.
#pragma once

#include "rt/log_span.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quorvel::quic::testing {

class IoPoolFixture : public ::testing::Test {
 protected:
  // `run_limit`: how long `run` waits when the caller names no limit.
  explicit IoPoolFixture(int threads = 2, std::chrono::seconds run_limit = std::chrono::seconds(30))
      : run_limit_(run_limit) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPoolFixture() override { stop_pool(); }

  // Ends the pool's threads; a fixture whose members must outlive the pool calls it from its own destructor.
  void stop_pool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Runs a coroutine on the pool and waits for it (bounded, so a hang fails instead of blocking the run).
  template <class T>
  T run(boost::asio::awaitable<T> a, std::chrono::seconds limit) {
    std::optional<T> out;
    auto body = [](boost::asio::awaitable<T> inner, std::optional<T>& result) -> boost::asio::awaitable<void> {
      result.emplace(co_await std::move(inner));
    };
    auto fut = boost::asio::co_spawn(quorvel::rt::carry_spans(io_.get_executor()), body(std::move(a), out), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    fut.get();
    return std::move(*out);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return run(std::move(a), run_limit_);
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

  static boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;

 private:
  std::chrono::seconds run_limit_;
};

}  // namespace quorvel::quic::testing
