// One timer for the deadlines of many connections. Each entry is one connection driver's next deadline; a single
// timer descriptor, waited on by the executor's reactor, holds the earliest, and when it fires every entry that is
// due is woken in the same pass. Moving an entry later costs no syscall (the timer may then fire once for nothing);
// moving it earlier than the timer sets the descriptor, one syscall from any thread and no wake-up of the executor
// (an Asio timer moved from outside its executor posts the aborted wait, which wakes a worker). Deadlines fire at or
// after their time, never before, and are never rounded here.
//
//   auto& queue = DeadlineQueue::of(executor);          // one per execution context, so all endpoints share it
//   auto key = queue.add([weak] { ... notify ... });    // any thread
//   queue.arm(key, deadline);                           // replaces the key's deadline
//   queue.remove(key);
//
// Thread-safe; wake callbacks run on the executor, outside the queue's lock, and may call back into the queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

namespace quorvel::quic {

class DeadlineQueue : public boost::asio::execution_context::service {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Key = std::uint64_t;
  static boost::asio::execution_context::id id;

  // The queue of `executor`'s execution context; its timer runs on the executor first passed here.
  static DeadlineQueue& of(const boost::asio::any_io_executor& executor);
  explicit DeadlineQueue(boost::asio::execution_context& context);

  // A new entry without a deadline; `wake` is called once each time its deadline passes.
  Key add(std::function<void()> wake);
  void arm(Key key, Instant at);
  void disarm(Key key);
  void remove(Key key);
  // Forgets every entry and stops the timer; later calls are ignored.
  void close();

  std::size_t armed() const;
  // When the timer fires next (none: nothing armed).
  std::optional<Instant> timer_expiry() const;

 private:
  struct Entry {
    std::function<void()> wake;
    std::optional<Instant> at;
  };
  void unschedule(Entry& e, Key key);  // mutex_ held
  void wait_for(Instant at);           // mutex_ held
  void await_timer();                  // mutex_ held
  void fire();
  void shutdown() override;

  mutable std::mutex mutex_;
  std::optional<boost::asio::posix::stream_descriptor> timer_;  // a timerfd on the monotonic clock
  std::optional<Instant> timer_at_;                              // when it is set to expire
  bool closed_ = false;
  Key next_key_ = 1;
  std::set<std::pair<Instant, Key>> by_time_;
  std::unordered_map<Key, Entry> entries_;
};

// Non-urgent deadlines (keep-alives, idle time-outs, size re-checks) of every connection fall on one grid of this
// step, so that one timer wake serves them all. Intervals shorter than eight steps keep their exact deadlines, and
// loss-recovery and ACK deadlines are never moved.
inline constexpr std::chrono::milliseconds kDeadlineGrid{500};

// `due` pulled back to the grid (at most one step early): for deadlines that may come early, such as keep-alives.
inline std::chrono::steady_clock::time_point grid_floor(std::chrono::steady_clock::time_point due,
                                                        std::chrono::steady_clock::duration interval) {
  if (interval < 8 * kDeadlineGrid) return due;
  return std::chrono::steady_clock::time_point(std::chrono::floor<std::chrono::milliseconds>(due.time_since_epoch()) /
                                               kDeadlineGrid * kDeadlineGrid);
}
// `due` pushed on to the grid (at most one step late): for deadlines that must not come early, such as idle
// time-outs.
inline std::chrono::steady_clock::time_point grid_ceil(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::duration interval) {
  const auto down = grid_floor(due, interval);
  return down < due ? down + kDeadlineGrid : down;
}

}  // namespace quorvel::quic
