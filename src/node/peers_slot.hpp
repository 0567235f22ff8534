#pragma once
// The host's queue towards one member's control stream. It holds at most the
// newest peer list: each list replaces the one before, so a member that stops
// reading costs the host one list, not one per tick.

#include "src/wire/msg.hpp"

#include "rt/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>

namespace quorvel {

class PeersSlot {
public:
    // Any thread.
    void put(wire::Peers peers) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            waiting_ = std::move(peers);
        }
        ready_.notify_one();
    }
    // Ends the waiting take(); later puts are dropped. Any thread.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiting_.reset();
        }
        ready_.notify_one();
    }
    // The waiting list, once there is one; none after close(). One taker.
    boost::asio::awaitable<std::optional<wire::Peers>> take() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return std::nullopt;
                if (waiting_) co_return std::exchange(waiting_, std::nullopt);
            }
            co_await ready_.notified();
        }
    }
    bool holds_list() const {
        std::lock_guard lock(mutex_);
        return waiting_.has_value();
    }

private:
    mutable std::mutex mutex_;  // guards waiting_, closed_
    std::optional<wire::Peers> waiting_;
    bool closed_ = false;
    rt::Notify ready_;
};

}  // namespace quorvel
