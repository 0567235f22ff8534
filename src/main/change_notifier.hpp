#pragma once
// The change notifier of the shared application state: idle, one waiter, or one stored wake-up. Notifying while a
// task waits releases it; notifying while none waits stores one wake-up, and
// further notifications are absorbed; waiting on a stored wake-up consumes it
// and returns at once. So a burst of changes costs one pass of the waiter.
// Unlike a general notifier it can say whether a wake-up is stored, which
// the tests of every waker rely on.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace quorvel
