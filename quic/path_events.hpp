// Receivers of a connection's path events and remote-candidate events.
//
// A receiver first yields the snapshot taken when it subscribed (under the same lock, so nothing falls into the gap),
// then every event published after that, in order. A subscriber that falls 32 events behind loses the oldest and
// next receives Lagged{count}. recv() gives none once the connection is gone and everything queued was read. One
// task at a time uses a receiver.
#pragma once

#include "quic/path/types.hpp"
#include "rt/broadcast.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>
#include <variant>

namespace quorvel::quic {

template <class Event>
class EventReceiver {
 public:
  using Item = std::variant<Event, Lagged>;

  EventReceiver(std::deque<Event> snapshot, std::optional<rt::BroadcastReceiver<Event>> live)
      : snapshot_(std::move(snapshot)), live_(std::move(live)) {}

  boost::asio::awaitable<std::optional<Item>> recv() {
    if (auto first = from_snapshot()) co_return first;
    if (!live_) co_return std::nullopt;
    auto got = co_await live_->recv();
    co_return translate(std::move(got));
  }

  // Does not wait: none when nothing is ready (or the connection is gone).
  std::optional<Item> try_recv() {
    if (auto first = from_snapshot()) return first;
    if (!live_) return std::nullopt;
    auto got = live_->try_recv();
    if (!got && std::holds_alternative<rt::BroadcastEmpty>(got.error())) return std::nullopt;
    if (!got && std::holds_alternative<rt::BroadcastClosed>(got.error())) return std::nullopt;
    if (!got) return Item(Lagged{std::get<rt::Lagged>(got.error()).missed});
    return Item(std::move(*got));
  }

 private:
  std::optional<Item> from_snapshot() {
    if (snapshot_.empty()) return std::nullopt;
    Item e(std::move(snapshot_.front()));
    snapshot_.pop_front();
    return e;
  }
  static std::optional<Item> translate(std::expected<Event, rt::BroadcastRecvError> got) {
    if (got) return Item(std::move(*got));
    if (auto* l = std::get_if<rt::Lagged>(&got.error())) return Item(Lagged{l->missed});
    return std::nullopt;
  }

  std::deque<Event> snapshot_;
  std::optional<rt::BroadcastReceiver<Event>> live_;
};

using PathEventReceiver = EventReceiver<PathEvent>;
using CandidateEventReceiver = EventReceiver<CandidateEvent>;

}  // namespace quorvel::quic
