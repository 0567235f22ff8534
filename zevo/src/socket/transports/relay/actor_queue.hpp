// Bounded first-in-first-out queues between the socket, the relay actor and the active relay actors. Many senders,
// one receiver; closed for the receiver once every sender is gone and for senders once the receiver is gone. The
// receiver is woken through a callback, so an actor can poll all its queues in a fixed order from one step.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zevo::relay_transport {

enum class PushResult { Ok, Full, Closed };

template <class T>
class ActorQueue {
 public:
  explicit ActorQueue(std::size_t capacity) : capacity_(capacity) {}

  // Moves `value` in only when the result is Ok.
  PushResult try_push(T& value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return PushResult::Closed;
      if (items_.size() >= capacity_) return PushResult::Full;
      items_.push_back(std::move(value));
      wake = waker_;
    }
    if (wake) wake();
    return PushResult::Ok;
  }

  // An item, or none; `closed` is set when nothing is queued and no sender is left.
  std::optional<T> try_pop(bool* closed = nullptr) {
    std::vector<std::function<void()>> room;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        if (closed) *closed = senders_ == 0;
        return std::nullopt;
      }
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      room.swap(room_waiters_);
    }
    if (closed) *closed = false;
    for (auto& f : room) f();
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // Called (from any thread) whenever an item arrives or the last sender goes.
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  // Called once when an item leaves or the receiver goes; for a sender waiting for room.
  void wait_for_room(std::function<void()> f) {
    bool now = false;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_ || items_.size() < capacity_) now = true;
      else room_waiters_.push_back(f);
    }
    if (now) f();
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) wake = waker_;
    }
    if (wake) wake();
  }
  // The receiver went: later pushes fail with Closed and what is queued is dropped.
  void close_receiver() {
    std::vector<std::function<void()>> room;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      room.swap(room_waiters_);
      waker_ = nullptr;
    }
    for (auto& f : room) f();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::function<void()> waker_;
  std::vector<std::function<void()>> room_waiters_;
};

// A counted sending handle; the queue closes for its receiver when the last one goes.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<ActorQueue<T>> q) : q_(std::move(q)) {
    if (q_) q_->add_sender();
  }
  QueueSender(const QueueSender& o) : QueueSender(o.q_) {}
  QueueSender(QueueSender&& o) noexcept : q_(std::move(o.q_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(q_, o.q_);
    return *this;
  }
  ~QueueSender() {
    if (q_) q_->drop_sender();
  }
  PushResult try_push(T& value) const { return q_ ? q_->try_push(value) : PushResult::Closed; }
  bool is_closed() const { return !q_ || q_->receiver_gone(); }
  const std::shared_ptr<ActorQueue<T>>& queue() const { return q_; }
  explicit operator bool() const { return q_ != nullptr; }

 private:
  std::shared_ptr<ActorQueue<T>> q_;
};

// The receiving end; closes the queue for senders when it goes.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<ActorQueue<T>> q) : q_(std::move(q)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      q_ = std::move(o.q_);
    }
    return *this;
  }
  ~QueueReceiver() { reset(); }
  std::optional<T> try_pop(bool* closed = nullptr) {
    if (!q_) {
      if (closed) *closed = true;
      return std::nullopt;
    }
    return q_->try_pop(closed);
  }
  ActorQueue<T>* operator->() const { return q_.get(); }
  explicit operator bool() const { return q_ != nullptr; }
  void reset() {
    if (q_) q_->close_receiver();
    q_.reset();
  }

 private:
  std::shared_ptr<ActorQueue<T>> q_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto q = std::make_shared<ActorQueue<T>>(capacity);
  return {QueueSender<T>(q), QueueReceiver<T>(q)};
}

}  // namespace zevo::relay_transport
