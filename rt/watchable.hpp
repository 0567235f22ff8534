// A value with a version that others can watch.
//
//   rt::Watchable<Addrs> addrs(initial);
//   auto w = addrs.watch();
//   addrs.set(next);                       // any thread; equal value: no change
//   auto v = co_await w.updated();         // next version, or Disconnected
//
// Each set() that changes the value bumps the version by one and wakes every
// waiting watcher once. A watcher that falls behind several versions sees
// only the latest value (values coalesce; versions are never replayed).
// The Watchable is move-only; destroying it disconnects its watchers after
// they have seen the last change. Watchers are copyable; one copy is used by
// one coroutine at a time. T must be copyable and equality-comparable.
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::rt {

struct Disconnected {
    std::string_view message() const { return "disconnected"; }
};

template <class T>
class Watcher;

namespace detail {
template <class T>
struct WatchState {
    std::mutex mutex;  // guards every field below
    T value;
    std::uint64_t version = 0;
    bool source_alive = true;
    WaitQueue<std::monostate> waiters;

    explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class Watchable {
public:
    explicit Watchable(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    Watchable(Watchable&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Watchable& operator=(Watchable&& o) noexcept {
        if (this != &o) {
            disconnect();
            state_ = std::exchange(o.state_, nullptr);
        }
        return *this;
    }
    Watchable(const Watchable&) = delete;
    Watchable& operator=(const Watchable&) = delete;
    ~Watchable() { disconnect(); }

    // Stores the value and wakes all waiting watchers; returns false (and
    // changes nothing, not even the version) when it equals the current one.
    bool set(T value) {
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->value == value) return false;
            state_->value = std::move(value);
            ++state_->version;
            waiters = state_->waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
        return true;
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Starts at 0 and grows by one per change.
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }

    // A watcher that has seen the current version.
    Watcher<T> watch() const;

private:
    void disconnect() {
        auto s = std::exchange(state_, nullptr);
        if (!s) return;
        std::vector<typename detail::WaitQueue<std::monostate>::Ptr> waiters;
        {
            std::lock_guard lock(s->mutex);
            s->source_alive = false;
            waiters = s->waiters.take_all();
        }
        detail::complete_all(waiters, std::monostate{});
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class Watcher {
public:
    // The current value (also after disconnection: the last one set).
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The current value, marking it seen.
    T get_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Waits for a version newer than the last one this watcher saw and
    // returns its value; Disconnected once the Watchable is gone and every
    // change has been seen. Cancellation leaves the change unseen.
    boost::asio::awaitable<std::expected<T, Disconnected>> updated() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return state_->value;
                }
                if (!state_->source_alive) co_return std::unexpected(Disconnected{});
            }
            auto s = state_;
            auto seen = seen_;
            auto ready = [s, seen]() -> std::optional<std::monostate> {
                if (s->version != seen || !s->source_alive) return std::monostate{};
                return std::nullopt;
            };
            co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
                    boost::asio::use_awaitable);
        }
    }

    bool is_connected() const {
        std::lock_guard lock(state_->mutex);
        return state_->source_alive;
    }

    // The version this watcher saw last.
    std::uint64_t seen_version() const { return seen_; }

private:
    friend class Watchable<T>;
    Watcher(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
Watcher<T> Watchable<T>::watch() const {
    std::lock_guard lock(state_->mutex);
    return Watcher<T>(state_, state_->version);
}

}  // namespace quorvel::rt
