// A mutex for coroutines: lock() suspends instead of blocking the thread, and
// waiters get the lock strictly in the order they asked for it (the unlocking
// guard hands it straight to the oldest waiter).
//
//   auto guard = co_await mutex.lock();   // held until guard is destroyed
//
// Any thread may lock and unlock; a guard may be held across co_await (that
// is the point) and moved between coroutines. A cancelled lock() leaves the
// queue without taking the lock.
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace quorvel::rt {

class AsyncMutex {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : state_(std::move(o.state_)) { o.state_.reset(); }
        Guard& operator=(Guard&& o) noexcept;
        ~Guard() { unlock(); }

        // Releases early; a no-op on an empty guard.
        void unlock();
        explicit operator bool() const { return state_ != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock();
    // The lock if it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    struct State {
        std::mutex mutex;  // guards every field below
        bool locked = false;
        detail::WaitQueue<Guard> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
