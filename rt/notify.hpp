// Wakes waiting tasks without carrying data.
//
// notify_waiters() wakes every task waiting right now and stores nothing.
// notify_one() wakes the oldest waiter, or, when none waits, stores a single
// permit that the next wait consumes at once; a burst of notify_one() calls
// with nobody waiting leaves one permit, not many.
//
// To not miss a notify_waiters() that lands between checking a condition and
// waiting, take a ticket first:
//   auto ticket = notify.listen();
//   if (!condition()) co_await notify.wait(ticket);
// All members are thread-safe.
#pragma once

#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <variant>

namespace quorvel::rt {

class Notify {
public:
    struct Ticket {
        std::uint64_t generation;
    };

    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_waiters();
    void notify_one();

    Ticket listen() const;
    // Completes on the next notify_waiters() after the ticket was taken, on a
    // notify_one() addressed to this waiter, or at once with a stored permit.
    boost::asio::awaitable<void> wait(Ticket ticket);
    // listen() and wait() in one step.
    boost::asio::awaitable<void> notified();

private:
    struct State {
        std::mutex mutex;  // guards every field below
        std::uint64_t generation = 0;
        bool permit = false;
        detail::WaitQueue<std::monostate> waiters;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
