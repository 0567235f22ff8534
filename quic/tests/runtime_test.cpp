/*
 * Runs coroutines through a Runtime on the fixture's io_context and checks how they are counted,
 * cancelled and waited for. Spawning raises a running total and a live count, and only the live
 * count falls again when a task ends. Cancelling closes the runtime: waiting tasks are aborted,
 * later spawns are dropped and registered callbacks fire. Waiting for tasks completes only after
 * that close, so each test that waits cancels first or uses shutdown, which does both.
 */
#include "quic/runtime.hpp"
#include "quic/tests/io_pool_fixture.hpp"

#include "rt/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RuntimeTest : public testing::IoPoolFixture {
 protected:
  // Blocks the calling thread until the coroutine finishes, so another thread must be running io_.
  void wait_tasks(Runtime& rt) {
    asio::co_spawn(io_, rt.wait_tasks(), asio::use_future).get();
  }
};

// Sets a flag when destroyed: shows when a task's frame is dropped.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { flag->store(true); }
};

TEST_F(RuntimeTest, TasksAreNumberedCountedAndAwaited) {
  auto rt = Runtime::create(io_.get_executor(), {});
  std::atomic<int> ran{0};
  // The coroutine reaches ran through the lambda object, so that object must outlive both tasks; a
  // temporary lambda with captures would leave them dangling.
  auto task = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    ++ran;
  };
  rt->spawn(task(1ms));
  rt->spawn(task(30ms));
  EXPECT_EQ(rt->spawned_tasks(), 2u);
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  // Polled separately, because a task increments ran before it has finished and left the live
  // count.
  EXPECT_TRUE(eventually([&] { return rt->live_tasks() == 0; }));
  // Waiting completes once the runtime is closed and no task is left.
  rt->cancel();
  wait_tasks(*rt);
}

TEST_F(RuntimeTest, SpawnAfterCancelDropsTheTaskBeforeReturningAndLogs) {
  // The log line is expected to carry the first five bytes of this id as hex, abcdef0123.
  auto rt = Runtime::create(io_.get_executor(), {0xab, 0xcd, 0xef, 0x01, 0x23});
  std::mutex m;
  std::vector<std::string> lines;
  rt::set_log_filter("zevo::runtime=debug");
  rt::set_log_output([&](std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  rt->cancel();
  std::atomic<bool> dropped{false};
  std::atomic<bool> started{false};
  auto task = [](std::atomic<bool>* s, DropFlag) -> asio::awaitable<void> {
    s->store(true);
    co_return;
  };
  rt->spawn(task(&started, DropFlag{&dropped}));
  EXPECT_TRUE(dropped.load());
  EXPECT_FALSE(started.load());
  // The output callback refers to locals, so it is removed before the first ASSERT, which could
  // return early and leave it installed.
  rt::set_log_output({});
  rt::set_log_filter("");
  std::lock_guard lock(m);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("runtime closed, dropping spawned task"), std::string::npos);
  EXPECT_NE(lines[0].find("abcdef0123"), std::string::npos);
}

TEST_F(RuntimeTest, CancelReachesAWaitingTaskAndWaitEndsWithTheLastTask) {
  auto rt = Runtime::create(io_.get_executor(), {});
  std::atomic<bool> aborted{false};
  std::atomic<bool> waiting_started{false};
  // State comes in as pointer parameters, which are copied into the coroutine frame; captures
  // would die with this temporary lambda.
  rt->spawn([](std::atomic<bool>* a, std::atomic<bool>* started) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    started->store(true);  // the cancel is posted to this task's strand, so it comes after the wait has begun
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    a->store(ec == asio::error::operation_aborted);
  }(&aborted, &waiting_started));
  // A task cancelled before its first step ends without running, so the test waits until it waits.
  ASSERT_TRUE(eventually([&] { return waiting_started.load(); }));
  ASSERT_EQ(rt->live_tasks(), 1u);
  // With a one-hour timer, only cancellation can make this future ready within the five seconds
  // allowed.
  auto waiting = asio::co_spawn(io_, rt->shutdown(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(aborted.load());
  EXPECT_EQ(rt->live_tasks(), 0u);
}

TEST_F(RuntimeTest, OnCancelRunsOnceAndAtOnceWhenAlreadyCancelled) {
  auto rt = Runtime::create(io_.get_executor(), {});
  int before = 0;
  int removed = 0;
  // Plain ints suffice because the counts are read right after cancel, which must therefore run
  // the callbacks before it returns.
  rt->on_cancel([&] { ++before; });
  auto key = rt->on_cancel([&] { ++removed; });
  rt->remove_on_cancel(key);
  rt->cancel();
  rt->cancel();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(removed, 0);
  int after = 0;
  rt->on_cancel([&] { ++after; });
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace quorvel::quic
