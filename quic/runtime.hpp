// The task runtime of the transport: every task of an endpoint (its receive loop and one driver per connection)
// is started here, counted in a tracker and cancelled together.
//
// States: open --cancel()--> cancelled and closed (spawns are refused) --last task ends--> empty.
// shutdown() = cancel() and wait until empty. Tasks run on their own strand of the given executor; cancellation
// reaches the operation a task is waiting on (as operation_aborted) and every task may also poll cancelled().
#pragma once

#include "quic/event.hpp"
#include "quic/udp_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>

namespace quorvel::quic {

using Instant = std::chrono::steady_clock::time_point;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // `id` is the endpoint's own id (32 bytes), used in logs in its short form.
  static std::shared_ptr<Runtime> create(boost::asio::any_io_executor executor, std::array<std::uint8_t, 32> id);

  // Starts `task` on a strand of the executor. After cancel() the task is dropped unstarted and a debug line is
  // logged. Any thread.
  void spawn(boost::asio::awaitable<void> task, std::source_location where = std::source_location::current());

  // A timer of the executor that expires at `deadline` (nanosecond precision).
  boost::asio::steady_timer new_timer(Instant deadline) const;
  Instant now() const { return std::chrono::steady_clock::now(); }

  // Binds a plain UDP socket on the runtime's executor, ready to serve as an endpoint's Socket.
  std::expected<std::shared_ptr<UdpSocket>, SocketError> wrap_udp_socket(SocketAddr bind_addr) const;

  // Cancels every task and closes the tracker; does not wait. Any thread; idempotent.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs `fn` once when the runtime is cancelled (at once when it already is). Returns a key for remove_on_cancel.
  std::uint64_t on_cancel(std::function<void()> fn);
  void remove_on_cancel(std::uint64_t key);

  // Completes once the runtime is cancelled and no tracked task is left.
  boost::asio::awaitable<void> wait_tasks();
  // cancel() and wait_tasks().
  boost::asio::awaitable<void> shutdown();

  std::uint64_t live_tasks() const { return live_.load(std::memory_order_acquire); }
  std::uint64_t spawned_tasks() const { return task_counter_.load(std::memory_order_acquire); }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  std::string short_id() const;
  std::string debug_form() const;

  Runtime(boost::asio::any_io_executor executor, std::array<std::uint8_t, 32> id);

 private:
  struct TaskSlot;
  void task_finished(std::uint64_t task_id);

  boost::asio::any_io_executor executor_;
  std::array<std::uint8_t, 32> id_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::uint64_t> task_counter_{0};
  std::atomic<std::uint64_t> live_{0};
  Event tasks_changed_;
  std::mutex mutex_;  // guards tasks_, cancel_callbacks_, next_callback_
  std::map<std::uint64_t, std::shared_ptr<TaskSlot>> tasks_;
  std::map<std::uint64_t, std::function<void()>> cancel_callbacks_;
  std::uint64_t next_callback_ = 0;
};

}  // namespace quorvel::quic
