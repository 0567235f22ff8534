// A thread-safe, versioned wake-up for coroutines.
//
// A waiter reads generation() while it holds the lock that guards the state it waits on, releases the lock and
// waits with that generation: a notify_all() between the two completes the wait at once, so no wake-up is lost.
// Waits honour per-operation cancellation (they complete with operation_aborted). Completion handlers run on
// their own associated executors, never inside notify_all().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace quorvel::quic {

class Event {
 public:
  Event() : state_(std::make_shared<State>()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { notify_all(); }

  std::uint64_t generation() const {
    std::lock_guard lock(state_->mutex);
    return state_->generation;
  }

  void notify_all() {
    std::list<Waiter> woken;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->generation;
      woken.swap(state_->waiters);
    }
    for (auto& w : woken) complete(std::move(w), {});
  }

  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [state = state_, seen](auto handler) {
          // The waiter keeps its executor busy (tracked work) until it completes.
          Executor ex = boost::asio::prefer(
              Executor(boost::asio::get_associated_executor(handler, boost::asio::system_executor())),
              boost::asio::execution::outstanding_work.tracked);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          Handler fn(std::move(handler));
          std::unique_lock lock(state->mutex);
          if (state->generation != seen) {
            lock.unlock();
            complete(Waiter{0, std::move(ex), std::move(fn)}, {});
            return;
          }
          std::uint64_t id = state->next_id++;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](boost::asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_lock l(s->mutex);
              for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->id == id) {
                  Waiter w = std::move(*it);
                  s->waiters.erase(it);
                  l.unlock();
                  complete(std::move(w), boost::asio::error::operation_aborted);
                  return;
                }
              }
            });
          }
          state->waiters.push_back(Waiter{id, std::move(ex), std::move(fn)});
        },
        token);
  }

 private:
  using Handler = std::move_only_function<void(boost::system::error_code)>;
  using Executor = boost::asio::any_io_executor;
  struct Waiter {
    std::uint64_t id;
    Executor executor;
    Handler handler;
  };
  struct State {
    mutable std::mutex mutex;  // guards generation, next_id, waiters
    std::uint64_t generation = 0;
    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;
  };

  // The cancellation slot keeps our lambda; after completion it finds no waiter and does nothing.
  static void complete(Waiter w, boost::system::error_code ec) {
    auto ex = w.executor;
    boost::asio::post(ex, [h = std::move(w.handler), ec]() mutable { h(ec); });
  }

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::quic
