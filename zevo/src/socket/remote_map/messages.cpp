/*
 * Passes messages from other tasks to a remote's actor through a queue guarded by one mutex. An
 * accepted message runs the waker once the lock is released, and the receiver taking one out
 * signals room, so senders suspended in send look again. Closing is final: nothing sets the flag
 * back, later messages are refused, and what was queued goes to the caller of the drain.
 */
#include "zevo/src/socket/remote_map/messages.hpp"

namespace zevo {

std::string remote_message_debug(const RemoteStateMessage& m) {
  // The case numbers follow the order of alternatives in RemoteStateMessage, so reordering the
  // variant means renumbering here. A null connection prints as AddConnection(?).
  switch (m.index()) {
    case 0: return "SendDatagram(..)";
    case 1: {
      const auto& c = std::get<RemoteAddConnection>(m);
      return "AddConnection(" + (c.connection ? std::to_string(c.connection->conn_id()) : std::string("?")) + ")";
    }
    case 2: return "ResolveRemote(..)";
    default:
      return std::string("NetworkChange { is_major: ") + (std::get<RemoteNetworkChange>(m).is_major ? "true" : "false") +
             " }";
  }
}

bool RemoteInbox::try_send(RemoteStateMessage msg) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(msg));
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

boost::asio::awaitable<std::optional<RemoteStateMessage>> RemoteInbox::send(RemoteStateMessage msg) {
  for (;;) {
    // The ticket is taken before the queue is checked. Room made between the check and the wait
    // would otherwise go unnoticed, and the sender could sleep beside a free slot.
    auto ticket = room_.listen();
    std::function<void()> wake;
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::optional<RemoteStateMessage>(std::move(msg));
      if (queue_.size() < capacity_) {
        queue_.push_back(std::move(msg));
        wake = wake_;
        queued = true;
      }
    }
    if (queued) {
      if (wake) wake();
      co_return std::nullopt;
    }
    // Waking reserves no slot: another sender may fill it first, so the loop checks again.
    co_await room_.wait(ticket);
  }
}

std::optional<RemoteStateMessage> RemoteInbox::try_recv() {
  std::optional<RemoteStateMessage> m;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    m = std::move(queue_.front());
    queue_.pop_front();
  }
  room_.notify_waiters();
  return m;
}

std::size_t RemoteInbox::len() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool RemoteInbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<RemoteStateMessage> RemoteInbox::close_and_drain() {
  std::vector<RemoteStateMessage> out;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    out.reserve(queue_.size());
    for (auto& m : queue_) out.push_back(std::move(m));
    queue_.clear();
  }
  room_.notify_waiters();  // waiting senders learn that it closed
  return out;
}

void RemoteInbox::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

}  // namespace zevo
