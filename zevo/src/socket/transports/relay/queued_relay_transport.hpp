// The relay transport's channels without a relay actor behind them: a bounded send channel (256) nobody drains,
// a bounded receive queue (512) nobody fills and an actor inbox nobody reads, unless a test does. A socket
// built without a relay transport factory (the socket core's own tests) gets this one.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo {

struct RelayRecvItem {
  RelayUrl url;
  EndpointId src;
  RelayDatagrams datagrams;
};

class QueuedRelayTransport final : public RelayTransport {
 public:
  static constexpr std::size_t SEND_CAPACITY = 256;
  static constexpr std::size_t RECV_CAPACITY = 512;
  static constexpr std::size_t ACTOR_INBOX_CAPACITY = 256;

  explicit QueuedRelayTransport(std::size_t send_capacity = SEND_CAPACITY, std::size_t recv_capacity = RECV_CAPACITY)
      : send_capacity_(send_capacity), recv_capacity_(recv_capacity) {}

  SendResult try_send(RelaySendItem item, const Waker& waker) override;
  RecvResult try_recv(RecvBuffer& buf, RecvInfo& info, const Waker& waker) override;
  quorvel::rt::Watcher<std::optional<RelayUrl>> watch_home_relay() const override { return home_.watch(); }
  void send_to_relay_actor(RelayActorMessage msg) override;

  // The relay actor's side.
  std::vector<RelaySendItem> take_sent();
  std::vector<RelayActorMessage> take_actor_messages();
  // False when the receive queue is full (the datagram is dropped) or closed.
  bool push_received(RelayRecvItem item);
  void set_home_relay(std::optional<RelayUrl> url);
  // The relay actor has ended: sends fail, receives fail once the queue is empty.
  void close();

 private:
  const std::size_t send_capacity_;
  const std::size_t recv_capacity_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<RelaySendItem> sent_;
  std::deque<RelayRecvItem> received_;
  std::vector<RelayActorMessage> actor_messages_;
  quorvel::rt::Watchable<std::optional<RelayUrl>> home_;  // thread-safe by itself
  bool closed_ = false;
  Waker send_waker_;
  Waker recv_waker_;
};

}  // namespace zevo
