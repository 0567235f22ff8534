#include "quic/deadline_queue.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::quic {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An io_context run by two threads for the length of one test, and a log of which key woke when.
class Queue : public ::testing::Test {
 protected:
  Queue() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Queue() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  DeadlineQueue& queue() { return DeadlineQueue::of(io_.get_executor()); }

  DeadlineQueue::Key add_logged(int name) {
    return queue().add([this, name] {
      std::lock_guard lock(mutex_);
      woke_.push_back({name, Clock::now()});
    });
  }
  std::vector<std::pair<int, Clock::time_point>> woke() {
    std::lock_guard lock(mutex_);
    return woke_;
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::vector<std::pair<int, Clock::time_point>> woke_;
};

// Deadlines that fall together are served by one timer wake, each exactly once and never before its time, and
// one queue serves every user of the context.
TEST_F(Queue, DeadlinesThatFallTogetherAreServedByOneWakeNeverEarly) {
  EXPECT_EQ(&queue(), &DeadlineQueue::of(io_.get_executor()));
  const auto at = Clock::now() + 80ms;
  for (int i = 0; i < 50; ++i) queue().arm(add_logged(i), at);
  EXPECT_EQ(queue().armed(), 50u);
  ASSERT_TRUE(eventually([&] { return woke().size() >= 50; }));
  std::this_thread::sleep_for(50ms);
  const auto log = woke();
  ASSERT_EQ(log.size(), 50u) << "each deadline wakes its entry once";
  std::vector<bool> seen(50, false);
  for (const auto& [name, when] : log) {
    EXPECT_GE(when, at) << "entry " << name << " woke early";
    seen[static_cast<std::size_t>(name)] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 50);
  EXPECT_EQ(queue().armed(), 0u);
  EXPECT_FALSE(queue().timer_expiry()) << "nothing armed, no timer";
}

// Moving a deadline earlier re-arms the timer at once; moving it later or away never fires it at the old time;
// a removed entry never wakes; the queue's timer waits for the exact earliest deadline (no rounding).
TEST_F(Queue, MovedAndRemovedDeadlines) {
  const auto t0 = Clock::now();
  const auto far = add_logged(1), later = add_logged(2), gone = add_logged(3), off = add_logged(4), exact = add_logged(5);
  queue().arm(far, t0 + 1h);
  queue().arm(later, t0 + 400ms);
  queue().arm(gone, t0 + 400ms);
  queue().arm(off, t0 + 400ms);
  queue().remove(gone);
  queue().disarm(off);
  queue().arm(later, t0 + 1500ms);
  const auto odd = t0 + 1123457us;  // off every grid
  queue().arm(exact, odd);
  queue().arm(far, t0 + 600ms);  // from an hour to 600 ms: the timer must move forward
  EXPECT_EQ(queue().timer_expiry(), t0 + 400ms) << "a later move leaves the timer; it fires once for nothing";
  ASSERT_TRUE(eventually([&] { return woke().size() >= 3; }));
  std::this_thread::sleep_for(100ms);
  const auto log = woke();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].first, 1);
  EXPECT_GE(log[0].second, t0 + 600ms);
  EXPECT_EQ(log[1].first, 5);
  EXPECT_GE(log[1].second, odd);
  EXPECT_EQ(log[2].first, 2);
  EXPECT_GE(log[2].second, t0 + 1500ms);
}

// A wake may arm its own entry again (a driver's next deadline): a periodic entry keeps firing and is never lost
// among entries that come and go around it.
TEST_F(Queue, AnEntryArmedFromItsOwnWakeKeepsFiring) {
  std::atomic<int> ticks{0};
  DeadlineQueue::Key key = 0;
  key = queue().add([&] {
    if (++ticks < 20) queue().arm(key, Clock::now() + 3ms);
  });
  queue().arm(key, Clock::now() + 3ms);
  std::vector<DeadlineQueue::Key> churn;
  for (int i = 0; i < 200; ++i) {
    churn.push_back(queue().add([] {}));
    queue().arm(churn.back(), Clock::now() + std::chrono::microseconds(100 * (i % 50)));
    if (i % 3 == 0) queue().remove(churn[static_cast<std::size_t>(i / 2)]);
  }
  EXPECT_TRUE(eventually([&] { return ticks.load() >= 20; })) << "stopped after " << ticks.load();
}

// Deadlines already past fire at once, the clock's very first instant too (a timer set to zero would be off), and
// the queue keeps serving after them.
TEST_F(Queue, DeadlinesAlreadyPastFireAtOnce) {
  const auto epoch = add_logged(1), past = add_logged(2), next = add_logged(3);
  queue().arm(epoch, Clock::time_point{});
  queue().arm(past, Clock::now() - 1s);
  ASSERT_TRUE(eventually([&] { return woke().size() >= 2; }, 2s));
  const auto t = Clock::now() + 20ms;
  queue().arm(next, t);
  ASSERT_TRUE(eventually([&] { return woke().size() >= 3; }, 2s));
  EXPECT_GE(woke()[2].second, t);
}

// A closed queue (its context shutting down) takes no entries and wakes none.
TEST_F(Queue, ClosedQueueIgnoresEverything) {
  queue().close();
  const auto key = add_logged(1);
  queue().arm(key, Clock::now());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(woke().empty());
  EXPECT_EQ(queue().armed(), 0u);
}

TEST(DeadlineGrid, FloorAndCeilStayWithinOneStepAndLeaveShortIntervalsExact) {
  const Clock::time_point on(std::chrono::hours(1000));
  struct Case {
    const char* name;
    Clock::time_point due;
    Clock::duration interval;
    Clock::time_point floor, ceil;
  };
  const Case cases[] = {
      {"on the grid stays", on, 5s, on, on},
      {"just past a step", on + 1ns, 5s, on, on + kDeadlineGrid},
      {"just before a step", on + kDeadlineGrid - 1ns, 5s, on, on + kDeadlineGrid},
      {"mid step", on + 250ms, 15s, on, on + kDeadlineGrid},
      {"shortest rounded interval", on + 1ms, 8 * kDeadlineGrid, on, on + kDeadlineGrid},
      {"short interval exact", on + 1ms, 8 * kDeadlineGrid - 1ns, on + 1ms, on + 1ms},
      {"test-sized interval exact", on + 37ms, 150ms, on + 37ms, on + 37ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grid_floor(c.due, c.interval), c.floor);
    EXPECT_EQ(grid_ceil(c.due, c.interval), c.ceil);
    EXPECT_LE(grid_floor(c.due, c.interval), c.due);
    EXPECT_GE(grid_ceil(c.due, c.interval), c.due);
  }
}

}  // namespace
}  // namespace quorvel::quic
