#include "quic/deadline_queue.hpp"

#include <vector>

namespace quorvel::quic {

boost::asio::execution_context::id DeadlineQueue::id;

DeadlineQueue& DeadlineQueue::of(const boost::asio::any_io_executor& executor) {
  auto& queue = boost::asio::use_service<DeadlineQueue>(boost::asio::query(executor, boost::asio::execution::context));
  std::lock_guard lock(queue.mutex_);
  if (!queue.timer_ && !queue.closed_) queue.timer_.emplace(executor);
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
  if (!closed_) entries_.emplace(key, Entry{std::move(wake), std::nullopt});
  return key;
}

void DeadlineQueue::unschedule(Entry& e, Key key) {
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
  ++generation_;
  if (timer_) timer_->cancel();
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
  // Setting the expiry aborts a pending wait; its handler sees a stale generation and does nothing. The service
  // outlives every handler of its context, so the handler may hold `this`.
  timer_->expires_at(at);
  timer_at_ = at;
  const std::uint64_t generation = ++generation_;
  timer_->async_wait([this, generation](const boost::system::error_code& ec) {
    if (!ec) fire(generation);
  });
}

void DeadlineQueue::fire(std::uint64_t generation) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || generation != generation_) return;
    timer_at_.reset();
    const auto now = std::chrono::steady_clock::now();
    while (!by_time_.empty() && by_time_.begin()->first <= now) {
      const Key key = by_time_.begin()->second;
      by_time_.erase(by_time_.begin());
      auto& e = entries_.at(key);
      e.at.reset();
      due.push_back(e.wake);
    }
    if (!by_time_.empty()) wait_for(by_time_.begin()->first);
  }
  for (auto& wake : due) wake();
}

}  // namespace quorvel::quic
