// Timeouts and sleeps for coroutines on the current executor.
#pragma once

#include "rt/clock.hpp"
#include "rt/detail/stoppable.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::rt {

struct Elapsed {
    std::string_view message() const { return "deadline has elapsed"; }
};

// Awaits `op`, stopping it (terminal cancellation) when `timeout` passes
// first. Same guarantee as until_cancelled: a value `op` produced is
// returned even if the deadline passed at the same moment; Elapsed means `op`
// ended through the stop. Like until_cancelled, `op` runs on a strand of
// its own and the caller's cancellation reaches it.
template <class T, class Rep, class Period>
boost::asio::awaitable<std::expected<T, Elapsed>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                                               boost::asio::awaitable<T> op) {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    auto control = std::make_shared<detail::StopControl>(ex);
    auto timer = std::make_shared<asio::steady_timer>(control->strand(),
                                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
    timer->async_wait([control](boost::system::error_code ec) {
        if (!ec) control->request_stop();
    });
    auto result = co_await detail::run_stoppable(control, std::move(op));
    // The timer lives on the control's strand; cancel it there.
    asio::post(control->strand(), [timer] { timer->cancel(); });
    if (!result) co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Elapsed>{};
    } else {
        co_return std::move(*result);
    }
}

// Suspends for `d` (cancellable: throws operation_aborted).
template <class Rep, class Period>
boost::asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Suspends until the steady clock reaches `deadline`.
inline boost::asio::awaitable<void> sleep_until(Instant deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Ticks every `period`; the first tick() completes at once. Missed ticks are
// not made up: after a late tick the next is one period later. Used by one
// coroutine at a time.
class Interval {
public:
    Interval(const boost::asio::any_io_executor& ex, std::chrono::steady_clock::duration period)
        : timer_(ex), period_(period) {}

    boost::asio::awaitable<Instant> tick() {
        auto now = std::chrono::steady_clock::now();
        if (!next_) {
            next_ = now + period_;
            co_return now;
        }
        if (*next_ > now) {
            timer_.expires_at(*next_);
            co_await timer_.async_wait(boost::asio::use_awaitable);
        }
        auto fired = std::chrono::steady_clock::now();
        next_ = *next_ + period_;
        if (*next_ <= fired) next_ = fired + period_;
        co_return fired;
    }

    // The next tick comes one period from now.
    void reset() { next_ = std::chrono::steady_clock::now() + period_; }

private:
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::optional<Instant> next_;
};

}  // namespace quorvel::rt
