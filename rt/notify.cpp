/*
 * Wakes waiting coroutines through one mutex-guarded state: a generation counter, a single permit
 * and a queue of waiters. A wait ends when the generation no longer matches its ticket, when it
 * takes the permit, or when a notifier completes it from the queue. Notifiers change the state
 * under the lock and complete waiters after releasing it.
 */
#include "rt/notify.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace quorvel::rt {

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_waiters() {
    std::vector<detail::WaitQueue<std::monostate>::Ptr> waiters;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->generation;
        waiters = state_->waiters.take_all();
    }
    detail::complete_all(waiters, std::monostate{});
}

void Notify::notify_one() {
    detail::WaitQueue<std::monostate>::Ptr waiter;
    {
        std::lock_guard lock(state_->mutex);
        waiter = state_->waiters.pop();
        if (!waiter) state_->permit = true;
    }
    if (waiter) waiter->complete({}, {});
}

Notify::Ticket Notify::listen() const {
    std::lock_guard lock(state_->mutex);
    return Ticket{state_->generation};
}

boost::asio::awaitable<void> Notify::wait(Ticket ticket) {
    auto s = state_;
    auto ready = [s, ticket]() -> std::optional<std::monostate> {
        // Tested before the permit, so a waiter released by a generation change leaves the permit
        // for another.
        if (s->generation != ticket.generation) return std::monostate{};
        if (s->permit) {
            s->permit = false;
            return std::monostate{};
        }
        return std::nullopt;
    };
    if (detail::ready_now(s->mutex, ready)) co_return;
    co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
            boost::asio::use_awaitable);
}

boost::asio::awaitable<void> Notify::notified() {
    auto ticket = listen();
    co_await wait(ticket);
}

}  // namespace quorvel::rt
