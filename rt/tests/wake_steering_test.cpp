/*
 * Checks WakeSteering against the kernel's real affinity masks. A Sleeper thread attaches and
 * blocks, a second thread pinned to a chosen core calls steer_here(), and the test reads the
 * sleeper's mask from outside by its thread id; waking the Sleeper then returns what it saw from
 * within. The expected masks derive from the cores the test thread may use, so the cases adapt to
 * the machine and to a restricted cpuset.
 */
#include "rt/wake_steering.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::rt {
namespace {

using namespace std::chrono_literals;

std::vector<int> own_cores() {
  cpu_set_t set;
  std::vector<int> cores;
  // An empty list stands for failure; the tests that pick a core from it assert first that it is
  // not empty.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

cpu_set_t only(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return set;
}

std::vector<int> cores_of(pid_t tid) {
  cpu_set_t set;
  std::vector<int> cores;
  if (::sched_getaffinity(tid, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// A thread that attaches to `steering` (on `cores` when given), goes to sleep, and on waking reports the core it
// runs on and its cores before and after it lets itself free again.
class Sleeper {
 public:
  struct Woken {
    int core = -1;
    std::vector<int> cores_while_steered, cores_after;
  };

  Sleeper(WakeSteering& steering, std::vector<int> cores = {}) {
    thread_ = std::thread([this, &steering, cores] {
      if (!cores.empty()) {
        // Has to come before attach(), which records the thread's current mask as the cores it may
        // be steered to and freed on.
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c : cores) CPU_SET(c, &set);
        ::sched_setaffinity(0, sizeof set, &set);
      }
      steering.attach();
      steering.before_sleep();
      // Published only after before_sleep(), so when the constructor returns, the sleep time is
      // noted and a test can steer at once.
      tid_.set_value(::gettid());
      go_.get_future().wait();
      steering.woke();
      Woken w;
      w.core = ::sched_getcpu();
      w.cores_while_steered = cores_of(0);
      // This second call is what lifts the steering; woke() only clears the sleep time, so the
      // readings above still see the narrowed mask.
      steering.before_sleep();
      w.cores_after = cores_of(0);
      steering.detach();
      woken_.set_value(std::move(w));
    });
    tid = tid_.get_future().get();
  }
  ~Sleeper() {
    if (thread_.joinable()) {
      // A test may never have called wake(); without it the join would wait forever on `go_`.
      wake();
      thread_.join();
    }
  }
  Woken wake() {
    // A promise can be set only once and its future taken only once, so later calls, the
    // destructor's included, return the stored result.
    if (!woke_) {
      woke_ = true;
      go_.set_value();
      result_ = woken_.get_future().get();
    }
    return result_;
  }

  pid_t tid = 0;

 private:
  std::promise<pid_t> tid_;
  std::promise<void> go_;
  std::promise<Woken> woken_;
  Woken result_;
  bool woke_ = false;
  std::thread thread_;
};

// Runs `fn` on a thread bound to `core`.
template <class Fn>
void on_core(int core, Fn fn) {
  std::thread([core, &fn] {
    const cpu_set_t set = only(core);
    // A failed ASSERT returns from this lambda only: `fn` is skipped and the failure recorded, but
    // the calling test goes on.
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    fn();
  }).join();
}

TEST(WakeSteering, ALoneSendAfterAQuietSpellWakesTheSleeperOnTheSendersCoreThenFreesIt) {
  const auto cores = own_cores();
  ASSERT_FALSE(cores.empty());
  const int core = cores.back();
  // With a quiet spell of 0 ns, a sleep of any length counts as long enough.
  WakeSteering steering(0ns);
  Sleeper sleeper(steering);
  on_core(core, [&] { steering.steer_here(); });
  EXPECT_EQ(steering.steered_to(), core);
  EXPECT_EQ(cores_of(sleeper.tid), std::vector<int>{core});

  const auto woken = sleeper.wake();
  EXPECT_EQ(woken.core, core);
  EXPECT_EQ(woken.cores_while_steered, std::vector<int>{core});
  EXPECT_EQ(woken.cores_after, cores) << "let free on the cores it had";
  EXPECT_EQ(steering.steered_to(), -1);
}

TEST(WakeSteering, LeavesTheSleeperWhereItIs) {
  const auto cores = own_cores();
  ASSERT_FALSE(cores.empty());
  struct Case {
    std::string name;
    std::chrono::nanoseconds quiet;
    bool needs_two_cores;
  };
  const Case cases[] = {
      {"slept less than the quiet spell", std::chrono::hours(1), false},
      {"the sender's core is not one of the sleeper's", 0ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_two_cores && cores.size() < 2) continue;
    WakeSteering steering(c.quiet);
    // With two cores the sleeper keeps to the first and the sender runs on the last.
    Sleeper sleeper(steering, c.needs_two_cores ? std::vector<int>{cores.front()} : std::vector<int>{});
    const auto before = cores_of(sleeper.tid);
    on_core(cores.back(), [&] { steering.steer_here(); });
    EXPECT_EQ(steering.steered_to(), -1);
    EXPECT_EQ(cores_of(sleeper.tid), before);
  }
}

TEST(WakeSteering, NeitherTheSleeperItselfNorAnyoneAfterItDetachedSteersIt) {
  WakeSteering steering(0ns);
  steering.attach();
  steering.before_sleep();
  steering.steer_here();  // the sleeper's own send
  EXPECT_EQ(steering.steered_to(), -1);
  steering.detach();
  // Sent from another thread, so the refusal comes from the cleared thread id and not from the
  // check for the sleeper's own send.
  std::thread([&] { steering.steer_here(); }).join();
  EXPECT_EQ(steering.steered_to(), -1);

  WakeSteering never_attached(0ns);
  std::thread([&] { never_attached.steer_here(); }).join();
  EXPECT_EQ(never_attached.steered_to(), -1);
}

}  // namespace
}  // namespace quorvel::rt
