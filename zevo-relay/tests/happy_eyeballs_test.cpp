/*
 * Tests the logic that races connection attempts across IPv4 and IPv6, with no sockets and no real
 * waiting. The machine takes events with a timestamp and returns actions. Sim plays the part of
 * the driver: it moves a virtual clock, fires deadlines as they fall due and records the actions.
 * Tests feed in addresses, failures and the end of DNS in time order, then compare start times in
 * milliseconds or the final outcome.
 */
#include "zevo-relay/src/client/tls/happy_eyeballs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace zevo::relay {
namespace {

using namespace std::chrono_literals;
using Instant = quorvel::rt::Instant;
using boost::asio::ip::make_address;

// Drives the machine in virtual time: events at given offsets, the timer fired whenever the
// next deadline comes first. Records when each attempt started, as "addr@ms".
class Sim {
 public:
  explicit Sim(bool prefer_ipv6) : eyeballs_(prefer_ipv6, 443) {}

  // Offsets must not decrease between calls, since the clock is simply set to the given time.
  // Timers due at or before t fire first, so the event meets a machine that is up to date.
  void at(std::chrono::milliseconds t, std::function<std::vector<HappyEyeballs::Action>(Instant)> event) {
    run_until(start_ + t);
    apply(event(now_));
  }
  void run_until(Instant end) {
    // The deadline is read again on each pass because handling a timeout can set a new one. The
    // loop ends only if on_timeout moves or clears the deadline it was called for.
    while (auto deadline = eyeballs_.next_deadline()) {
      if (*deadline > end) break;
      now_ = *deadline;
      apply(eyeballs_.on_timeout(now_));
    }
    now_ = end;
  }
  HappyEyeballs& machine() { return eyeballs_; }
  std::vector<std::string> starts;
  // Filled in step with starts: ids[i] belongs to starts[i], which lets a test report a result for
  // a given attempt.
  std::vector<HappyEyeballs::AttemptId> ids;
  std::optional<HappyEyeballs::Finish> finish;
  int abandoned = 0;

 private:
  void apply(std::vector<HappyEyeballs::Action> actions) {
    for (auto& action : actions) {
      if (auto* s = std::get_if<HappyEyeballs::StartAttempt>(&action)) {
        starts.push_back(fmt::format("{}@{}", s->endpoint.address().to_string(),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count()));
        ids.push_back(s->id);
      } else if (std::holds_alternative<HappyEyeballs::AbandonAttempt>(action)) {
        ++abandoned;
      } else {
        finish = std::get<HappyEyeballs::Finish>(action);
      }
    }
  }
  // An arbitrary origin that tests repeat when they call run_until directly, so the values must
  // stay equal. It is declared before now_, which is initialised from it.
  Instant start_ = Instant(std::chrono::hours(1000));
  Instant now_ = start_;
  HappyEyeballs eyeballs_;
};

// Taken from ranges reserved for documentation. The machine only returns actions, so nothing is
// dialled.
const auto v4a = make_address("192.0.2.1");
const auto v4b = make_address("192.0.2.2");
const auto v6a = make_address("2001:db8::1");

// The address is copied but the machine is held by reference, so the returned event must not
// outlive its Sim.
auto address(const boost::asio::ip::address& a, HappyEyeballs& m) {
  return [a, &m](Instant now) { return m.on_address(now, a); };
}
auto done(HappyEyeballs& m) {
  return [&m](Instant now) { return m.on_dns_done(now); };
}

TEST(HappyEyeballs, InterleavesFamiliesEveryAttemptDelay) {
  Sim sim(false);
  auto& m = sim.machine();
  sim.at(0ms, address(v4a, m));
  sim.at(0ms, address(v4b, m));
  sim.at(0ms, address(v6a, m));
  sim.at(0ms, done(m));
  sim.run_until(Instant(std::chrono::hours(1000)) + 600ms);
  EXPECT_EQ(sim.starts, (std::vector<std::string>{"192.0.2.1@0", "2001:db8::1@250", "192.0.2.2@500"}));
}

TEST(HappyEyeballs, OtherFamilyWaitsForThePreferredOne) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> a_answer;  // when the A answer comes, if at all
    std::vector<std::string> starts;
  };
  // IPv4 is preferred here and IPv6 arrives at 10 ms, so it is held back for 50 ms, until 60. An A
  // answer at 30 starts at once and IPv6 follows 250 ms later, at 280. An A answer at 80 is too
  // late and waits for 60 + 250 = 310.
  const std::vector<Case> cases = {
      {"A within the resolution delay goes first", 30ms, {"192.0.2.1@30", "2001:db8::1@280"}},
      {"A after the delay comes second", 80ms, {"2001:db8::1@60", "192.0.2.1@310"}},
      {"no A: IPv6 starts after the delay", std::nullopt, {"2001:db8::1@60"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim(false);
    auto& m = sim.machine();
    sim.at(10ms, address(v6a, m));
    if (c.a_answer) sim.at(*c.a_answer, address(v4a, m));
    // Also carries the clock past 310 ms, so that delayed starts are recorded before the
    // comparison.
    sim.at(400ms, done(m));
    EXPECT_EQ(sim.starts, c.starts);
  }
}

TEST(HappyEyeballs, LiteralOfTheOtherFamilyStartsAtOnce) {
  Sim sim(true);
  auto& m = sim.machine();
  sim.at(0ms, address(v4a, m));
  // Once DNS is done no preferred address can still arrive, so the IPv4 address starts without the
  // delay.
  sim.at(0ms, done(m));
  EXPECT_EQ(sim.starts, (std::vector<std::string>{"192.0.2.1@0"}));
}

TEST(HappyEyeballs, FailureWithNothingInFlightStartsTheNextAtOnce) {
  Sim sim(false);
  auto& m = sim.machine();
  sim.at(0ms, address(v4a, m));
  sim.at(0ms, address(v4b, m));
  sim.at(0ms, done(m));
  // The id is looked up when the event runs, after the first attempt has been recorded. The
  // failure at 100 ms comes before the 250 ms stagger would have elapsed, so the second start
  // shows that the wait was cut short.
  sim.at(100ms, [&](Instant now) { return m.on_attempt_failed(now, sim.ids[0], DialError::io(Cause{"refused", {}, {}})); });
  EXPECT_EQ(sim.starts, (std::vector<std::string>{"192.0.2.1@0", "192.0.2.2@100"}));
  sim.at(150ms, [&](Instant now) { return m.on_attempt_connected(now, sim.ids[1]); });
  ASSERT_TRUE(sim.finish);
  EXPECT_EQ(sim.finish->winner, sim.ids[1]);
}

TEST(HappyEyeballs, SilentHostEndsWithTheLastTimeout) {
  Sim sim(false);
  auto& m = sim.machine();
  sim.at(0ms, address(v4a, m));
  sim.at(0ms, address(v4b, m));
  sim.at(0ms, done(m));
  // No attempt reports anything, so timers alone must start the second one, abandon both and
  // finish.
  sim.run_until(Instant(std::chrono::hours(1000)) + 5s);
  EXPECT_EQ(sim.starts, (std::vector<std::string>{"192.0.2.1@0", "192.0.2.2@250"}));
  EXPECT_EQ(sim.abandoned, 2);
  ASSERT_TRUE(sim.finish);
  ASSERT_TRUE(sim.finish->error);
  EXPECT_EQ(sim.finish->error->kind(), DialError::Kind::Timeout);
  EXPECT_EQ(sim.finish->error->to_string(), "DialError::Timeout: deadline has elapsed");
  // A finished machine must leave no deadline, or its driver would keep waking for nothing.
  EXPECT_FALSE(m.next_deadline());
}

TEST(HappyEyeballs, ExhaustedWithoutFailureIsNoResponse) {
  Sim sim(false);
  auto& m = sim.machine();
  sim.at(0ms, done(m));
  ASSERT_TRUE(sim.finish && sim.finish->error);
  EXPECT_EQ(sim.finish->error->kind(), DialError::Kind::Dns);
  EXPECT_EQ(sim.finish->error->dns_source()->kind(), DnsError::Kind::NoResponse);
}

TEST(HappyEyeballs, LaterDnsErrorReplacesAttemptError) {
  Sim sim(false);
  auto& m = sim.machine();
  sim.at(0ms, address(v4a, m));
  // The only attempt has failed, but DNS is still open and could bring more addresses, so the
  // machine cannot finish yet. The DNS error at 20 ms then replaces "refused" as the one reported
  // at 30 ms.
  sim.at(10ms, [&](Instant now) { return m.on_attempt_failed(now, sim.ids[0], DialError::io(Cause{"refused", {}, {}})); });
  sim.at(20ms, [&](Instant now) {
    return m.on_dns_error(now, DialError::dns(DnsError::timeout()));
  });
  sim.at(30ms, done(m));
  ASSERT_TRUE(sim.finish && sim.finish->error);
  EXPECT_EQ(sim.finish->error->kind(), DialError::Kind::Dns);
}

}  // namespace
}  // namespace zevo::relay
