// Where a sleeping thread wakes. A core that has been idle for a while takes long to wake (a deep idle state; a
// virtual CPU its host has descheduled: about 110 µs after 10 ms idle on our test machines, 50 µs after 0.5 ms).
// The receive thread sleeps until a datagram wakes it, so the answer to a lone request sent by another thread
// (the adapter's reader, a connection driver) would wake it on whatever core it last ran on, often one that has
// slept since the previous packet. The sender's core was awake a moment ago: the sleeper is steered there until
// it next wakes, then let free again.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorvel::rt {

class WakeSteering {
 public:
  // `quiet`: a sleeper that has slept less than this wakes fast enough where it is.
  explicit WakeSteering(std::chrono::nanoseconds quiet = std::chrono::milliseconds(1)) : quiet_(quiet) {}

  // On the sleeper's thread, before its first sleep: the cores it may run on are taken as they are now, and it is
  // let free on those.
  void attach();
  // On the sleeper's thread, as it ends: no later steer_here() touches it (its thread id could be reused).
  void detach();
  // On the sleeper's thread, before it sleeps: lets it free again when it was steered, and notes the time.
  void before_sleep();
  // On the sleeper's thread, when it wakes.
  void woke() { asleep_since_ns_.store(0, std::memory_order_relaxed); }
  // Any thread, right after it sent what the sleeper will read the answer to. Steers the sleeper onto this thread's
  // core when it has slept at least `quiet` and may run there; costs a system call then, nothing otherwise.
  void steer_here();

  // For tests: the core the sleeper is steered to, -1 when it is free.
  int steered_to() const { return steered_to_.load(std::memory_order_acquire); }

 private:
  // On the sleeper's thread: back on its own cores when it was steered.
  void let_free();

  const std::chrono::nanoseconds quiet_;
  std::atomic<pid_t> tid_{0};                       // the sleeper, 0 when none
  cpu_set_t allowed_{};                             // its own cores; written before tid_ is published
  std::atomic<std::int64_t> asleep_since_ns_{0};    // steady clock, 0 while awake
  std::atomic<int> steered_to_{-1};
};

}  // namespace quorvel::rt
