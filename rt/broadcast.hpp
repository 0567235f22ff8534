// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, unless it falls more than `capacity` values behind; then its
// next recv() reports Lagged with the number of values it missed and it
// continues with the oldest value still kept.
//
//   auto [tx, rx] = rt::broadcast<PathEvent>(8);
//   auto rx2 = tx.subscribe();            // sees values sent from now on
//   tx.send(event);                       // never waits; any thread
//   auto ev = co_await rx.recv();         // value, Lagged{n} or Closed
//
// Senders are copyable; the channel closes for receivers when the last one is
// gone and they have read everything kept. Receivers are move-only, each used
// by one coroutine at a time. T must be copyable (each receiver gets a copy).
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::rt {

struct Lagged {
    std::uint64_t missed;
};
struct BroadcastClosed {};
struct BroadcastEmpty {};
using BroadcastRecvError = std::variant<Lagged, BroadcastClosed>;
using BroadcastTryRecvError = std::variant<Lagged, BroadcastClosed, BroadcastEmpty>;

// No receiver was subscribed; the value comes back.
template <class T>
struct NoReceivers {
    T value;
};

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

namespace detail {
template <class T>
struct BroadcastState {
    std::mutex mutex;  // guards every field below
    std::size_t capacity;
    std::deque<T> kept;        // the last `capacity` values; kept.back() has seq next_seq - 1
    std::uint64_t next_seq = 0;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitQueue<std::monostate> waiters;

    explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    std::uint64_t oldest() const { return next_seq - kept.size(); }
};
}  // namespace detail

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : state_(o.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BroadcastSender() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            if (--s->senders == 0) waiters = s->waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
    }

    // Keeps the value for every receiver; returns how many are subscribed.
    std::expected<std::size_t, NoReceivers<T>> send(T value) {
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        std::optional<T> evicted;  // destroyed after unlocking
        std::size_t receivers;
        {
            std::lock_guard lock(state_->mutex);
            receivers = state_->receivers;
            if (receivers == 0) return std::unexpected(NoReceivers<T>{std::move(value)});
            if (state_->kept.size() == state_->capacity) {
                evicted.emplace(std::move(state_->kept.front()));
                state_->kept.pop_front();
            }
            state_->kept.push_back(std::move(value));
            ++state_->next_seq;
            waiters = state_->waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
        return receivers;
    }

    // A receiver that starts with the next value sent.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : state_(std::exchange(o.state_, nullptr)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::exchange(o.state_, nullptr);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { release(); }

    // The next value; Lagged once after falling behind; Closed when every
    // sender is gone and nothing unread is kept. Cancelling the wait skips nothing.
    boost::asio::awaitable<std::expected<T, BroadcastRecvError>> recv() {
        for (;;) {
            auto got = try_recv();
            if (got) co_return std::move(*got);
            if (auto* lag = std::get_if<Lagged>(&got.error())) co_return std::unexpected(BroadcastRecvError(*lag));
            if (std::holds_alternative<BroadcastClosed>(got.error()))
                co_return std::unexpected(BroadcastRecvError(BroadcastClosed{}));
            auto s = state_;
            auto next = next_;
            auto ready = [s, next]() -> std::optional<std::monostate> {
                if (s->next_seq > next || s->senders == 0) return std::monostate{};
                return std::nullopt;
            };
            co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
                                                        boost::asio::use_awaitable);
        }
    }

    std::expected<T, BroadcastTryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        auto oldest = state_->oldest();
        if (next_ < oldest) {
            auto missed = oldest - next_;
            next_ = oldest;
            return std::unexpected(BroadcastTryRecvError(Lagged{missed}));
        }
        if (next_ < state_->next_seq) {
            T value = state_->kept[static_cast<std::size_t>(next_ - oldest)];
            ++next_;
            return value;
        }
        if (state_->senders == 0) return std::unexpected(BroadcastTryRecvError(BroadcastClosed{}));
        return std::unexpected(BroadcastTryRecvError(BroadcastEmpty{}));
    }

    // True when every sender is gone (unread values may remain).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0;
    }

    // Another receiver at the same position.
    BroadcastReceiver resubscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver(state_, next_);
    }

private:
    friend class BroadcastSender<T>;
    friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
        : state_(std::move(s)), next_(next) {}

    void release() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::lock_guard lock(s->mutex);
        --s->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
    {
        std::lock_guard lock(s->mutex);
        ++s->receivers;
    }
    BroadcastReceiver<T> rx(s, 0);
    return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace quorvel::rt
