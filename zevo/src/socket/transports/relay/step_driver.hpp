// Runs a step machine on a strand: a step whenever it is woken, and again at its next deadline.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "rt/clock.hpp"

namespace zevo::relay_transport {

class StepDriver : public std::enable_shared_from_this<StepDriver> {
 public:
  struct Machine {
    std::function<void()> step;
    std::function<std::optional<quorvel::rt::Instant>()> next_deadline;
    std::function<bool()> ended;
    std::function<void()> release;  // drops the machine, on the strand
  };

  explicit StepDriver(const boost::asio::any_io_executor& ex)
      : strand_(boost::asio::make_strand(ex)), timer_(strand_) {}

  // Installs the machine and takes the first step. `on_end` runs once, after the machine ended or was aborted.
  void start(Machine m, std::function<void()> on_end) {
    machine_ = std::move(m);
    on_end_ = std::move(on_end);
    wake();
  }
  // Thread-safe; several wakes before the step coalesce.
  void wake() {
    if (scheduled_.exchange(true)) return;
    boost::asio::post(strand_, [self = shared_from_this()] { self->run(); });
  }
  void abort() {
    boost::asio::post(strand_, [self = shared_from_this()] { self->end(); });
  }
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

 private:
  void run() {
    scheduled_ = false;
    if (done_) return;
    machine_.step();
    if (machine_.ended()) {
      end();
      return;
    }
    if (auto d = machine_.next_deadline()) {
      timer_.expires_at(*d);
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->wake();
      });
    } else {
      timer_.cancel();
    }
  }
  void end() {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (machine_.release) machine_.release();
    machine_ = {};
    if (auto f = std::move(on_end_)) f();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;
  Machine machine_;
  std::function<void()> on_end_;
  std::atomic<bool> scheduled_{false};
  bool done_ = false;
};

}  // namespace zevo::relay_transport
