/*
 * Drives the ping tracker through pings, pongs and timeouts and checks how each step changes the
 * deadline, the outstanding ping and the last round trip. A measured round trip sets the timeout
 * of the next ping, so the order of the calls matters. The first three tests pass in instants
 * built from t0 and never wait; the last one runs the real wait on an io_context.
 */
#include "zevo-relay/src/ping_tracker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zevo::relay {
namespace {

using namespace std::chrono_literals;
const quorvel::rt::Instant t0(std::chrono::hours(1000));

TEST(PingTracker, TimeoutFollowsTheLastRoundTrip) {
  struct Case {
    std::string name;
    std::optional<quorvel::rt::Duration> rtt;
    quorvel::rt::Duration timeout;
  };
  // The timeout is three times the last round trip, held between 500 ms and 5 s: 100 ms gives 300
  // ms and is raised, 2 s gives 6 s and is cut.
  const std::vector<Case> cases = {
      {"first ping", std::nullopt, 5s},
      {"100 ms clamps to 500 ms", 100ms, 500ms},
      {"1 s gives 3 s", 1s, 3s},
      {"2 s clamps to 5 s", 2s, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel::rt::SeededRandom random(1);
    PingTracker tracker;
    auto now = t0;
    if (c.rtt) {
      auto data = tracker.new_ping(now, random);
      now += *c.rtt;
      tracker.pong_received(now, data);
      ASSERT_EQ(tracker.last_rtt(), *c.rtt);
    }
    tracker.new_ping(now, random);
    EXPECT_EQ(tracker.deadline(), now + c.timeout);
  }
}

TEST(PingTracker, OnlyTheOutstandingPayloadMatches) {
  quorvel::rt::SeededRandom random(2);
  PingTracker tracker;
  auto first = tracker.new_ping(t0, random);
  auto second = tracker.new_ping(t0 + 10ms, random);
  ASSERT_NE(first, second);
  tracker.pong_received(t0 + 20ms, first);
  EXPECT_TRUE(tracker.outstanding());
  auto off_by_one = second;
  // One flipped bit must be enough for the pong to be ignored.
  off_by_one[7] ^= 1;
  tracker.pong_received(t0 + 20ms, off_by_one);
  EXPECT_TRUE(tracker.outstanding());
  EXPECT_FALSE(tracker.last_rtt());
  tracker.pong_received(t0 + 30ms, second);
  EXPECT_FALSE(tracker.outstanding());
  // Measured from the second ping: 30 ms - 10 ms. The two ignored pongs left no trace.
  EXPECT_EQ(tracker.last_rtt(), 20ms);
}

TEST(PingTracker, TimeoutKeepsTheLastRoundTrip) {
  quorvel::rt::SeededRandom random(3);
  PingTracker tracker;
  auto data = tracker.new_ping(t0, random);
  tracker.pong_received(t0 + 1s, data);
  tracker.new_ping(t0 + 2s, random);
  // The 1 s round trip gives a 3 s timeout, so the ping sent at t0 + 2 s is due at t0 + 5 s; this
  // is 1 ms earlier.
  EXPECT_FALSE(tracker.on_timeout(t0 + 2s + 2999ms));
  EXPECT_TRUE(tracker.on_timeout(t0 + 5s));
  EXPECT_FALSE(tracker.outstanding());
  EXPECT_EQ(tracker.last_rtt(), 1s);
  tracker.new_ping(t0 + 6s, random);
  EXPECT_EQ(tracker.deadline(), t0 + 6s + 3s);
}

TEST(PingTracker, WaitCompletesOnlyForAnOutstandingPing) {
  boost::asio::io_context io;
  quorvel::rt::SeededRandom random(4);
  PingTracker tracker(50ms);
  bool idle_done = false;
  boost::asio::co_spawn(io, poll_ping_timeout(tracker), [&](std::exception_ptr) { idle_done = true; });
  io.run_for(200ms);
  EXPECT_FALSE(idle_done) << "no ping outstanding: never completes";
  io.stop();
  io.restart();

  // The wait runs in real time, so this ping has to carry a current instant instead of t0.
  tracker.new_ping(std::chrono::steady_clock::now(), random);
  bool fired = false;
  boost::asio::co_spawn(io, poll_ping_timeout(tracker), [&](std::exception_ptr e) { fired = !e; });
  // The 20 s only bounds a failing run; otherwise the loop ends with the 50 ms slice in which the
  // wait completes.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fired && std::chrono::steady_clock::now() < deadline) io.run_for(50ms);
  EXPECT_TRUE(fired);
  EXPECT_FALSE(tracker.outstanding());
}

}  // namespace
}  // namespace zevo::relay
