// Cancellation tokens in a tree.
//
// cancel() on a token cancels it and, transitively, every child token made
// from it (also children made later: they start cancelled); it never affects
// the parent. Cancellation is one-way and permanent. Tokens are cheap
// copyable handles to shared state; every member is thread-safe.
//
// A token is a request, not a kill: code observes it through is_cancelled(),
// co_await cancelled(), on_cancel() callbacks, or until_cancelled() below.
#pragma once

#include "rt/detail/stoppable.hpp"
#include "rt/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string_view>

namespace quorvel::rt {

namespace detail {
struct TokenState;
}

class DropGuard;

struct Cancelled {
    std::string_view message() const { return "cancelled"; }
};

class CancellationToken {
public:
    // A new root token.
    CancellationToken();

    // A token cancelled with this one (and its ancestors), but whose own
    // cancel() leaves this one alone.
    CancellationToken child_token() const;

    void cancel() const;
    bool is_cancelled() const;

    // Completes once the token is cancelled (at once if it already is).
    boost::asio::awaitable<void> cancelled() const;

    // Keeps a callback registered; destroying it unregisters. A callback
    // already running on another thread may still be running then, so it
    // must only capture what it owns.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();

    private:
        friend class CancellationToken;
        void reset();
        Registration(std::weak_ptr<detail::TokenState> token, std::uint64_t id);
        std::weak_ptr<detail::TokenState> token_;
        std::uint64_t id_ = 0;
    };

    // Runs `fn` once when the token is cancelled: on the thread that calls
    // cancel(), or right here if it already is. `fn` must not block.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    // A guard that cancels this token when destroyed, unless disarmed.
    [[nodiscard]] DropGuard drop_guard() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TokenState> state_;
};

// Cancels the token when destroyed, unless disarmed.
class DropGuard {
public:
    explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
    DropGuard(DropGuard&& o) noexcept : token_(std::move(o.token_)) { o.token_.reset(); }
    DropGuard& operator=(DropGuard&& o) noexcept {
        if (this != &o) {
            if (token_) token_->cancel();
            token_ = std::move(o.token_);
            o.token_.reset();
        }
        return *this;
    }
    ~DropGuard() {
        if (token_) token_->cancel();
    }
    CancellationToken disarm() {
        auto t = std::move(*token_);
        token_.reset();
        return t;
    }

private:
    std::optional<CancellationToken> token_;
};

inline DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

// Awaits `op` until it completes or `token` is cancelled, whichever is first.
//
// Guarantee: a value that `op` produced is always returned, never dropped,
// even when the token was cancelled at the same moment; Cancelled is returned
// only when `op` ended through the cancellation (it was stopped by terminal
// cancellation at one of its waits, as all rt waits and Asio operations
// allow). So `until_cancelled(token, rx.recv())` never loses a message.
// An `op` that ignores cancellation keeps the caller waiting until it
// completes. Exceptions other than cancellation propagate. Cancelling the
// awaiting coroutine itself stops `op` and throws operation_aborted.
// `op` runs on a strand of its own (the caller is suspended meanwhile), so it
// must not rely on the caller's strand to exclude other coroutines.
// Cost: a strand and a spawn per call (microseconds). A hot loop does better
// with an inbox that an on_cancel() callback closes or posts a stop into.

template <class T>
boost::asio::awaitable<std::expected<T, Cancelled>> until_cancelled(CancellationToken token,
                                                                    boost::asio::awaitable<T> op) {
    if (token.is_cancelled()) co_return std::unexpected(Cancelled{});  // `op` never started
    auto ex = co_await boost::asio::this_coro::executor;
    auto control = std::make_shared<detail::StopControl>(ex);
    auto registration = token.on_cancel([control] { control->request_stop(); });
    auto result = co_await detail::run_stoppable(control, std::move(op));
    if (!result) co_return std::unexpected(Cancelled{});
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, Cancelled>{};
    } else {
        co_return std::move(*result);
    }
}

}  // namespace quorvel::rt
