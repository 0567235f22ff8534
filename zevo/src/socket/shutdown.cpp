/*
 * Implements a tree of cancel tokens: cancelling one runs its callbacks, then cancels the children
 * still alive. The flag and both lists change under the token's mutex, but callbacks run with it
 * released, so they may use the token again.
 */
#include "zevo/src/socket/shutdown.hpp"

namespace zevo {

CancelToken CancelToken::child() const {
  CancelToken c;
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load(std::memory_order_acquire)) {
      cancel_now = true;
    } else {
      state_->children.push_back(c.state_);
    }
  }
  if (cancel_now) c.cancel();
  return c;
}

void CancelToken::cancel() const { cancel_state(state_); }

void CancelToken::cancel_state(const std::shared_ptr<State>& s) {
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(s->mutex);
    // Later calls stop here, so each callback runs once.
    if (s->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    children.swap(s->children);
    callbacks.swap(s->callbacks);
  }
  for (auto& f : callbacks) f();
  for (auto& w : children)
    if (auto c = w.lock()) cancel_state(c);
}

void CancelToken::on_cancel(std::function<void()> f) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      state_->callbacks.push_back(std::move(f));
      return;
    }
  }
  // Already cancelled: run it now on the caller's thread.
  f();
}

}  // namespace zevo
