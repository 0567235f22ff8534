// Multi-producer, single-consumer channels, bounded or unbounded.
//
//   auto [tx, rx] = rt::channel<Msg>(16);      // bounded: at most 16 queued or reserved
//   auto [tx, rx] = rt::unbounded_channel<Msg>();
//
// Sender<T> is a copyable handle; any thread may use its own copy. When the
// last Sender (and the last unused Permit) is gone the channel is closed for
// the receiver: items already queued stay receivable, then recv() gives
// nullopt. Receiver<T> is move-only and is used by one coroutine at a time.
// When the Receiver is destroyed, queued items are dropped and every send
// fails with the item handed back; Receiver::close() instead refuses new
// sends but keeps what is queued receivable.
//
// With g++ 12, never build the item inside the co_await expression
// (`co_await tx.send(Msg{...})`): see rt/README.md.
//
// Cancellation: recv(), recv_many(), send(), reserve() and closed() honour the
// cancellation of the awaiting coroutine and then throw operation_aborted.
// A cancelled recv() never takes an item off the queue, and a cancelled
// send() never enqueues. Items are moved only by the awaiting coroutine itself
// after its wait ended, so cancelling a wait never loses an item; but racing a
// recv() with another operation through asio's `||` can still discard an item
// that recv() had already returned (see rt/cancel.hpp until_cancelled).
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::rt {

enum class TrySendErrorKind { Full, Closed };

// A failed send hands the item back.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T item;
    std::string_view message() const { return kind == TrySendErrorKind::Full ? "channel full" : "channel closed"; }
};

template <class T>
struct SendError {
    T item;
    std::string_view message() const { return "channel closed"; }
};

// The receiver is gone (or closed the channel).
struct ChannelClosed {
    std::string_view message() const { return "channel closed"; }
};

enum class TryRecvError { Empty, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class Permit;
template <class T>
class WeakSender;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;  // guards every field below
    std::deque<T> items;
    std::size_t capacity;      // max items + reserved; max() for unbounded
    std::size_t reserved = 0;  // granted, unused permits
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_closed = false;  // Receiver::close(): no new sends
    WaitQueue<std::monostate> recv_waiters;
    WaitQueue<Permit<T>> reserve_waiters;
    WaitQueue<std::monostate> closed_waiters;  // senders waiting for the receiver to go

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    bool accepts() const { return receiver_alive && !receiver_closed; }
    bool has_room() const { return items.size() + reserved < capacity; }
    // The receiver sees the end once nothing more can arrive.
    bool finished() const { return reserved == 0 && (senders == 0 || receiver_closed); }
};

template <class T>
using ChannelPtr = std::shared_ptr<ChannelState<T>>;

// Grants free slots to waiting reservers; call under the lock, then complete
// the returned waiters after unlocking.
template <class T>
void grant_room_locked(const ChannelPtr<T>& s,
                       std::vector<std::pair<typename WaitQueue<Permit<T>>::Ptr, Permit<T>>>& out);

}  // namespace detail

// One reserved slot: send() then never waits and never fails for lack of room.
// Dropping an unused permit frees the slot. Move-only; any thread.
template <class T>
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    ~Permit() { release(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Queues the item in the reserved slot. Returns false (and drops the item)
    // when the Receiver is gone. Consumes the permit.
    bool send(T item) && { return push(item); }

private:
    friend class Sender<T>;
    template <class U>
    friend void detail::grant_room_locked(
        const detail::ChannelPtr<U>&,
        std::vector<std::pair<typename detail::WaitQueue<Permit<U>>::Ptr, Permit<U>>>&);
    // Takes over one already counted reservation.
    explicit Permit(detail::ChannelPtr<T> s) : state_(std::move(s)) {}

    // Consumes the permit; moves from `item` only on success.
    bool push(T& item) {
        auto s = std::exchange(state_, nullptr);
        if (!s) return false;
        typename detail::WaitQueue<std::monostate>::Ptr waiter;
        {
            std::lock_guard lock(s->mutex);
            --s->reserved;
            if (!s->receiver_alive) return false;
            s->items.push_back(std::move(item));
            waiter = s->recv_waiters.pop();
        }
        if (waiter) waiter->complete({}, {});
        return true;
    }

    void release() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::vector<std::pair<typename detail::WaitQueue<Permit>::Ptr, Permit>> granted;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            --s->reserved;
            detail::grant_room_locked(s, granted);
            if (s->finished()) waiters = s->recv_waiters.take_all();
        }
        for (auto& [node, permit] : granted) node->complete({}, std::move(permit));
        detail::complete_all(waiters, std::monostate{});
    }

    detail::ChannelPtr<T> state_;
};

template <class T>
void detail::grant_room_locked(const ChannelPtr<T>& s,
                               std::vector<std::pair<typename WaitQueue<Permit<T>>::Ptr, Permit<T>>>& out) {
    while (s->accepts() && s->has_room() && !s->reserve_waiters.empty()) {
        ++s->reserved;
        out.emplace_back(s->reserve_waiters.pop(), Permit<T>(s));
    }
}

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the item if there is room; never waits.
    std::expected<void, TrySendError<T>> try_send(T item) {
        typename detail::WaitQueue<std::monostate>::Ptr waiter;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->accepts())
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(item)});
            if (!state_->has_room())
                return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(item)});
            state_->items.push_back(std::move(item));
            waiter = state_->recv_waiters.pop();
        }
        if (waiter) waiter->complete({}, {});
        return {};
    }

    // Waits for room, then queues the item. Fails (item back) when the
    // receiver is gone or closed, also while waiting.
    boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
        auto permit = co_await reserve();
        if (!permit || !permit->push(item)) co_return std::unexpected(SendError<T>{std::move(item)});
        co_return std::expected<void, SendError<T>>{};
    }

    // Waits for a free slot and reserves it (FIFO among waiting senders).
    boost::asio::awaitable<std::expected<Permit<T>, ChannelClosed>> reserve() {
        auto s = state_;
        auto ready = [s]() -> std::optional<Permit<T>> {
            if (!s->accepts()) return Permit<T>();
            // Queue behind earlier waiters so reservations stay in order.
            if (!s->has_room() || !s->reserve_waiters.empty()) return std::nullopt;
            ++s->reserved;
            return Permit<T>(s);
        };
        Permit<T> permit;
        if (auto now = detail::ready_now(s->mutex, ready)) {
            permit = std::move(*now);
        } else {
            permit = co_await detail::async_wait<Permit<T>>(s, s->mutex, s->reserve_waiters, std::move(ready),
                                                            boost::asio::use_awaitable);
        }
        if (!permit) co_return std::unexpected(ChannelClosed{});
        co_return std::move(permit);
    }

    // Reserves a slot if one is free now.
    std::expected<Permit<T>, TrySendErrorKind> try_reserve() {
        std::lock_guard lock(state_->mutex);
        if (!state_->accepts()) return std::unexpected(TrySendErrorKind::Closed);
        if (!state_->has_room() || !state_->reserve_waiters.empty())
            return std::unexpected(TrySendErrorKind::Full);
        ++state_->reserved;
        return Permit<T>(state_);
    }

    // Completes when the receiver is gone or has closed the channel.
    boost::asio::awaitable<void> closed() {
        auto s = state_;
        auto ready = [s]() -> std::optional<std::monostate> {
            if (!s->accepts()) return std::monostate{};
            return std::nullopt;
        };
        if (detail::ready_now(s->mutex, ready)) co_return;
        co_await detail::async_wait<std::monostate>(s, s->mutex, s->closed_waiters, std::move(ready),
                boost::asio::use_awaitable);
    }

    // True when sends can no longer succeed.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->accepts();
    }

    // Free slots right now (max() for an unbounded channel).
    std::size_t capacity() const {
        std::lock_guard lock(state_->mutex);
        auto used = state_->items.size() + state_->reserved;
        return used >= state_->capacity ? 0 : state_->capacity - used;
    }

    bool same_channel(const Sender& other) const { return state_ == other.state_; }

    // A handle that does not keep the channel open (for an actor that must
    // not hold its own inbox open).
    WeakSender<T> downgrade() const;

private:
    friend class WeakSender<T>;
    struct Adopt {};
    // Takes over a sender count already added under the lock.
    Sender(detail::ChannelPtr<T> s, Adopt) : state_(std::move(s)) {}

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

    explicit Sender(detail::ChannelPtr<T> s) : state_(std::move(s)) { attach(); }

    void attach() {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            if (--s->senders == 0 && s->finished()) waiters = s->recv_waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
    }

    detail::ChannelPtr<T> state_;
};

// Does not count as a sender: the channel closes when the last Sender goes
// even while weak ones remain. Copyable; any thread.
template <class T>
class WeakSender {
public:
    // A Sender while at least one other Sender (or unused permit) still
    // keeps the channel open and the receiver accepts; nothing otherwise.
    std::optional<Sender<T>> upgrade() const {
        auto s = state_.lock();
        if (!s) return std::nullopt;
        {
            std::lock_guard lock(s->mutex);
            if (s->senders == 0 || !s->accepts()) return std::nullopt;
            ++s->senders;
        }
        return Sender<T>(std::move(s), typename Sender<T>::Adopt{});
    }

private:
    friend class Sender<T>;
    explicit WeakSender(std::weak_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
WeakSender<T> Sender<T>::downgrade() const {
    return WeakSender<T>(state_);
}

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::exchange(other.state_, nullptr);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next item; nullopt once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> recv() {
        for (;;) {
            auto got = try_recv();
            if (got) co_return std::move(*got);
            if (got.error() == TryRecvError::Closed) co_return std::nullopt;
            co_await wait_readable();
        }
    }

    // Up to `limit` items, at least one; empty once closed and empty
    // (and at once for limit 0).
    boost::asio::awaitable<std::vector<T>> recv_many(std::size_t limit) {
        std::vector<T> out;
        if (limit == 0) co_return out;
        for (;;) {
            if (take(out, limit) || out.size() > 0) co_return out;
            co_await wait_readable();
        }
    }

    std::expected<T, TryRecvError> try_recv() {
        std::vector<T> out;
        bool finished = take(out, 1);
        if (!out.empty()) return std::move(out.front());
        return std::unexpected(finished ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Refuses further sends; queued items and unused permits still arrive.
    void close() {
        std::vector<typename detail::WaitQueue<Permit<T>>::Ptr> reservers;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> closers;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_closed = true;
            reservers = state_->reserve_waiters.take_all();
            closers = state_->closed_waiters.take_all();
        }
        for (auto& n : reservers) n->complete({}, Permit<T>());
        detail::complete_all(closers, std::monostate{});
    }

    // Queued items.
    std::size_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }
    bool is_empty() const { return len() == 0; }
    // True when no further item can be queued (queued ones may remain).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

    explicit Receiver(detail::ChannelPtr<T> s) : state_(std::move(s)) {}

    // Moves up to `limit` items into `out`; true when the channel is finished
    // and now empty.
    bool take(std::vector<T>& out, std::size_t limit) {
        std::vector<std::pair<typename detail::WaitQueue<Permit<T>>::Ptr, Permit<T>>> granted;
        bool finished;
        {
            std::lock_guard lock(state_->mutex);
            while (out.size() < limit && !state_->items.empty()) {
                out.push_back(std::move(state_->items.front()));
                state_->items.pop_front();
            }
            detail::grant_room_locked(state_, granted);
            finished = state_->items.empty() && state_->finished();
        }
        for (auto& [node, permit] : granted) node->complete({}, std::move(permit));
        return finished;
    }

    boost::asio::awaitable<void> wait_readable() {
        auto s = state_;
        auto ready = [s]() -> std::optional<std::monostate> {
            if (!s->items.empty() || s->finished()) return std::monostate{};
            return std::nullopt;
        };
        co_await detail::async_wait<std::monostate>(s, s->mutex, s->recv_waiters, std::move(ready),
                boost::asio::use_awaitable);
    }

    void drop() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::deque<T> dropped;
        std::vector<typename detail::WaitQueue<Permit<T>>::Ptr> reservers;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> closers;
        {
            std::lock_guard lock(s->mutex);
            s->receiver_alive = false;
            dropped.swap(s->items);
            reservers = s->reserve_waiters.take_all();
            closers = s->closed_waiters.take_all();
        }
        for (auto& n : reservers) n->complete({}, Permit<T>());
        detail::complete_all(closers, std::monostate{});
    }

    detail::ChannelPtr<T> state_;
};

// A channel holding at most `capacity` (> 0) items and reserved slots.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
    return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
using UnboundedSender = Sender<T>;
template <class T>
using UnboundedReceiver = Receiver<T>;

}  // namespace quorvel::rt
