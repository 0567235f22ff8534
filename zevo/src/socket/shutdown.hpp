// How a socket's close or abort is tracked: two cancellation tokens and a closed flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace zevo {

// A cancellation token of a tree: cancelling one cancels its children. Copies share one state. Thread-safe.
class CancelToken {
 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  CancelToken child() const;
  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  // Runs `f` once when the token is cancelled (at once when it already is), on the cancelling thread.
  void on_cancel(std::function<void()> f) const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;  // guards children and callbacks
    std::vector<std::weak_ptr<State>> children;
    std::vector<std::function<void()>> callbacks;
  };
  static void cancel_state(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

struct ShutdownState {
  CancelToken at_close_start;      // a close or an abort has begun
  CancelToken at_endpoint_closed;  // the QUIC endpoint has drained; the actor's and relay's tokens are children
  std::atomic<bool> closed{false};  // close or abort has finished
};

}  // namespace zevo
