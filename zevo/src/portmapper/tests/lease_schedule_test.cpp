#include "zevo/src/portmapper/lease_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zevo::portmapper {
namespace {

using namespace std::chrono_literals;
using quorvel::rt::ManualClock;

// Steps of one lease's life on a manual clock, and where the next deadline must be after each.
struct Step {
  enum Kind { Grant, Advance, Fail } kind;
  std::chrono::milliseconds amount;  // lifetime for Grant (whole seconds), time for Advance
  std::optional<std::chrono::milliseconds> next_after_start;  // next deadline relative to the start; none: no lease
  bool expired = false;
};

TEST(LeaseSchedule, RenewsAtHalfAndGivesUpAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"renewal due at half the lifetime",
       {{Step::Grant, 120s, 60'000ms}, {Step::Advance, 59s, 60'000ms}, {Step::Advance, 1s, 60'000ms}}},
      {"a renewal that works starts a fresh lease from its own time",
       {{Step::Grant, 120s, 60'000ms}, {Step::Advance, 60s, 60'000ms}, {Step::Grant, 120s, 120'000ms}}},
      {"failed renewals retry at half the time left, then the end is the deadline",
       {{Step::Grant, 120s, 60'000ms},
        {Step::Advance, 60s, 60'000ms},
        {Step::Fail, 0ms, 90'000ms},  // 60 s left: retry in 30 s
        {Step::Advance, 30s, 90'000ms},
        {Step::Fail, 0ms, 105'000ms},  // 30 s left: in 15 s
        {Step::Advance, 15s, 105'000ms},
        {Step::Fail, 0ms, 112'500ms},
        {Step::Advance, 7'500ms, 112'500ms},
        {Step::Fail, 0ms, 116'250ms},
        {Step::Advance, 3'750ms, 116'250ms},
        {Step::Fail, 0ms, 118'125ms},
        {Step::Advance, 1'875ms, 118'125ms},
        {Step::Fail, 0ms, 119'125ms},  // 1.875 s left: half would be below the 1 s floor
        {Step::Advance, 1s, 119'125ms},
        {Step::Fail, 0ms, 120'000ms},  // 0.875 s left: a retry would land past the end; the end it is
        {Step::Advance, 874ms, 120'000ms},
        {Step::Advance, 1ms, 120'000ms, true}}},
      {"never retries faster than the floor",
       {{Step::Grant, 10s, 5'000ms}, {Step::Advance, 9s, 5'000ms}, {Step::Fail, 0ms, 10'000ms},
        {Step::Advance, 1s, 10'000ms, true}}},
      {"a zero lifetime is over at once", {{Step::Grant, 0s, 0ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    const auto start = clock.now();
    LeaseSchedule s;
    EXPECT_FALSE(s.next_deadline());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& step = c.steps[i];
      switch (step.kind) {
        case Step::Grant: s.granted(clock.now(), std::chrono::duration_cast<std::chrono::seconds>(step.amount)); break;
        case Step::Advance: clock.advance(step.amount); break;
        case Step::Fail: s.renewal_failed(clock.now()); break;
      }
      ASSERT_EQ(s.next_deadline().has_value(), step.next_after_start.has_value());
      if (step.next_after_start) {
        EXPECT_EQ(*s.next_deadline() - start, *step.next_after_start);
      }
      EXPECT_EQ(s.expired(clock.now()), step.expired);
    }
    s.clear();
    EXPECT_FALSE(s.active());
    EXPECT_FALSE(s.next_deadline());
    EXPECT_FALSE(s.expired(clock.now()));
  }
}

}  // namespace
}  // namespace zevo::portmapper
