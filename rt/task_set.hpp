// Spawning tasks and collecting how they ended.
//
//   rt::TaskSet<void> tasks(executor);
//   tasks.spawn(actor());
//   while (auto done = co_await tasks.join_next())
//       if (!*done) QV_ERROR("zevo::x", "actor panicked", {"error", done->error().message()});
//
// A task that ends with an exception is reported with that exception
// (TaskError), so callers can log it and decide. Tasks run on their own
// strand over the given executor; abort asks a task to stop by terminal
// cancellation at its next wait (a task that never waits runs to its end).
#pragma once

#include "rt/detail/stoppable.hpp"
#include "rt/detail/wait_queue.hpp"
#include "rt/log.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::rt {

struct TaskError {
    std::exception_ptr exception;
    bool cancelled = false;  // ended by abort, not by its own failure

    bool is_panic() const { return !cancelled; }
    // "task cancelled", or "task panicked: " and the exception's text.
    std::string message() const {
        if (cancelled) return "task cancelled";
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            return std::string("task panicked: ") + e.what();
        } catch (...) {
            return "task panicked";
        }
    }
};

template <class T>
using TaskResult = std::expected<T, TaskError>;

namespace detail {
template <class T>
TaskResult<T> to_task_result(StopControl::Outcome<T>& out, bool abort_requested) {
    if (out.error) {
        return std::unexpected(TaskError{out.error, abort_requested && is_cancellation(out.error)});
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*out.value);
    }
}
}  // namespace detail

// The owner's handle to one spawned task. Dropping it detaches the task;
// a detached task that panics is logged at ERROR ("task panicked",
// target "quorvel::rt"). join() is used by one coroutine at a time.
template <class T>
class JoinHandle {
    struct State {
        std::mutex mutex;  // guards every field below
        std::optional<TaskResult<T>> result;
        bool handle_alive = true;
        bool joined = false;
        detail::WaitQueue<std::monostate> waiters;
        std::shared_ptr<detail::StopControl> control;
    };

public:
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& o) noexcept {
        if (this != &o) {
            detach();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~JoinHandle() { detach(); }

    // The task's result; waiting is cancellable (the task goes on).
    // Call once: the result is moved out.
    boost::asio::awaitable<TaskResult<T>> join() {
        auto s = state_;
        auto ready = [s]() -> std::optional<std::monostate> {
            if (s->result) return std::monostate{};
            return std::nullopt;
        };
        co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
                boost::asio::use_awaitable);
        std::lock_guard lock(s->mutex);
        s->joined = true;
        co_return std::move(*s->result);
    }

    void abort() const { state_->control->request_stop(); }
    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->result.has_value();
    }

    // Spawns `task` on its own strand over `ex`.
    static JoinHandle start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
        auto s = std::make_shared<State>();
        s->control = std::make_shared<detail::StopControl>(ex);
        detail::spawn_stoppable(s->control, std::move(task), [s](detail::StopControl::Outcome<T>& out) {
            auto result = detail::to_task_result(out, s->control->stop_requested());
            std::vector<detail::WaitQueue<std::monostate>::Ptr> waiters;
            bool log_panic = false;
            {
                std::lock_guard lock(s->mutex);
                log_panic = !s->handle_alive && !result && result.error().is_panic();
                s->result = std::move(result);
                waiters = s->waiters.take_all();
            }
            if (log_panic) {
                QV_ERROR("quorvel::rt", "task panicked", {"error", s->result->error().message()});
            }
            detail::complete_all(waiters, std::monostate{});
        });
        return JoinHandle(std::move(s));
    }

private:
    explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void detach() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->handle_alive = false;
        // A panic that ended before the handle went and was never joined.
        std::optional<std::string> panic;
        if (state_->result && !state_->joined && !*state_->result && state_->result->error().is_panic())
            panic = state_->result->error().message();
        lock.unlock();
        if (panic) {
            QV_ERROR("quorvel::rt", "task panicked", {"error", *panic});
        }
        state_.reset();
    }
    std::shared_ptr<State> state_;
};

// Spawns `task` on its own strand over `ex`; the handle may be dropped.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
    return JoinHandle<T>::start(ex, std::move(task));
}

// A set of tasks of one result type. The set is used by one owner (spawn,
// join_next, abort_all from one coroutine or thread at a time); the tasks
// themselves run anywhere. Destroying the set aborts every task still running
// and drops results not yet joined.
template <class T>
class TaskSet {
    struct State {
        std::mutex mutex;  // guards every field below
        std::size_t running = 0;
        std::deque<TaskResult<T>> finished;
        std::list<std::shared_ptr<detail::StopControl>> controls;  // of running tasks
        detail::WaitQueue<std::monostate> waiters;
    };

public:
    explicit TaskSet(boost::asio::any_io_executor ex) : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;
    ~TaskSet() { abort_all(); }

    void spawn(boost::asio::awaitable<T> task) {
        auto control = std::make_shared<detail::StopControl>(ex_);
        typename std::list<std::shared_ptr<detail::StopControl>>::iterator pos;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->running;
            pos = state_->controls.insert(state_->controls.end(), control);
        }
        detail::spawn_stoppable(control, std::move(task),
                                [s = state_, control, pos](detail::StopControl::Outcome<T>& out) {
                                    auto result = detail::to_task_result(out, control->stop_requested());
                                    std::vector<detail::WaitQueue<std::monostate>::Ptr> waiters;
                                    {
                                        std::lock_guard lock(s->mutex);
                                        --s->running;
                                        s->controls.erase(pos);
                                        s->finished.push_back(std::move(result));
                                        waiters = s->waiters.take_all();
                                    }
                                    detail::complete_all(waiters, std::monostate{});
                                });
    }

    // The result of the next task to finish, in completion order; nullopt
    // when the set holds no task. Cancelling the wait loses no result.
    boost::asio::awaitable<std::optional<TaskResult<T>>> join_next() {
        for (;;) {
            std::optional<TaskResult<T>> next = try_join_next();
            if (next) co_return next;
            if (is_empty()) co_return std::nullopt;
            auto s = state_;
            auto ready = [s]() -> std::optional<std::monostate> {
                if (!s->finished.empty() || s->running == 0) return std::monostate{};
                return std::nullopt;
            };
            co_await detail::async_wait<std::monostate>(s, s->mutex, s->waiters, std::move(ready),
                    boost::asio::use_awaitable);
        }
    }

    std::optional<TaskResult<T>> try_join_next() {
        std::lock_guard lock(state_->mutex);
        if (state_->finished.empty()) return std::nullopt;
        auto r = std::move(state_->finished.front());
        state_->finished.pop_front();
        return r;
    }

    // Tasks running or finished but not yet joined.
    std::size_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->running + state_->finished.size();
    }
    bool is_empty() const { return len() == 0; }

    // Asks every running task to stop; they are reported as cancelled (or
    // with their own result if they finish first).
    void abort_all() {
        std::vector<std::shared_ptr<detail::StopControl>> controls;
        {
            std::lock_guard lock(state_->mutex);
            controls.assign(state_->controls.begin(), state_->controls.end());
        }
        for (auto& c : controls) c->request_stop();
    }

private:
    boost::asio::any_io_executor ex_;
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::rt
