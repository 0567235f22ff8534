/*
 * Passes datagrams between a socket and whoever plays the relay actor through two bounded queues
 * and a message inbox, all behind one mutex. A `try_send` that finds its queue full, or a
 * `try_recv` that finds nothing, stores its waker and returns pending; `take_sent` and
 * `push_received` on the other side later take that waker and call it. `close` wakes both
 * directions, so a waiting caller polls again and sees the failure.
 */
#include "zevo/src/socket/transports/relay/queued_relay_transport.hpp"

#include <cstring>
#include <utility>

#include "zevo/src/socket/socket_log.hpp"
#include "zevo/src/socket/transports/transports_sender.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::transports::relay";
}

SendResult QueuedRelayTransport::try_send(RelaySendItem item, const Waker& waker) {
  std::lock_guard lock(mutex_);
  if (closed_) return SendResult::failed(RELAY_CHANNEL_CLOSED);
  // There is one waker slot per direction, so a later pending send replaces the waker of an
  // earlier one.
  if (sent_.size() >= send_capacity_) {
    send_waker_ = waker;
    return SendResult::pending();
  }
  sent_.push_back(std::move(item));
  return SendResult::ok();
}

RecvResult QueuedRelayTransport::try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) {
  // Loops so that a datagram too large for the buffer costs only itself: it is dropped and the
  // next one tried, until one fits or the queue is empty and the waker is stored.
  for (;;) {
    std::optional<RelayRecvItem> next;
    {
      std::lock_guard lock(mutex_);
      if (received_.empty()) {
        if (closed_) {
          ZEVO_SOCKET_LOG(socket_log::Level::Error, TARGET, "relay_recv_channel closed");
          return RecvResult::failed("connection closed");
        }
        recv_waker_ = waker;
        return RecvResult::pending();
      }
      next.emplace(std::move(received_.front()));
      received_.pop_front();
    }
    RelayRecvItem& item = *next;
    const auto& c = item.datagrams.contents;
    if (c.size() > buf.data.size()) {
      ZEVO_SOCKET_LOG(socket_log::Level::Warn, TARGET, "dropping relay datagram that does not fit the buffer",
                      {{"len", std::to_string(c.size())}, {"capacity", std::to_string(buf.data.size())}});
      continue;
    }
    std::memcpy(buf.data.data(), c.data(), c.size());
    buf.meta = RecvMeta{};
    buf.meta.len = c.size();
    // A zero segment size means one undivided datagram. For 3600 bytes, a segment size of 1200
    // gives stride 1200, and 0 gives stride 3600.
    buf.meta.stride = item.datagrams.segment_size != 0 ? item.datagrams.segment_size : c.size();
    buf.meta.ecn = item.datagrams.ecn;
    info.remote = TransportsAddrRelay{item.url, item.src};
    info.local.reset();
    return RecvResult::ok(1);
  }
}

void QueuedRelayTransport::send_to_relay_actor(RelayActorMessage msg) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    ZEVO_SOCKET_LOG(socket_log::Level::Warn, TARGET, "unable to send to relay actor, already closed");
    return;
  }
  if (actor_messages_.size() >= ACTOR_INBOX_CAPACITY) {
    ZEVO_SOCKET_LOG(socket_log::Level::Warn, TARGET, "dropping message for relay actor, channel is full");
    return;
  }
  actor_messages_.push_back(std::move(msg));
}

std::vector<RelayActorMessage> QueuedRelayTransport::take_actor_messages() {
  std::lock_guard lock(mutex_);
  return std::exchange(actor_messages_, {});
}

std::vector<RelaySendItem> QueuedRelayTransport::take_sent() {
  Waker w;
  std::vector<RelaySendItem> out;
  {
    std::lock_guard lock(mutex_);
    out.assign(std::make_move_iterator(sent_.begin()), std::make_move_iterator(sent_.end()));
    sent_.clear();
    w = std::move(send_waker_);
    send_waker_ = nullptr;
  }
  // Called after the lock is released, because a waker that retries `try_send` at once needs the
  // same mutex.
  if (w) w();
  return out;
}

bool QueuedRelayTransport::push_received(RelayRecvItem item) {
  Waker w;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || received_.size() >= recv_capacity_) return false;
    received_.push_back(std::move(item));
    w = std::move(recv_waker_);
    recv_waker_ = nullptr;
  }
  if (w) w();
  return true;
}

void QueuedRelayTransport::set_home_relay(std::optional<RelayUrl> url) { home_.set(std::move(url)); }

void QueuedRelayTransport::close() {
  Waker a, b;
  {
    std::lock_guard lock(mutex_);
    // Items already queued stay, so `try_recv` can still hand them out, while `try_send` fails
    // from here on.
    closed_ = true;
    a = std::move(send_waker_);
    b = std::move(recv_waker_);
    send_waker_ = recv_waker_ = nullptr;
  }
  if (a) a();
  if (b) b();
}

}  // namespace zevo
