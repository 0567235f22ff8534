// The runtime: one io_context run by N worker threads, and a blocking pool.
//
//   rt::Runtime runtime(4);
//   runtime.spawn(node_actor());                     // JoinHandle, may be dropped
//   auto read = [path] { return read_file(path); };  // named: see rt/README.md
//   auto bytes = co_await runtime.spawn_blocking(std::move(read));
//   runtime.block_on(main_task());                   // from a non-worker thread
//
// Workers keep running until stop() (or destruction), even with no work.
// Coroutines run on any worker thread; code that needs a serial order uses
// an actor (one coroutine with an inbox) or a strand.
#pragma once

#include "rt/log_span.hpp"
#include "rt/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace quorvel::rt {

// Runs `fn` on `pool` and resumes the caller with its result or exception.
// The wait cannot be cancelled: `fn` is plain blocking code.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(boost::asio::thread_pool& pool, F fn) {
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F&>;
    struct Box {
        std::exception_ptr error;
        std::optional<detail::ValueOr<R>> value;
    };
    auto box = std::make_shared<Box>();
    // Named, not a temporary inside the co_await (see rt/README.md).
    auto initiation = [&pool, &fn, box](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [box, fn = std::move(fn), handler = std::move(handler), work = std::move(work),
                          spans = detail::current_spans()]() mutable {
            detail::ChainScope in_spans(spans);
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    box->value.emplace();
                } else {
                    box->value.emplace(fn());
                }
            } catch (...) {
                box->error = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(); });
            work.reset();
        });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
    if (box->error) std::rethrow_exception(box->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*box->value);
}

// The pool size a runtime gets when none is asked for: QUORVEL_WORKERS when it holds a number from 1 to 64,
// else an eighth of the hardware threads, at least 1 and at most 4. A node's work is mostly short handlers (the
// packets themselves never reach a worker), and a second worker idles at a price: whenever one takes a handler,
// the pool wakes the other to watch the reactor meanwhile, which on an idle member of 100 cost a sixth of its CPU.
std::size_t default_worker_count();

class Runtime {
public:
    // 0 worker threads: default_worker_count(). 0 blocking threads: 4.
    explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 0);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    // Stops and joins the workers, then the blocking pool.
    ~Runtime();

    boost::asio::io_context& context() { return context_; }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::thread_pool& blocking_pool() { return blocking_; }
    std::size_t worker_count() const { return threads_.size(); }

    template <class T>
    JoinHandle<T> spawn(boost::asio::awaitable<T> task) {
        return rt::spawn(executor(), std::move(task));
    }

    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
        return rt::spawn_blocking(blocking_, std::move(fn));
    }

    // Runs `task` on the workers and blocks the calling thread until it
    // ends; rethrows its exception. Never call it from a worker thread.
    template <class T>
    T block_on(boost::asio::awaitable<T> task) {
        std::promise<T> promise;
        auto future = promise.get_future();
        boost::asio::co_spawn(carry_spans(executor()), run_into(std::move(task), std::move(promise)),
                              boost::asio::detached);
        return future.get();
    }

    // True on one of this runtime's worker threads.
    bool in_worker_thread() const;

    // Makes the workers return; pending handlers stay queued. Thread-safe.
    void stop();
    // Waits for the workers to return (after stop()). Not from a worker.
    void join();

private:
    template <class T>
    static boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> task, std::promise<T> promise) {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                promise.set_value();
            } else {
                promise.set_value(co_await std::move(task));
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    boost::asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
};

}  // namespace quorvel::rt
