/*
 * Narrows a sleeping thread's CPU affinity to the sender's core and widens it again on the
 * sleeper's own thread. The thread id is the gate: attach() saves the allowed cores before
 * publishing it, and steer_here() gives up when it reads 0. Around each sleep the sleeper calls
 * before_sleep() and then woke().
 */
#include "rt/wake_steering.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvel::rt {
namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

pid_t this_thread_id() {
  static thread_local const pid_t tid = ::gettid();
  return tid;
}

}  // namespace

void WakeSteering::attach() {
  if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;  // never steered then
  tid_.store(this_thread_id(), std::memory_order_release);
}

void WakeSteering::detach() {
  tid_.store(0, std::memory_order_release);
  let_free();
  asleep_since_ns_.store(0, std::memory_order_relaxed);
}

void WakeSteering::before_sleep() {
  let_free();
  asleep_since_ns_.store(now_ns(), std::memory_order_relaxed);
}

void WakeSteering::let_free() {
  // The exchange takes the mark and clears it in one step, so a thread that was not steered makes
  // no system call.
  if (steered_to_.exchange(-1, std::memory_order_acq_rel) >= 0) {
    ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
}

void WakeSteering::steer_here() {
  const pid_t tid = tid_.load(std::memory_order_acquire);
  if (tid == 0 || tid == this_thread_id()) return;
  const std::int64_t since = asleep_since_ns_.load(std::memory_order_relaxed);
  // With a quiet spell of 1 ms, a sleeper that dozed off 0.4 ms ago is left alone.
  if (since == 0 || now_ns() - since < quiet_.count()) return;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed_)) return;
  if (steered_to_.load(std::memory_order_acquire) == cpu) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (::sched_setaffinity(tid, sizeof one, &one) == 0) {
    steered_to_.store(cpu, std::memory_order_release);
  } else if (errno == EPERM || errno == EINVAL) {
    // Not ours to move here (a sandbox, a cpuset without this core): no later send tries again.
    tid_.store(0, std::memory_order_release);
  }
}

}  // namespace quorvel::rt
