#pragma once
// Wake-up primitives of the shared application state.
//
// ChangeNotifier: idle, one waiter, or one stored wake-up. Notifying while a
// task waits releases it; notifying while none waits stores one wake-up, and
// further notifications are absorbed; waiting on a stored wake-up consumes it
// and returns at once. So a burst of changes costs one pass of the waiter.
//
// StartStopLock: an asynchronous lock with one holder; waiters are served in
// arrival order. The guard releases it.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace quorvel {

namespace detail {
using WakeHandler = boost::asio::any_completion_handler<void()>;

// Wraps a waiting handler so that calling it resumes the waiter on its own
// executor, never inline under our lock.
template <class Handler>
WakeHandler posting(Handler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    return WakeHandler([ex, h = std::move(handler)]() mutable { boost::asio::post(ex, std::move(h)); });
}

inline void complete_on_own_executor(WakeHandler handler) { std::move(handler)(); }
}  // namespace detail

class ChangeNotifier {
public:
    // Any thread; never blocks beyond a short internal lock.
    void notify() {
        std::optional<detail::WakeHandler> waiter;
        {
            std::lock_guard lock(mutex_);  // guards permit_ and waiter_
            if (waiter_) {
                waiter.emplace(std::move(*waiter_));
                waiter_.reset();
            } else {
                permit_ = true;
            }
        }
        if (waiter) detail::complete_on_own_executor(std::move(*waiter));
    }

    // One waiter at a time (the state task).
    boost::asio::awaitable<void> wait() {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                detail::WakeHandler h = detail::posting(std::move(handler));
                {
                    std::lock_guard lock(mutex_);
                    if (!permit_) {
                        waiter_.emplace(std::move(h));
                        return;
                    }
                    permit_ = false;
                }
                detail::complete_on_own_executor(std::move(h));
            },
            boost::asio::use_awaitable);
    }

    // True when a wake-up is stored (tests).
    bool pending() const {
        std::lock_guard lock(mutex_);
        return permit_;
    }

private:
    mutable std::mutex mutex_;
    bool permit_ = false;
    std::optional<detail::WakeHandler> waiter_;
};

class StartStopLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(StartStopLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock();
        }

    private:
        StartStopLock* lock_ = nullptr;
    };

    boost::asio::awaitable<Guard> lock() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                detail::WakeHandler h = detail::posting(std::move(handler));
                {
                    std::lock_guard lock(mutex_);
                    if (held_) {
                        waiters_.push_back(std::move(h));
                        return;
                    }
                    held_ = true;
                }
                detail::complete_on_own_executor(std::move(h));
            },
            boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void unlock() {
        std::optional<detail::WakeHandler> next;
        {
            std::lock_guard lock(mutex_);  // guards held_ and waiters_
            if (waiters_.empty()) {
                held_ = false;
                return;
            }
            next.emplace(std::move(waiters_.front()));
            waiters_.pop_front();
        }
        // Ownership passes straight to the next waiter.
        detail::complete_on_own_executor(std::move(*next));
    }

    std::mutex mutex_;
    bool held_ = false;
    std::deque<detail::WakeHandler> waiters_;
};

}  // namespace quorvel
