// One-shot reply: one value from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = rt::oneshot<Answer>();
//   ... later: std::move(reply_tx).send(answer);    // any thread
//   auto answer = co_await reply_rx.recv();          // error when the sender was dropped
//
// Both ends are move-only. Dropping the sender without sending makes recv()
// report SenderDropped; dropping the receiver makes send() fail (the value
// comes back), which callers ignore when the requester simply gave up.
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::rt {

struct SenderDropped {
    std::string_view message() const { return "sender dropped"; }
};

enum class OneshotTryRecvError { Empty, Closed };

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;  // guards every field below
    std::optional<T> value;
    bool sender_done = false;  // sent or dropped
    bool receiver_alive = true;
    WaitQueue<std::monostate> recv_waiters;
    WaitQueue<std::monostate> closed_waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            finish(std::nullopt);
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    OneshotSender& operator=(const OneshotSender&) = delete;
    ~OneshotSender() { finish(std::nullopt); }

    // Delivers the value; when the receiver is gone the value comes back.
    std::expected<void, T> send(T value) && {
        auto s = std::exchange(state_, nullptr);
        if (!s) return std::unexpected(std::move(value));
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            s->sender_done = true;
            if (!s->receiver_alive) return std::unexpected(std::move(value));
            s->value = std::move(value);
            waiters = s->recv_waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
        return {};
    }

    // True when the receiver is gone.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    // Completes when the receiver is gone.
    boost::asio::awaitable<void> closed() {
        auto s = state_;
        auto ready = [s]() -> std::optional<std::monostate> {
            if (!s->receiver_alive) return std::monostate{};
            return std::nullopt;
        };
        co_await detail::async_wait<std::monostate>(s, s->mutex, s->closed_waiters, std::move(ready),
                boost::asio::use_awaitable);
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    void finish(std::optional<T> value) {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            if (s->receiver_alive && value) s->value = std::move(value);
            s->sender_done = true;
            waiters = s->recv_waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    OneshotReceiver& operator=(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { close(); }

    // The value, or SenderDropped when the sender went without sending
    // (also on a second call after the value was taken). A cancelled wait
    // leaves a value that arrives later receivable.
    boost::asio::awaitable<std::expected<T, SenderDropped>> recv() {
        for (;;) {
            auto got = try_recv();
            if (got) co_return std::move(*got);
            if (got.error() == OneshotTryRecvError::Closed) co_return std::unexpected(SenderDropped{});
            auto s = state_;
            auto ready = [s]() -> std::optional<std::monostate> {
                if (s->sender_done) return std::monostate{};
                return std::nullopt;
            };
            co_await detail::async_wait<std::monostate>(s, s->mutex, s->recv_waiters, std::move(ready),
                    boost::asio::use_awaitable);
        }
    }

    std::expected<T, OneshotTryRecvError> try_recv() {
        if (!state_) return std::unexpected(OneshotTryRecvError::Closed);
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
            T v = std::move(*state_->value);
            state_->value.reset();
            return v;
        }
        return std::unexpected(state_->sender_done ? OneshotTryRecvError::Closed : OneshotTryRecvError::Empty);
    }

    // Tells the sender nobody listens any more; drops a value already sent.
    void close() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::optional<T> dropped;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            s->receiver_alive = false;
            dropped.swap(s->value);
            waiters = s->closed_waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
    }

private:
    friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quorvel::rt
