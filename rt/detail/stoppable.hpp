// Running a coroutine so that any thread can stop it.
//
// Asio's cancellation slots are not thread-safe, so a stop request from an
// arbitrary thread cannot emit on a slot directly. A StopControl runs the
// coroutine on its own strand and emits terminal cancellation there, only
// while the coroutine is running (never after it finished).
#pragma once

#include "rt/log_span.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

namespace quorvel::rt::detail {

namespace asio = boost::asio;

template <class T>
using ValueOr = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

class StopControl : public std::enable_shared_from_this<StopControl> {
public:
    explicit StopControl(const asio::any_io_executor& ex) : strand_(asio::make_strand(ex)) {}

    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    asio::cancellation_slot slot() { return signal_.slot(); }

    // Any thread; idempotent.
    void request_stop() {
        if (stop_.exchange(true)) return;
        asio::post(strand_, [self = shared_from_this()] {
            if (self->started_ && !self->done_) self->signal_.emit(asio::cancellation_type::terminal);
        });
    }
    bool stop_requested() const { return stop_.load(); }

    // What a guarded coroutine ended with: its value or its exception.
    template <class T>
    struct Outcome {
        std::exception_ptr error;
        std::optional<ValueOr<T>> value;
    };

    template <class T>
    static asio::awaitable<void> guarded(std::shared_ptr<StopControl> self, asio::awaitable<T> op,
                                         std::shared_ptr<Outcome<T>> out) {
        self->started_ = true;
        struct Done {
            StopControl* c;
            ~Done() { c->done_ = true; }
        } done{self.get()};
        try {
            if (self->stop_.load()) throw boost::system::system_error(asio::error::operation_aborted);
            if constexpr (std::is_void_v<T>) {
                co_await std::move(op);
                out->value.emplace();
            } else {
                out->value.emplace(co_await std::move(op));
            }
        } catch (...) {
            out->error = std::current_exception();
        }
    }

private:
    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    bool started_ = false;  // strand only
    bool done_ = false;     // strand only
    std::atomic<bool> stop_{false};
};

// Spawns `op` under `control`; `handler(Outcome<T>&)` runs on the control's
// strand when it ends.
template <class T, class Handler>
void spawn_stoppable(const std::shared_ptr<StopControl>& control, asio::awaitable<T> op, Handler handler) {
    auto out = std::make_shared<StopControl::Outcome<T>>();
    asio::co_spawn(carry_spans(control->strand()), StopControl::guarded(control, std::move(op), out),
                   asio::bind_cancellation_slot(control->slot(),
                                                [out, handler = std::move(handler)](std::exception_ptr) mutable {
                                                    handler(*out);
                                                }));
}

// True for the exception a coroutine ends with when it was cancelled. A cancelled `a && b` or `a || b` fails every
// wait inside at once, which Asio's operators throw as one `multiple_exceptions`: its first one decides.
inline bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& err) {
        return is_cancellation(err.first_exception());
    } catch (...) {
        return false;
    }
}

// Awaits `op` run under `control`. Returns its value when it completed (also
// when a stop was requested too late to matter), nullopt when it ended
// through the stop request. Other exceptions propagate; cancelling the
// awaiting coroutine stops `op` and then throws operation_aborted.
template <class T>
asio::awaitable<std::optional<ValueOr<T>>> run_stoppable(std::shared_ptr<StopControl> control,
                                                         asio::awaitable<T> op) {
    auto state = co_await asio::this_coro::cancellation_state;
    auto outer_slot = state.slot();
    auto outer = std::make_shared<std::atomic<bool>>(false);
    if (outer_slot.is_connected()) {
        outer_slot.assign([control, outer](asio::cancellation_type type) {
            if ((type & asio::cancellation_type::all) == asio::cancellation_type::none) return;
            outer->store(true);
            control->request_stop();
        });
    }
    auto out = std::make_shared<StopControl::Outcome<T>>();
    co_await asio::co_spawn(carry_spans(control->strand()), StopControl::guarded(control, std::move(op), out),
                            asio::bind_cancellation_slot(control->slot(), asio::use_awaitable));
    if (outer_slot.is_connected()) outer_slot.clear();
    if (std::exception_ptr error = out->error) {
        if (is_cancellation(error) && outer->load())
            throw boost::system::system_error(asio::error::operation_aborted);
        if (is_cancellation(error) && control->stop_requested()) co_return std::nullopt;
        std::rethrow_exception(error);
    }
    co_return std::move(*out->value);
}

}  // namespace quorvel::rt::detail
