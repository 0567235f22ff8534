/*
 * Keeps deadlines in two linked containers: entries_ finds an entry by key, and by_time_ orders
 * the armed ones. An entry's `at` is set exactly when by_time_ holds the matching pair, and both
 * change together under mutex_. arm() sets the timer only for an earlier deadline; fire() collects
 * the due callbacks, waits again, sets the timer for the next deadline and then runs the callbacks
 * unlocked. While anything is armed, the timer may be early but never later than the first
 * deadline.
 */
#include "quic/deadline_queue.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace quorvel::quic {

boost::asio::execution_context::id DeadlineQueue::id;

DeadlineQueue& DeadlineQueue::of(const boost::asio::any_io_executor& executor) {
  auto& queue = boost::asio::use_service<DeadlineQueue>(boost::asio::query(executor, boost::asio::execution::context));
  std::lock_guard lock(queue.mutex_);
  // Checked under the lock, so simultaneous first callers create one timer, and a closed queue
  // does not get a new one.
  if (!queue.timer_ && !queue.closed_) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    queue.timer_.emplace(executor, fd);
    queue.await_timer();
  }
  return queue;
}

DeadlineQueue::DeadlineQueue(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void DeadlineQueue::shutdown() {
  close();
  // The timer's own service may go before this one; the timer must not outlive it.
  std::lock_guard lock(mutex_);
  timer_.reset();
}

DeadlineQueue::Key DeadlineQueue::add(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const Key key = next_key_++;
  // After close() the caller still gets a key, but no entry stands behind it, so arm, disarm and
  // remove find nothing and return.
  if (!closed_) entries_.emplace(key, Entry{std::move(wake), std::nullopt});
  return key;
}

void DeadlineQueue::unschedule(Entry& e, Key key) {
  // The stored time is half of the set's key, so this must run before `at` changes or the entry is
  // erased.
  if (e.at) by_time_.erase({*e.at, key});
  e.at.reset();
}

void DeadlineQueue::arm(Key key, Instant at) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.at == at) return;
  unschedule(it->second, key);
  it->second.at = at;
  by_time_.emplace(at, key);
  // Moving the only entry from 100 ms to 300 ms leaves the timer at 100. It fires then, finds
  // nothing due and is set to 300.
  if (!timer_at_ || at < *timer_at_) wait_for(at);
}

void DeadlineQueue::disarm(Key key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) unschedule(it->second, key);
}

void DeadlineQueue::remove(Key key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  unschedule(it->second, key);
  entries_.erase(it);
}

void DeadlineQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  by_time_.clear();
  entries_.clear();
  timer_at_.reset();
  if (timer_) {
    // An all-zero expiry disarms a timerfd.
    const itimerspec off{};
    ::timerfd_settime(timer_->native_handle(), 0, &off, nullptr);
    boost::system::error_code ignored;
    timer_->cancel(ignored);
  }
}

std::size_t DeadlineQueue::armed() const {
  std::lock_guard lock(mutex_);
  return by_time_.size();
}

std::optional<DeadlineQueue::Instant> DeadlineQueue::timer_expiry() const {
  std::lock_guard lock(mutex_);
  return timer_at_;
}

void DeadlineQueue::wait_for(Instant at) {
  if (!timer_) return;
  // steady_clock is CLOCK_MONOTONIC; an expiry of zero would disarm the timer, so a time long past is one tick.
  const auto ns = std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  itimerspec spec{};
  // For example, 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ::timerfd_settime(timer_->native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
  timer_at_ = at;
}

void DeadlineQueue::await_timer() {
  // The service outlives every handler of its context, so the handler may hold `this`.
  timer_->async_wait(boost::asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& ec) {
    if (!ec) fire();
  });
}

void DeadlineQueue::fire() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !timer_) return;
    std::uint64_t expirations = 0;  // read only to clear the descriptor's readiness
    [[maybe_unused]] auto got = ::read(timer_->native_handle(), &expirations, sizeof expirations);
    timer_at_.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!by_time_.empty() && by_time_.begin()->first <= now) {
      const Key key = by_time_.begin()->second;
      by_time_.erase(by_time_.begin());
      auto& e = entries_.at(key);
      e.at.reset();
      // Copied, because the callback may remove its own entry while it runs. A remove() from
      // another thread after the lock is released does not stop a wake already collected here.
      due.push_back(e.wake);
    }
    // Waiting again before the timer is set again: an expiry with no wait pending would be missed.
    await_timer();
    if (!by_time_.empty()) wait_for(by_time_.begin()->first);
  }
  for (auto& wake : due) wake();
}

}  // namespace quorvel::quic
