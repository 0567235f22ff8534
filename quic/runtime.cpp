/*
 * Starts coroutines on strands of their own, counts them and cancels them together. spawn()
 * registers a slot under the mutex before launching the task, and the completion handler calls
 * task_finished() to remove it and wake waiters. cancel() sets the flag under that same mutex, so
 * a task is either refused or found among the slots to signal. wait_tasks() sleeps until the flag
 * is set and the live count is zero.
 */
#include "quic/runtime.hpp"

#include "rt/log.hpp"
#include "rt/log_span.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

namespace quorvel::quic {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "zevo::runtime";
}

// Shared by the map, cancel()'s copy and the posted emit, so the signal still exists if the task
// ends before the emit runs.
struct Runtime::TaskSlot {
  explicit TaskSlot(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
};

std::shared_ptr<Runtime> Runtime::create(asio::any_io_executor executor, std::array<std::uint8_t, 32> id) {
  return std::make_shared<Runtime>(std::move(executor), id);
}

Runtime::Runtime(asio::any_io_executor executor, std::array<std::uint8_t, 32> id)
    : executor_(std::move(executor)), id_(id) {}

// Ten hex digits from the first five bytes: an id starting 01 ab 00 00 ff gives "01ab0000ff".
std::string Runtime::short_id() const {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}", id_[0], id_[1], id_[2], id_[3], id_[4]);
}

std::string Runtime::debug_form() const {
  return fmt::format("Runtime {{ id: {}, tasks: {}, cancel: {}, task_counter: {} }}", short_id(), live_tasks(),
                     cancelled(), spawned_tasks());
}

void Runtime::spawn(asio::awaitable<void> task, std::source_location where) {
  std::shared_ptr<TaskSlot> slot;
  std::uint64_t task_id = 0;
  {
    std::lock_guard lock(mutex_);
    if (cancelled()) {
      // The task is dropped here, in the caller's context.
      auto dropped = std::move(task);
      QV_DEBUG(kTarget, "runtime closed, dropping spawned task", {"me", short_id()});
      return;
    }
    // The counter is both the next id and the total spawned: after three spawns the ids are 0, 1,
    // 2 and spawned_tasks() is 3. Refused tasks use no id.
    task_id = task_counter_.fetch_add(1, std::memory_order_acq_rel);
    slot = std::make_shared<TaskSlot>(asio::make_strand(executor_));
    tasks_.emplace(task_id, slot);
    // Counted before the launch, so a waiter cannot see zero while this task is about to start.
    live_.fetch_add(1, std::memory_order_acq_rel);
  }
  QV_TRACE(kTarget, "spawn", {"me", short_id()}, {"task_id", task_id}, {"file", where.file_name()},
           {"line", where.line()});
  auto self = shared_from_this();
  // Captures nothing: the lambda object is gone before the coroutine ends, whereas parameters live
  // in the coroutine frame.
  auto wrapper = [](std::shared_ptr<Runtime> rt, asio::awaitable<void> inner,
                    quorvel::rt::Span span) -> asio::awaitable<void> {
    auto entered = span.enter();
    auto body = std::move(inner);  // also dropped inside the span
    // Covers a cancel() that came after registration but before the task began, when its signal
    // may have found nothing to interrupt.
    if (!rt->cancelled()) co_await std::move(body);
  };
  quorvel::rt::Span span;
  if (quorvel::rt::log_enabled(quorvel::rt::Level::Trace, kTarget)) {
    span = quorvel::rt::Span(quorvel::rt::Level::Trace, kTarget, "runtime", {{"me", short_id()}, {"task_id", task_id}});
  }
  // The handler's copy of self keeps the runtime alive until task_finished() has run. An exception
  // is logged here and goes no further.
  asio::co_spawn(quorvel::rt::carry_spans(slot->strand), wrapper(self, std::move(task), std::move(span)),
                 asio::bind_cancellation_slot(slot->signal.slot(), [self, task_id](std::exception_ptr e) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       QV_ERROR(kTarget, "task ended with an exception", {"task_id", task_id},
                                {"error", std::string(ex.what())});
                     } catch (...) {
                       QV_ERROR(kTarget, "task ended with an exception", {"task_id", task_id});
                     }
                   }
                   self->task_finished(task_id);
                 }));
}

void Runtime::task_finished(std::uint64_t task_id) {
  {
    std::lock_guard lock(mutex_);
    tasks_.erase(task_id);
  }
  // Lowered before the notify, because woken waiters test this count again.
  live_.fetch_sub(1, std::memory_order_acq_rel);
  tasks_changed_.notify_all();
}

asio::steady_timer Runtime::new_timer(Instant deadline) const { return asio::steady_timer(executor_, deadline); }

std::expected<std::shared_ptr<UdpSocket>, SocketError> Runtime::wrap_udp_socket(SocketAddr bind_addr) const {
  return UdpSocket::bind(executor_, bind_addr);
}

void Runtime::cancel() {
  std::map<std::uint64_t, std::shared_ptr<TaskSlot>> tasks;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The exchange lets only the first call go on; later ones return without waiting for it.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    // Copied, not swapped, as running tasks still erase their own entries. Callbacks are swapped
    // out, so each runs once.
    tasks = tasks_;
    callbacks.swap(cancel_callbacks_);
  }
  // Runs without the lock, so a callback may call on_cancel() or remove_on_cancel() without
  // deadlock.
  for (auto& [id, fn] : callbacks) fn();
  for (auto& [id, slot] : tasks) {
    // Posted to the task's strand, because a cancellation signal must not be emitted while the
    // task's own code is using it.
    asio::post(slot->strand, [slot] { slot->signal.emit(asio::cancellation_type::terminal); });
  }
  // With no live tasks nothing else would wake a waiter.
  tasks_changed_.notify_all();
}

std::uint64_t Runtime::on_cancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled()) {
      auto key = next_callback_++;
      cancel_callbacks_.emplace(key, std::move(fn));
      return key;
    }
  }
  // Already cancelled, so fn runs on the caller's thread, outside the lock. The returned key is
  // the largest 64-bit value, not one handed out for a stored callback.
  fn();
  return ~std::uint64_t{0};
}

void Runtime::remove_on_cancel(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  cancel_callbacks_.erase(key);
}

asio::awaitable<void> Runtime::wait_tasks() {
  for (;;) {
    // Read before the test, so that a notify arriving between the test and the wait counts as new.
    auto gen = tasks_changed_.generation();
    if (cancelled() && live_tasks() == 0) co_return;
    boost::system::error_code ec;
    co_await tasks_changed_.async_wait(gen, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> Runtime::shutdown() {
  cancel();
  co_await wait_tasks();
}

}  // namespace quorvel::quic
