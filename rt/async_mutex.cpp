/*
 * Passes one lock between coroutines through a State that the mutex object and its guards share,
 * so a guard may outlive the AsyncMutex. Taking the lock sets `locked` under the state's own mutex
 * and yields a Guard. Releasing it either makes a Guard for a queued waiter or clears the flag.
 */
#include "rt/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvel::rt {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
    if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
        o.state_.reset();
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    // Emptying state_ first makes a repeated unlock, or the destructor after it, a no-op.
    auto s = std::move(state_);
    state_.reset();
    if (!s) return;
    detail::WaitQueue<Guard>::Ptr next;
    Guard handed;
    {
        std::lock_guard lock(s->mutex);
        next = s->waiters.pop();
        if (next)
            handed = Guard(s);  // stays locked: ownership passes to the oldest waiter
        else
            s->locked = false;
    }
    if (next) next->complete({}, std::move(handed));
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto s = state_;
    // Success has a side effect, taking the lock, so this must run with s->mutex held.
    auto ready = [s]() -> std::optional<Guard> {
        if (s->locked) return std::nullopt;
        s->locked = true;
        return Guard(s);
    };
    if (auto now = detail::ready_now(s->mutex, ready)) co_return std::move(*now);
    co_return co_await detail::async_wait<Guard>(s, s->mutex, s->waiters, std::move(ready),
            boost::asio::use_awaitable);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

}  // namespace quorvel::rt
